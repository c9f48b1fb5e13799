/*
 * Turns a second launch into one line of JSON and back, and turns an application ID into a name
 * fit for lock objects. The encoder and decoder must agree on the three keys "args", "cwd" and
 * "data".
 */
#include "shell/launch_message.h"

#include "base/json_util.h"
#include "base/strings.h"

namespace lodestel::shell::internal {

std::string EncodeLaunch(const SecondLaunch& l) {
  json j = {{"args", l.args}, {"cwd", l.working_dir}, {"data", l.data}};
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

SecondLaunch DecodeLaunch(std::string_view text) {
  SecondLaunch l;
  json j = ParseJsonLenient(text);
  if (!j.is_object()) return l;
  if (auto it = j.find("args"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) l.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("cwd"); it != j.end() && it->is_string()) l.working_dir = *it;
  if (auto it = j.find("data"); it != j.end() && it->is_string()) l.data = *it;
  return l;
}

std::string LockName(std::string_view unique_id, size_t max_chars) {
  std::string name;
  for (char c : unique_id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    name += plain ? c : '_';
  }
  // "." and ".." are folder names, not ours to bind.
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "_" + name;
  if (name.size() > max_chars) {
    // With max_chars 96, a 120-character ID keeps 96 characters, then "-" and 16 hex digits, 113
    // in all. The hash covers the raw ID, so IDs that differ only in characters replaced by "_"
    // still differ after the cut.
    name = name.substr(0, max_chars) +
           StrFormat("-%016llx", static_cast<unsigned long long>(Fnv1a64(unique_id)));
  }
  return name;
}

}  // namespace lodestel::shell::internal

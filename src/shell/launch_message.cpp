#include "shell/launch_message.h"

#include "base/json_util.h"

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

}  // namespace lodestel::shell::internal

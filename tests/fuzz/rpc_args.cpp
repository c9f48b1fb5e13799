// Remote-call bodies: never an exception, and each typed read agrees with the JSON it came from
// (a list is all its strings or nothing; a value of another type reads as absent).
#include "base/json_util.h"
#include "bridge/http_types.h"
#include "bridge/rpc.h"
#include "fuzz_support.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  const bridge::RpcArgs args(body);
  const json& obj = args.Object();
  FUZZ_CHECK(obj.is_object(), body);

  // What a reader of the first 128 KiB would see.
  json ref = ParseJsonLenient(body.substr(0, bridge::kMaxRequestBodyBytes));
  if (!ref.is_object()) ref = json::object();
  FUZZ_CHECK(ref == obj, body);

  std::vector<std::string> keys = {"apps", "theme", "enabled", "tag", "", "autostart"};
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  for (const std::string& key : keys) {
    auto it = obj.find(key);
    const json* v = it == obj.end() ? nullptr : &*it;
    const auto s = args.OptionalString(key);
    FUZZ_CHECK(s.has_value() == (v && v->is_string()), key);
    if (s) FUZZ_CHECK(*s == v->get<std::string>(), key);
    FUZZ_CHECK(args.String(key) == s.value_or(""), key);
    const auto b = args.OptionalBool(key);
    FUZZ_CHECK(b.has_value() == (v && v->is_boolean()), key);
    if (b) FUZZ_CHECK(*b == v->get<bool>(), key);
    FUZZ_CHECK(args.Bool(key) == b.value_or(false), key);
    const std::vector<std::string> list = args.StringList(key);
    if (v && v->is_array()) {
      bool all_strings = true;
      for (const auto& e : *v) all_strings = all_strings && e.is_string();
      FUZZ_CHECK(list.size() == (all_strings ? v->size() : 0), key);
      for (std::size_t i = 0; i < list.size(); ++i)
        FUZZ_CHECK(list[i] == (*v)[i].get<std::string>(), key);
    } else {
      FUZZ_CHECK(list.empty(), key);
    }
  }
  return 0;
}

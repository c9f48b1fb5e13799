// The script that pushes an event into the page: never throws whatever the name and data hold
// (bytes that are not UTF-8 included), never carries a raw "<" that could end the script, and
// passes the data through unchanged when it is UTF-8.
#include "backend/event_hub.h"
#include "base/json_util.h"
#include "fuzz_support.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> f = fuzz::SplitFields(fuzz::AsText(data, size), 3);
  const std::string& name = f[0];
  ordered_json payload = f.size() > 1 ? ordered_json::parse(f[1], nullptr, false) : nullptr;
  if (payload.is_discarded() || !JsonDepthWithin(f.size() > 1 ? f[1] : "")) payload = nullptr;
  // A string member with the raw bytes, valid or not.
  if (f.size() > 2) payload = ordered_json{{"text", f[2]}, {"data", payload}};

  const auto script = backend::BuildShellEmitScript(name, payload, 7);
  if (!script) return 0;
  FUZZ_CHECK(script->find('<') == std::string::npos, *script);
  FUZZ_CHECK(fuzz::IsValidUtf8(*script), *script);
  // window.__zelqEmit && window.__zelqEmit(<name>, <data>, 7);
  const std::string head = "window.__zelqEmit && window.__zelqEmit(";
  FUZZ_CHECK(script->rfind(head, 0) == 0, *script);
  const std::string tail = ", 7);";
  FUZZ_CHECK(script->size() >= head.size() + tail.size() &&
                 script->compare(script->size() - tail.size(), tail.size(), tail) == 0,
             *script);
  // The two arguments are one JSON array once bracketed: the name and the data, unchanged
  // where they were UTF-8.
  const std::string args =
      "[" + script->substr(head.size(), script->size() - head.size() - tail.size()) + "]";
  const ordered_json back = ordered_json::parse(args, nullptr, false);
  FUZZ_CHECK(back.is_array() && back.size() == 2, args);
  if (fuzz::IsValidUtf8(name)) FUZZ_CHECK(back[0] == name, args);
  if (f.size() <= 2 || fuzz::IsValidUtf8(f[2])) FUZZ_CHECK(back[1] == payload, args);
  return 0;
}

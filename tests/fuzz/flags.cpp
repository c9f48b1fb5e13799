// The command line: any argument vector parses to a result without reading past its end, and an
// error names the flag it is about.
#include "app/flags.h"
#include "fuzz_support.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A command line's arguments never hold a NUL: every one is its own field.
  const std::vector<std::string> args = fuzz::SplitFields(fuzz::AsText(data, size), size + 1);
  const app::FlagParse r = app::ParseFlags(args);
  if (r.outcome != app::FlagParse::Outcome::kError) {
    FUZZ_CHECK(r.error.empty(), r.error);
    return 0;
  }
  FUZZ_CHECK(!r.error.empty(), "an error without text");
  // The error quotes one of the arguments' flag names.
  bool named = false;
  for (const std::string& a : args) {
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    named = named || r.error.find("-" + name) != std::string::npos;
  }
  FUZZ_CHECK(named, r.error);
  return 0;
}

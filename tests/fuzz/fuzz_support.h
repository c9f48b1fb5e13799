// Helpers shared by the fuzz targets: input splitting and checks that stop the run with a
// message libFuzzer records next to the crashing input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace lodestel::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into at most `max_parts` fields (the last one keeps the rest).
inline std::vector<std::string> SplitFields(std::string_view in, std::size_t max_parts) {
  std::vector<std::string> out;
  while (out.size() + 1 < max_parts) {
    const std::size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.emplace_back(in);
  return out;
}

using lodestel::IsValidUtf8;

[[noreturn]] inline void Broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                          \
  do {                                                    \
    if (!(cond)) ::lodestel::fuzz::Broken(#cond, detail); \
  } while (0)

}  // namespace lodestel::fuzz

// base: file primitives shared by every module that persists something.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel {

// Writes `data` to a fresh temporary file beside `path` (".<name>.<digits>.tmp"), flushes it to
// stable storage, sets `perm` and renames it over `path`. A failing rename is retried up to 20
// times in all, waiting n x 5 ms after the n-th failure. The temporary file never survives a
// failure. The target's directory is created (0700) when missing.
Status AtomicWriteFile(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms perm);

// Creates `dir` and its parents, each new one with permission 0700.
Status EnsureDir(const std::filesystem::path& dir);

// Reads a whole file; an error of kind kNotFound when it does not exist.
Result<std::string> ReadFile(const std::filesystem::path& path);

inline constexpr std::filesystem::perms kPermFile = std::filesystem::perms(0600);
inline constexpr std::filesystem::perms kPermExecutable = std::filesystem::perms(0755);

}  // namespace lodestel

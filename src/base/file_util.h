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

// A path from UTF-8 text, and a path's UTF-8 text. Strings between modules are UTF-8; on Windows
// a path built from a plain std::string would be read in the ANSI code page instead.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& p);

inline constexpr std::filesystem::perms kPermFile = std::filesystem::perms(0600);
inline constexpr std::filesystem::perms kPermExecutable = std::filesystem::perms(0755);

}  // namespace lodestel

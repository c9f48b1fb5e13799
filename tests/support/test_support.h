// Helpers shared by the test suites: temporary directories and scoped environment changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lodestel::testing {

// True when the test runs under Wine (whose ntdll exports wine_get_version; Windows' does not);
// always false off Windows.
bool RunningUnderWine();

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a file, creating parent directories.
void WriteTextFile(const std::filesystem::path& p, const std::string& content);
std::string ReadTextFile(const std::filesystem::path& p);

}  // namespace lodestel::testing

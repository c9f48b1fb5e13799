/*
 * Test helpers: a fresh directory under the system temp path that is deleted with its contents on
 * destruction, an environment variable set or unset for one scope and then restored, whole-file
 * reads and writes in binary mode, and a check for running under Wine. On Windows, local mkdtemp,
 * setenv and unsetenv let the same code build there.
 */
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace lodestel::testing {

namespace fs = std::filesystem;

bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version, which native Windows does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

#ifdef _WIN32
// The C runtime of Windows has neither mkdtemp nor setenv.
namespace {
char* mkdtemp(char* tmpl) {
  static std::mt19937_64 rng(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string base(tmpl);
  // The template must end in six placeholder characters; six digits replace them.
  base.resize(base.size() - 6);  // the trailing XXXXXX
  for (int attempt = 0; attempt < 100; ++attempt) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(rng() % 1000000));
    std::string name = base + digits;  // exactly as long as the template
    std::error_code ec;
    // create_directory fails when the name already exists, so a clash retries with new digits;
    // after 100 tries nullptr makes TempDir throw.
    if (fs::create_directory(name, ec)) {
      // The name is as long as the template, so copying it back fits the caller's buffer.
      std::copy(name.begin(), name.end(), tmpl);
      tmpl[name.size()] = '\0';
      return tmpl;
    }
  }
  return nullptr;
}
int setenv(const char* name, const char* value, int) { return ::_putenv_s(name, value); }
int unsetenv(const char* name) { return ::_putenv_s(name, ""); }  // empty removes it
}  // namespace
#endif

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "lodestel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor unsets it rather than
  // restoring a value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void WriteTextFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // Binary mode writes the bytes as given, with no newline translation.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadTextFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace lodestel::testing

// WinAutostartManager against the real per-user Run key, and how Windows reads the value back.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/win_util.h"
#include "platform/autostart.h"
#include "platform/mutation.h"
#include "platform/windows/registry.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

// Per-user Run key under HKEY_CURRENT_USER; Windows starts each value stored here when the user
// signs in, so the tests work against the live key of whoever runs them.
constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Creates the key if it is absent, so a fresh profile still gives the tests somewhere to read and
// write; a failure is recorded with EXPECT rather than stopping the test.
UniqueHKey RunKey() {
  HKEY h = nullptr;
  EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  return UniqueHKey(h);
}

std::optional<std::string> RunValue() { return ReadStringValue(RunKey().get(), L"Lodestel"); }

// Names of the values under the Run key that Windows would treat as ours.
int ValuesNamedLodestel() {
  UniqueHKey k = RunKey();
  int n = 0;
  // Walks values by index until RegEnumValueW returns anything but success, which is how the end
  // of the list shows up.
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // RegEnumValueW overwrites len with the name's length, so it is reset to the buffer size
    // before every call.
    DWORD len = 256;
    if (::RegEnumValueW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    // Compared case-insensitively, as Windows matches value names.
    if (::lstrcmpiW(name, L"Lodestel") == 0) ++n;
  }
  return n;
}

// The command line as the shell splits it when it starts the entry at sign-in.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  int argc = 0;
  // The returned array is one allocation that must be released with LocalFree, and each element is
  // converted to UTF-8 before that.
  LPWSTR* argv = ::CommandLineToArgvW(Utf8ToWide(line).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(WideToUtf8(argv[i]));
  ::LocalFree(argv);
  return out;
}

// Tests write to the real Run key, so the fixture puts back whatever value the user had, or
// removes the test's value if there was none.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = RunValue(); }
  void TearDown() override {
    UniqueHKey k = RunKey();
    if (saved_) {
      WriteStringValue(k.get(), L"Lodestel", *saved_);
    } else {
      ::RegDeleteValueW(k.get(), L"Lodestel");
    }
  }
  // Built before SetUp runs; clearing ZELQ_RUNTIME_DIR keeps the manager out of the isolated
  // runtime mode that the last test shows to be blocked.
  ScopedEnv isolated_{"ZELQ_RUNTIME_DIR", std::nullopt};
  std::optional<std::string> saved_;
};

TEST_F(AutostartTest, PathWithBlanksIsQuotedAndReadsBackAsOneArgument) {
  // Blanks force quoting, and the Cyrillic folder checks the UTF-8 to wide conversion on the way
  // into the registry.
  const std::string path = R"(C:\Program Files\Lodestel Desktop\Лодестел\lodestel.exe)";
  ASSERT_TRUE(WinAutostartManager(false).SetEnabled(true, path).has_value());
  EXPECT_EQ(RunValue(), "\"" + path + "\" --minimized");
  // The shell must split the stored line into exactly two arguments: the whole path, then the
  // flag.
  EXPECT_EQ(SplitCommandLine(*RunValue()), (std::vector<std::string>{path, "--minimized"}));
}

TEST_F(AutostartTest, EnablingTwiceLeavesOneValueWithTheCurrentPath) {
  WinAutostartManager m(false);
  ASSERT_TRUE(m.SetEnabled(true, R"(C:\old\lodestel.exe)").has_value());
  // The second enable overwrites the value in place instead of adding a second entry.
  ASSERT_TRUE(m.SetEnabled(true, R"(D:\new place\lodestel.exe)").has_value());
  EXPECT_EQ(ValuesNamedLodestel(), 1);
  EXPECT_EQ(RunValue(), R"("D:\new place\lodestel.exe" --minimized)");
}

TEST_F(AutostartTest, DisableRemovesTheValueAndSucceedsWhenItIsAbsent) {
  WinAutostartManager m(false);
  ASSERT_TRUE(m.SetEnabled(true, R"(C:\a\lodestel.exe)").has_value());
  ASSERT_TRUE(m.SetEnabled(false, "").has_value());
  EXPECT_EQ(RunValue(), std::nullopt);
  EXPECT_EQ(ValuesNamedLodestel(), 0);
  // Disabling with nothing stored still has to succeed.
  auto again = m.SetEnabled(false, "");
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(AutostartTest, BlockedModesLeaveTheRunKeyAlone) {
  // A value the blocked managers must not touch.
  WriteStringValue(RunKey().get(), L"Lodestel", "untouched");
  TempDir rt;
  for (bool smoke : {true, false}) {
    SCOPED_TRACE(smoke ? "simulation mode" : "isolated runtime");
    // Held in an optional so the variable is set only on the second pass and restored at the end
    // of that iteration.
    std::optional<ScopedEnv> isolated;
    if (!smoke) isolated.emplace("ZELQ_RUNTIME_DIR", rt.str());
    WinAutostartManager m(smoke);
    for (bool enable : {true, false}) {
      auto st = m.SetEnabled(enable, R"(C:\x\lodestel.exe)");
      // Both enabling and disabling must fail with an error IsMutationBlocked recognises, in
      // simulation mode (constructor flag true) and in an isolated runtime.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(IsMutationBlocked(st.error()));
    }
    EXPECT_EQ(RunValue(), "untouched");
  }
}

}  // namespace
}  // namespace lodestel::platform

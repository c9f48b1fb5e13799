// Command-line quoting, the link opener and the DNS flush through their real Win32 paths.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_util.h"
#include "platform/dns_flush.h"
#include "platform/link_opener.h"
#include "platform/windows/command_line.h"
#include "test_support.h"
#include "win_test_util.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using namespace wintest;

// The strings are copied out before LocalFree releases the array that CommandLineToArgvW
// allocated.
std::vector<std::wstring> Parse(const std::wstring& line) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out(argv, argv + argc);
  ::LocalFree(argv);
  return out;
}

TEST(CommandLine, EveryArgumentReadsBackUnchanged) {
  // Hard cases for the quoting: an empty argument, a tab, a lone quote, trailing backslashes that
  // must be doubled before a closing quote, backslashes before a quote, a UNC path ending in a
  // backslash, a URL with quotes and Cyrillic text.
  const std::vector<std::wstring> args = {L"plain",
                                          L"",
                                          L"two words",
                                          L"tab\there",
                                          L"q\"uote",
                                          L"\"",
                                          L"trail\\",
                                          L"trail\\\\",
                                          L"a\\\"b",
                                          L"\\\\server\\share\\x y\\",
                                          L"--minimized",
                                          L"url.dll,FileProtocolHandler",
                                          L"https://example.org/a?b=c&d=\"e\"",
                                          L"Иван Иванов"};
  const std::wstring program = LR"(C:\Program Files\Lodestel\bin\sing-box.exe)";
  std::vector<std::wstring> got = Parse(BuildCommandLine(program, args));
  // The program path comes back as argument zero, then each argument once.
  ASSERT_EQ(got.size(), args.size() + 1);
  EXPECT_EQ(got[0], program);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]) << i;
  // Nothing to quote: the argument stays bare, as the link opener's url normally is.
  EXPECT_EQ(QuoteWindowsArg(L"https://example.org/x"), L"https://example.org/x");
}

// The opener is replaced by the test child, which records its arguments and signals an event.
TEST(OpenLink, PassesTheUrlAsOneArgumentAfterTheHandlerName) {
  TempDir dir;
  const fs::path report = dir.path() / "report.json";
  ScopedProcessEnv report_env(L"LODESTEL_CHILD_REPORT", report.wstring());
  // The process id in the name keeps concurrent test runs from sharing one event; it is
  // manual-reset and starts unsignalled.
  const std::wstring event_name =
      L"Local\\lodestel-open-link-" + std::to_wstring(::GetCurrentProcessId());
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(done);
  ScopedProcessEnv done_env(L"LODESTEL_CHILD_DONE_EVENT", event_name);

  // Blank and quotes force the URL to be quoted, and it must still reach the opener as a single
  // argument.
  const std::string url = "https://lodestel.example/help?q=a b&x=\"y\"";
  auto st = OpenLink(url, PathToUtf8(ChildExe()));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Waits up to 30 seconds for the child to write its report.
  ASSERT_EQ(::WaitForSingleObject(done.get(), 30000), WAIT_OBJECT_0);
  json r = json::parse(ReadTextFile(report));
  EXPECT_EQ(r["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"url.dll,FileProtocolHandler", url}));
}

TEST(OpenLink, RefusesOtherSchemesWithoutStartingAnything) {
  // An upper-case scheme, a leading blank and a leading dash are all refused, so only an exact
  // lower-case prefix passes.
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "HTTPS://example.org",
                          "javascript:alert(1)", " https://example.org", "-https://x"}) {
    SCOPED_TRACE(url);
    // The opener path does not exist, so a refusal that tried to start it would fail with a
    // different message.
    auto st = OpenLink(url, R"(C:\does\not\exist.exe)");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find("unsupported url scheme"), std::string::npos);
  }
  auto missing = OpenLink("https://example.org", R"(C:\does\not\exist.exe)");
  ASSERT_FALSE(missing.has_value());
  // A valid URL with a missing opener fails at the start step with this prefix.
  EXPECT_NE(missing.error().message().find("winsys: open link: "), std::string::npos);
}

TEST(DnsFlush, CallsTheResolverCacheFlushOutsideTheBlockedModes) {
  // Outside simulation and isolated runtime modes, both the direct flush and the FlushDNS wrapper
  // really call the resolver.
  ScopedEnv isolated("ZELQ_RUNTIME_DIR", std::nullopt);
  auto st = FlushSystemDnsCache();
  FlushResult r = FlushDNS(false);
  EXPECT_FALSE(r.skipped);
  if (RunningUnderWine()) {
    // Wine exports the function as a stub returning nothing, so its "result" is whatever the
    // register holds; only finding and calling it is proven here.
    if (!st) EXPECT_EQ(st.error().message(), "winsys: DnsFlushResolverCache failed");
    // Under Wine only the pairing of ok with its message is checked, since the outcome itself is
    // arbitrary.
    EXPECT_EQ(r.message, r.ok ? kDnsFlushOkMessage : kDnsFlushFailedMessage);
    return;
  }
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, kDnsFlushOkMessage);
}

TEST(DnsFlush, BlockedModesSkip) {
  TempDir rt;
  {
    ScopedEnv isolated("ZELQ_RUNTIME_DIR", std::nullopt);
    // The true argument selects simulation mode, which reports a successful skip without calling
    // the resolver.
    FlushResult r = FlushDNS(true);
    EXPECT_TRUE(r.ok && r.skipped);
    EXPECT_EQ(r.message, kDnsFlushSkippedMessage);
  }
  // An isolated runtime directory skips the flush even with simulation off.
  ScopedEnv isolated("ZELQ_RUNTIME_DIR", rt.str());
  FlushResult r = FlushDNS(false);
  EXPECT_TRUE(r.ok && r.skipped);
}

}  // namespace
}  // namespace lodestel::platform

// CoreManager on Windows with real children: the core test double installed as bin\sing-box.exe,
// started in the kill-on-close job, reported truthfully when it crashes or exits, stopped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "core_manager_util.h"
#include "core_test_util.h"
#include "net/http_client.h"
#include "platform/mutation.h"
#include "proxycore/core_manager.h"
#include "proxycore/integrity.h"
#include "proxycore/provisioning.h"

namespace lodestel::proxycore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lodestel::testing::FreeLoopbackPort;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// The bound on every wait in this suite (exit reports, a process ending, the control API
// answering), so that a broken manager fails a test instead of hanging it.
constexpr auto kHangBound = 15s;

// The process has ended (or no longer exists).
bool Gone(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // When no process has that id any longer, OpenProcess fails with ERROR_INVALID_PARAMETER and the
  // process counts as gone; any other failure counts as still present.
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  // A zero timeout only polls: the handle is signaled once the process has ended.
  bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// Waits up to kHangBound for the process to end.
bool WaitGone(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  // Same as Gone, but blocks up to kHangBound (15000 ms as a DWORD) for the handle to be signaled.
  bool ended =
      WaitForSingleObject(h, static_cast<DWORD>(std::chrono::milliseconds(kHangBound).count())) ==
      WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

bool Alive(std::uint32_t pid) { return !Gone(pid); }

// Ends the process from outside, as a crash or a task manager would.
bool KillFromOutside(std::uint32_t pid, UINT code) {
  // Asks only for the terminate right; `code` becomes the process's exit status, which the case
  // table below checks.
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return false;
  bool ok = TerminateProcess(h, code) != 0;
  CloseHandle(h);
  return ok;
}

// A bin folder holding the core test double under the core's name with its hash manifest, and
// a core configuration on free loopback ports.
class CoreManagerWinTest : public ::testing::Test {
 protected:
  // Unsets ZELQ_RUNTIME_DIR for every test, so the manager does not run isolated. Then it copies
  // the double in as the core and records its hash, so StartCore's integrity check passes.
  CoreManagerWinTest() : no_isolation_("ZELQ_RUNTIME_DIR", std::nullopt) {
    fs::create_directories(Bin());
    fs::copy_file(PathFromUtf8(fakecore::FakeCoreProcess::ExecutablePath()), Core());
    WriteManifest(Core());
    // The API port is put into the generated configuration and probed later by ApiAnswers; the
    // HTTP and SOCKS ports only need to be free.
    api_port_ = FreeLoopbackPort();
    auto text =
        GenerateSingBoxConfig(api_port_, "s3cret", FreeLoopbackPort(), FreeLoopbackPort(),
                              "prg-reality", false, false, {}, lodestel::testing::TestProfile());
    EXPECT_TRUE(text);
    // Without a configuration the double cannot answer, so tests fail at ApiAnswers or at the exit
    // checks.
    if (text) WriteTextFile(Config(), *text);
  }

  // Cyrillic letters in the folder: every path must stay wide on its way to CreateProcessW.
  fs::path Bin() const { return dir_.path() / PathFromUtf8("ядро") / kCoreBundle.bin_dir; }
  fs::path Core() const { return Bin() / kCoreBundle.core; }
  fs::path Manifest() const { return Bin() / kCoreBundle.hash_manifest; }
  fs::path Config() const { return dir_.path() / PathFromUtf8("конфиг.json"); }
  std::vector<std::string> CoreArgs() const { return {"run", "-c", PathToUtf8(Config())}; }

  void WriteManifest(const fs::path& binary) {
    // Wrapped in a void method because ASSERT_TRUE returns from the enclosing function.
    ASSERT_TRUE(testing::AddToManifest(Manifest(), binary));
  }

  std::unique_ptr<CoreManager> NewManager(bool smoke = false) {
    // `smoke` selects simulation mode; SimulationModeAndIsolatedRuntimeAreBlocked shows such a
    // manager has no supervision and refuses to start cores.
    auto m = CoreManager::New(smoke);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  // The double answers its control API: it really runs with our configuration.
  bool ApiAnswers() const { return testing::ControlApiAnswers(api_port_, kHangBound); }

  ScopedEnv no_isolation_;
  TempDir dir_;
  int api_port_ = 0;
};

using testing::ExitLog;

// A core that ends on its own is reported once with its real exit status; one ended by StopAll
// is not reported at all.
TEST_F(CoreManagerWinTest, CoreThatEndsOnItsOwnIsReportedTruthfully) {
  struct Case {
    const char* name;
    // A null `exit_after` or `status` leaves that variable of the double unset; `code` and
    // `described` are what the exit report must carry.
    UINT kill_code;  // the test ends the core with this status; 0: the core exits by itself
    const char* exit_after;
    const char* status;
    int code;
    const char* described;
  };
  // The crash status 0xC0000005 becomes a negative int when cast, yet Describe must print it in
  // hex. In the own-exit case the double quits after 0.2 with status 7.
  const Case cases[] = {
      {"killed", 1, nullptr, nullptr, 1, "exit status 1"},
      {"crashed", 0xC0000005u, nullptr, nullptr, static_cast<int>(0xC0000005u),
       "exit status 0xC0000005"},
      {"own exit", 0, "0.2", "7", 7, "exit status 7"},
  };
  // Each case gets its own manager and log. The optional ScopedEnv values are restored at the end
  // of each iteration, so later cases start without them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> exit_after, status;
    if (c.exit_after) exit_after.emplace("LODESTEL_FAKECORE_EXIT_AFTER", c.exit_after);
    if (c.status) status.emplace("LODESTEL_FAKECORE_EXIT_STATUS", c.status);
    auto mgr = NewManager();
    ExitLog log;
    mgr->SetCoreExitHandler(log.Handler());
    auto pid = mgr->StartCore(Core(), Manifest(), CoreArgs());
    ASSERT_TRUE(pid) << pid.error().message();
    if (c.kill_code != 0) {
      // Killing only after the API answers makes sure the double had fully started, not died
      // during launch.
      ASSERT_TRUE(ApiAnswers());
      ASSERT_TRUE(KillFromOutside(*pid, c.kill_code));
    }
    auto e = log.WaitFor(*pid, kHangBound);
    ASSERT_TRUE(e);
    // Windows exits carry no signal; even the crash arrives as a plain status.
    EXPECT_FALSE(e->signaled);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->Describe(), c.described);
    EXPECT_TRUE(Gone(*pid));
    // Exactly one report per exit: neither the kill nor the later StopAll adds another.
    EXPECT_EQ(log.Count(), 1u);
    mgr->StopAll();
  }

  // Stopped on purpose: never reported.
  auto mgr = NewManager();
  ExitLog log;
  mgr->SetCoreExitHandler(log.Handler());
  auto pid = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(ApiAnswers());
  mgr->StopAll();
  EXPECT_TRUE(Gone(*pid)) << "StopAll returns once the core has exited";
  // A core still running when the manager is destroyed must not be reported either, so the count
  // of 0 covers both StopAll and destruction.
  ASSERT_TRUE(mgr->StartCore(Core(), Manifest(), CoreArgs()));
  mgr.reset();
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(CoreManagerWinTest, NextStartAfterStopAllOpensAFreshJobAndDestructionStopsToo) {
  auto mgr = NewManager();
  // A fresh manager already holds a job before its first start.
  EXPECT_TRUE(mgr->HasSupervision());
  auto first = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mgr->Children(), std::vector<std::uint32_t>{*first});
  ASSERT_TRUE(ApiAnswers());
  mgr->StopAll();
  EXPECT_TRUE(Gone(*first));
  EXPECT_TRUE(mgr->Children().empty());
  // StopAll releases the job; the next StartCore must open a new one.
  ASSERT_FALSE(mgr->HasSupervision());

  auto second = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(mgr->HasSupervision());
  EXPECT_TRUE(Alive(*second));
  EXPECT_TRUE(ApiAnswers()) << "the ports of the first core were free again";

  mgr.reset();
  EXPECT_TRUE(WaitGone(*second)) << "the job's kill-on-close rule ends the core";
}

TEST_F(CoreManagerWinTest, IntegrityFailureStartsNothingAndLeavesTheRunningCoreAlone) {
  auto mgr = NewManager();
  auto running = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(running) << running.error().message();

  const fs::path tampered_dir = dir_.path() / "tampered";
  fs::create_directories(tampered_dir);
  fs::copy_file(Core(), tampered_dir / kCoreBundle.core);
  // Appending one byte makes the copied core's hash differ from the copied, still-original
  // manifest.
  std::ofstream(tampered_dir / kCoreBundle.core, std::ios::app | std::ios::binary) << "!";
  fs::copy_file(Manifest(), tampered_dir / kCoreBundle.hash_manifest);
  // A manifest that parses but has no entry for sing-box.exe.
  WriteTextFile(tampered_dir / "other.json", R"({"xray.exe": "00"})");

  struct Case {
    const char* what;
    fs::path exe, manifest;
    std::string want;
  };
  // Prefixes only: the "cannot read manifest " message continues with the path, hence StartsWith.
  const std::string integ(kIntegrityErrorText);
  const std::vector<Case> cases = {
      {"hash mismatch", tampered_dir / kCoreBundle.core, tampered_dir / kCoreBundle.hash_manifest,
       integ + ": sing-box.exe hash mismatch"},
      {"no manifest", Core(), dir_.path() / "absent.json", integ + ": cannot read manifest "},
      {"no entry", Core(), tampered_dir / "other.json",
       integ + ": missing hash entry for sing-box.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = mgr->StartCore(c.exe, c.manifest, CoreArgs());
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error().message(), c.want)) << r.error().message();
    EXPECT_TRUE(IsIntegrityError(r.error()));
    // A refused start must not touch the running core or the list of children.
    EXPECT_EQ(mgr->Children(), std::vector<std::uint32_t>{*running});
    EXPECT_TRUE(Alive(*running));
  }
  EXPECT_TRUE(ApiAnswers());
  mgr->StopAll();
  EXPECT_TRUE(Gone(*running));
}

TEST_F(CoreManagerWinTest, SimulationModeAndIsolatedRuntimeAreBlocked) {
  struct Case {
    const char* what;
    bool smoke;
    std::optional<std::string> runtime_env;
  };
  const std::vector<Case> cases = {
      {"simulation mode", true, std::nullopt},
      {"isolated runtime", false, PathToUtf8(dir_.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For simulation mode the variable stays unset. For the isolated case it points at the test
    // folder, which blocks the manager even though it has supervision.
    ScopedEnv runtime("ZELQ_RUNTIME_DIR", c.runtime_env);
    auto mgr = NewManager(c.smoke);
    ASSERT_TRUE(mgr);
    EXPECT_EQ(mgr->HasSupervision(), !c.smoke);
    auto r = mgr->StartCore(Core(), Manifest(), CoreArgs());
    ASSERT_FALSE(r);
    // Both refusals are reported as blocked mutations, not as integrity or launch errors.
    EXPECT_TRUE(platform::IsMutationBlocked(r.error()));
    EXPECT_TRUE(mgr->Children().empty());
  }
}

}  // namespace
}  // namespace lodestel::proxycore

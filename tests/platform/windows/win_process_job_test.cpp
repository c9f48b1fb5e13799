// ProcessJob: real children of win_test_child.exe in a real job object.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_util.h"
#include "platform/supervised_process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/job_object.h"
#include "test_support.h"
#include "win_test_util.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::TempDir;
using namespace wintest;

// Creates a ProcessJob through its factory. A failed creation is recorded as a non-fatal test
// failure with its message, and the caller gets nullptr, so each test must ASSERT on the result
// before using it.
std::unique_ptr<ProcessJob> NewJob() {
  auto job = ProcessJob::Create();
  EXPECT_TRUE(job.has_value()) << job.error().message();
  return job ? std::move(*job) : nullptr;
}

// IsProcessInJob with a null job handle asks whether the process belongs to any job at all. The
// result is true only when the call succeeds and reports membership, so a failed query reads as
// "not in a job".
bool InAnyJob(HANDLE process) {
  BOOL in = FALSE;
  return ::IsProcessInJob(process, nullptr, &in) && in;
}

// The job from CreateKillOnCloseJob must carry the kill-on-close flag and no other limit: no
// per-process or per-job memory cap and no cap on active processes.
TEST(KillOnCloseJob, CarriesOnlyTheKillOnCloseLimit) {
  auto job = CreateKillOnCloseJob();
  ASSERT_TRUE(job.has_value()) << job.error().message();
  if (RunningUnderWine()) {
    // Wine enforces the limit (the kill-on-close tests below) but reports zeros back.
    GTEST_SKIP() << "Wine does not report job limits";
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  ASSERT_TRUE(::QueryInformationJobObject(job->get(), JobObjectExtendedLimitInformation, &info,
                                          sizeof info, nullptr));
  // The flag word must equal that single bit exactly, so any extra basic limit flag set by the
  // factory fails here.
  EXPECT_EQ(info.BasicLimitInformation.LimitFlags, 0x2000u);
  EXPECT_EQ(info.ProcessMemoryLimit, 0u);
  EXPECT_EQ(info.JobMemoryLimit, 0u);
  EXPECT_EQ(info.BasicLimitInformation.ActiveProcessLimit, 0u);
}

// Two sleeping children are started into one job, and each is confirmed to be inside a job and
// still running. StopAll must end both and drop the job, and the next Start must build a new job
// instead of failing on the released one.
TEST(ProcessJob, StopAllEndsEveryChildAndTheNextStartMakesAFreshJob) {
  auto job = NewJob();
  ASSERT_TRUE(job);
  std::vector<UniqueHandle> watched;
  for (int i = 0; i < 2; ++i) {
    auto pid = job->Start(PathToUtf8(ChildExe()), {"sleep"});
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    // The wait handle is opened right after each Start, so the exit can still be observed after
    // the job forgets its children.
    watched.push_back(OpenForWait(*pid));
    ASSERT_TRUE(watched.back());
    EXPECT_TRUE(InAnyJob(watched.back().get()));
    // A zero timeout turns WaitExited into a poll, so false here means the child was running at
    // that instant.
    EXPECT_FALSE(WaitExited(watched.back().get(), std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(job->ChildCount(), 2u);

  job->StopAll();
  // StopAll waited: both are gone the moment it returns.
  for (auto& h : watched) EXPECT_TRUE(WaitExited(h.get(), std::chrono::milliseconds(0)));
  EXPECT_EQ(job->ChildCount(), 0u);
  // HasJob being false shows the job object itself was released, not only its children ended; the
  // second StopAll then checks that the empty state is harmless.
  EXPECT_FALSE(job->HasJob());
  job->StopAll();  // nothing left: a no-op

  // Start after StopAll must create a fresh job object, which HasJob and InAnyJob confirm.
  auto pid = job->Start(PathToUtf8(ChildExe()), {"sleep"});
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(job->HasJob());
  UniqueHandle h = OpenForWait(*pid);
  EXPECT_TRUE(InAnyJob(h.get()));
  job->StopAll();
  EXPECT_TRUE(WaitExited(h.get(), std::chrono::milliseconds(0)));
}

TEST(ProcessJob, ClosingTheJobWithoutStopAllEndsTheChild) {
  auto job = NewJob();
  ASSERT_TRUE(job);
  auto pid = job->Start(PathToUtf8(ChildExe()), {"sleep"});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  UniqueHandle h = OpenForWait(*pid);
  ASSERT_TRUE(h);
  // Resetting the unique_ptr runs the destructor without StopAll, so the child can only end
  // through the job's kill-on-close limit; kHangBound bounds the wait, not its expected length.
  job.reset();  // closes the job handle only
  EXPECT_TRUE(WaitExited(h.get(), kHangBound));
}

// The real case: the supervising process dies without any clean-up, and its core goes with it.
TEST(ProcessJob, ChildDiesWhenItsSupervisorIsKilled) {
  // Both pipe handles are created inheritable so the supervisor receives the write end as its
  // stdout and stderr. The read end is then made non-inheritable so the supervisor holds no copy
  // of it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_raw, &write_raw, &sa, 0));
  UniqueHandle read_end(read_raw);
  UniqueHandle write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end.get();
  si.hStdError = write_end.get();
  si.hStdInput = nullptr;
  std::wstring exe = ChildExe().wstring();
  std::wstring line = BuildCommandLine(exe, {L"supervise"});
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &si, &pi));
  UniqueHandle supervisor(pi.hProcess);
  ::CloseHandle(pi.hThread);
  // If the test kept its own write end, ReadFile would never see end-of-pipe when the supervisor
  // died without writing.
  write_end.reset();  // the pipe ends when the supervisor's copy closes

  std::string out;
  char buf[64];
  DWORD n = 0;
  // Reads until a newline arrives or the pipe ends or fails. The supervisor prints the child's id
  // followed by a newline, and that line may arrive split across several reads.
  while (out.find('\n') == std::string::npos &&
         ::ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
  }
  ASSERT_NE(out.find('\n'), std::string::npos) << "supervisor wrote: " << out;
  // stoul parses the leading decimal digits and stops at the newline.
  const DWORD child_pid = static_cast<DWORD>(std::stoul(out));
  UniqueHandle child = OpenForWait(child_pid);
  ASSERT_TRUE(child);
  EXPECT_FALSE(WaitExited(child.get(), std::chrono::milliseconds(0)));

  // TerminateProcess gives the supervisor no chance to run clean-up code, so only the system
  // closing its job handle can end the child.
  ASSERT_TRUE(::TerminateProcess(supervisor.get(), 9));
  EXPECT_TRUE(WaitExited(supervisor.get(), kHangBound));
  EXPECT_TRUE(WaitExited(child.get(), kHangBound)) << "the core outlived its supervisor";
}

// The child runs in report mode. The report path and a non-ASCII probe value reach it through the
// inherited process environment. The arguments include a non-ASCII path with a space, an empty
// string, a trailing backslash, embedded quotes and backslashes before a quote, and all must come
// back from CommandLineToArgvW unchanged.
TEST(ProcessJob, ChildStartsHiddenWithNullStdioAndInheritsDirectoryAndEnvironment) {
  TempDir dir;
  const fs::path report = dir.path() / "report.json";
  ScopedProcessEnv report_env(L"LODESTEL_CHILD_REPORT", report.wstring());
  ScopedProcessEnv probe_env(L"LODESTEL_CHILD_PROBE", L"зонд 1");
  const std::vector<std::string> args = {
      "run",        "-c",      R"(C:\Users\Иван\Lodestel data\sing-box.json)", "", R"(tail\)",
      R"(q"uo"te)", R"(a\\"b)"};
  auto job = NewJob();
  ASSERT_TRUE(job);
  auto pid = job->Start(PathToUtf8(ChildExe()), args);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  UniqueHandle h = OpenForWait(*pid);
  ASSERT_TRUE(WaitExited(h.get(), kHangBound));
  // 99 is a sentinel, so a failed GetExitCodeProcess cannot pass as exit code 0.
  DWORD code = 99;
  ::GetExitCodeProcess(h.get(), &code);
  ASSERT_EQ(code, 0u);

  json r = json::parse(ReadTextFile(report));
  EXPECT_EQ(r["args"].get<std::vector<std::string>>(), args);
  EXPECT_TRUE(r["show_window_hidden"].get<bool>());
  for (const char* s : {"stdin", "stdout", "stderr"}) {
    EXPECT_TRUE(r[s]["valid"].get<bool>()) << s;
    EXPECT_TRUE(r[s]["char_device"].get<bool>()) << s << ": the null device is a character device";
  }
  // The child is expected to inherit the test's working directory, so the expected value is read
  // from this process.
  wchar_t cwd[MAX_PATH];
  DWORD len = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  EXPECT_EQ(r["cwd"], WideToUtf8(std::wstring_view(cwd, len)));
  EXPECT_EQ(r["probe"], "зонд 1");
  job->StopAll();
}

// A Start that fails because the executable does not exist must return an error naming that path
// and must leave the already running child counted and alive.
TEST(ProcessJob, FailedStartLeavesTheChildrenAsTheyWere) {
  auto job = NewJob();
  ASSERT_TRUE(job);
  auto pid = job->Start(PathToUtf8(ChildExe()), {"sleep"});
  ASSERT_TRUE(pid.has_value());
  UniqueHandle running = OpenForWait(*pid);

  auto bad = job->Start(PathToUtf8(ChildExe().parent_path() / "no-such-core.exe"), {"run"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("no-such-core.exe"), std::string::npos);
  EXPECT_EQ(job->ChildCount(), 1u);
  EXPECT_FALSE(WaitExited(running.get(), std::chrono::milliseconds(0)));
  // StopAll still waits for the remaining child, as the zero-timeout poll after it shows.
  job->StopAll();
  EXPECT_TRUE(WaitExited(running.get(), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace lodestel::platform

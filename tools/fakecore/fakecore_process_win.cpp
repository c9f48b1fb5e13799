// The launcher on Windows: CreateProcessW with only the three standard handles inherited, the
// child in a kill-on-close job (a test that dies leaves no double behind), its standard output
// on an overlapped named pipe so that waits for the ready lines have a deadline, a Ctrl+Break
// console event to its own process group as the clean stop.
#include <windows.h>

#include <atomic>
#include <cwctype>
#include <filesystem>
#include <map>
#include <vector>

#include "base/strings.h"
#include "base/win_util.h"
#include "fakecore_process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/job_object.h"
#include "platform/windows/win_handle.h"

namespace lodestel::fakecore {

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueHandle;

DWORD RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<DWORD>(left.count());
}

Error LastError(const std::string& what) {
  return Error("fakecore: " + what + ": " + Win32ErrorText(GetLastError()));
}

HANDLE H(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }
std::intptr_t V(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// The inherited environment with `extra` set over it (names compare without case, as Windows
// does), as a block for CreateProcessW.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::wstring, std::wstring> env;  // upper-case name -> "name=value"
  auto key_of = [](std::wstring name) {
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring kv(e);
      // Names of the hidden per-drive entries ("=C:=C:\...") start with '='.
      size_t eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) env[key_of(kv.substr(0, eq))] = kv;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : extra) {
    std::wstring name = Utf8ToWide(k);
    env[key_of(name)] = name + L"=" + Utf8ToWide(v);
  }
  std::wstring out;
  for (const auto& [k, kv] : env) {
    out += kv;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// Ctrl+Break reaches only processes on the sender's console. A test run without one (as a
// service) makes a hidden console once, which the children then share. Our own standard handles
// stay where they were.
Status EnsureConsole() {
  static const DWORD error = [] {
    DWORD pids[1];
    if (GetConsoleProcessList(pids, 1) != 0) return DWORD{0};
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!AllocConsole()) {
      // Already on a console that does not list its processes (Wine's for a program started
      // from a pipe): use that one.
      return GetLastError() == ERROR_ACCESS_DENIED ? DWORD{0} : GetLastError();
    }
    if (HWND w = GetConsoleWindow(); w != nullptr) ShowWindow(w, SW_HIDE);
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    // The console's Ctrl+C and Ctrl+Break are for the children's groups, not for this process.
    SetConsoleCtrlHandler(nullptr, TRUE);
    return DWORD{0};
  }();
  if (error != 0) return Fail("fakecore: console: " + Win32ErrorText(error));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<FakeCoreProcess>> FakeCoreProcess::Start(const std::string& config_path,
                                                                const LaunchOptions& options) {
  std::unique_ptr<FakeCoreProcess> p(new FakeCoreProcess());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

  wchar_t err_name[MAX_PATH + 1];
  if (GetTempFileNameW(std::filesystem::temp_directory_path().c_str(), L"fkc", 0, err_name) == 0) {
    return Fail(LastError("stderr file"));
  }
  p->stderr_path_ = WideToUtf8(err_name);
  UniqueHandle err(CreateFileW(err_name, GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!err) return Fail(LastError("open stderr file"));
  UniqueHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_in) return Fail(LastError("open NUL"));

  // Anonymous pipes cannot be read with a deadline; a named pipe opened for overlapped reading
  // can. The name is unique to this process and launch.
  static std::atomic<unsigned> counter{0};
  std::wstring pipe_name = Utf8ToWide(StrFormat("\\\\.\\pipe\\lodestel-fakecore-%lu-%u",
                                                GetCurrentProcessId(), counter.fetch_add(1)));
  UniqueHandle out_read(CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 4096, 0, nullptr));
  if (!out_read) return Fail(LastError("stdout pipe"));
  UniqueHandle out_write(
      CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!out_write) return Fail(LastError("stdout pipe client"));
  UniqueHandle read_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!read_event) return Fail(LastError("event"));

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(LastError("attribute list"));
  }
  struct AttrCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrCleanup() { DeleteProcThreadAttributeList(a); }
  } attr_cleanup{attrs};
  // Only these three: other tests' pipes and sockets must not leak into this child.
  HANDLE inherit[] = {null_in.get(), out_write.get(), err.get()};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    return Fail(LastError("handle list"));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs;

  const std::string exe = ExecutablePath();
  const std::wstring program = Utf8ToWide(exe);
  std::wstring line = platform::BuildCommandLine(
      program, {Utf8ToWide(options.command), L"-c", Utf8ToWide(config_path)});
  std::wstring env = EnvironmentBlock(options.env);

  auto job = platform::CreateKillOnCloseJob();
  if (!job) return Fail(job.error());
  if (auto st = EnsureConsole(); !st) return Fail(st.error());

  PROCESS_INFORMATION pi{};
  // A process group of its own takes the Ctrl+Break of Terminate alone; suspended until it is
  // in the job.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      env.data(), nullptr, &si.StartupInfo, &pi)) {
    return Fail(LastError("start " + exe));
  }
  UniqueHandle thread(pi.hThread);
  // Only the child holds the write end now: its exit breaks the pipe.
  out_write.reset();
  err.reset();
  null_in.reset();
  p->pid_ = pi.dwProcessId;
  p->process_ = V(pi.hProcess);
  if (!AssignProcessToJobObject(job->get(), pi.hProcess)) {
    return Fail(LastError("job"));  // the destructor ends the suspended child
  }
  p->job_ = V(job->release());
  if (ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) return Fail(LastError("resume"));
  p->stdout_ = V(out_read.release());
  p->stdout_event_ = V(read_event.release());

  if (options.wait_ready) {
    if (auto st = p->WaitReady(options.ready_timeout); !st) return Fail(st.error());
  }
  return p;
}

Status FakeCoreProcess::WaitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  HANDLE pipe = H(stdout_);
  HANDLE event = H(stdout_event_);
  for (;;) {
    if (stdout_seen_.find(line) != std::string::npos) return Ok();
    char buf[256];
    DWORD n = 0;
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    bool ended = false;
    if (!ReadFile(pipe, buf, sizeof buf, &n, &ov)) {
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) {
        // The process handle too: a grandchild that inherited the pipe would keep it open.
        HANDLE waits[] = {event, H(process_)};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, RemainingMs(deadline));
        if (w != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
        // After a cancel this waits for the read to finish either way; data that came just
        // before counts.
        if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) {
          e = GetLastError();
          if (e == ERROR_OPERATION_ABORTED && w != WAIT_OBJECT_0 + 1) {
            return Fail(
                "fakecore: no \"" + std::string(TrimView(line)) + "\" in time; stderr: " + Stderr(),
                Error::Kind::kTimeout);
          }
          ended = true;
        }
      } else {
        ended = true;  // ERROR_BROKEN_PIPE: the child closed its output
      }
    }
    if (n > 0) {
      // The C runtime writes text-mode line ends.
      for (DWORD i = 0; i < n; ++i) {
        if (buf[i] != '\r') stdout_seen_.push_back(buf[i]);
      }
      continue;
    }
    if (!ended && Clock::now() < deadline) continue;
    if (!ended) {
      return Fail(
          "fakecore: no \"" + std::string(TrimView(line)) + "\" in time; stderr: " + Stderr(),
          Error::Kind::kTimeout);
    }
    // End of output: the process has ended before printing the line.
    auto code = Wait(std::chrono::seconds(5));
    return Fail(StrFormat("fakecore: exited before ready (status %d): %s", code ? *code : -1,
                          Stderr().c_str()));
  }
}

Result<int> FakeCoreProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return exit_code_;
  DWORD ms = timeout.count() < 0 ? 0 : static_cast<DWORD>(timeout.count());
  DWORD w = WaitForSingleObject(H(process_), ms);
  if (w == WAIT_TIMEOUT) return Fail("fakecore: still running", Error::Kind::kTimeout);
  if (w != WAIT_OBJECT_0) return Fail(LastError("wait"));
  DWORD code = 0;
  if (!GetExitCodeProcess(H(process_), &code)) return Fail(LastError("exit code"));
  reaped_ = true;
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

Result<int> FakeCoreProcess::Terminate(std::chrono::milliseconds timeout) {
  if (!reaped_ && !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) {
    return Fail(LastError("Ctrl+Break"));
  }
  return Wait(timeout);
}

Result<int> FakeCoreProcess::Kill(std::chrono::milliseconds timeout) {
  if (!reaped_ && !TerminateProcess(H(process_), 1)) {
    // Fails when it has already ended; Wait tells.
    if (WaitForSingleObject(H(process_), 0) != WAIT_OBJECT_0) return Fail(LastError("kill"));
  }
  return Wait(timeout);
}

FakeCoreProcess::~FakeCoreProcess() {
  if (process_ != -1) {
    if (!reaped_) {
      TerminateProcess(H(process_), 1);
      WaitForSingleObject(H(process_), INFINITE);
    }
    CloseHandle(H(process_));
  }
  if (job_ != -1) CloseHandle(H(job_));
  if (stdout_ != -1) CloseHandle(H(stdout_));
  if (stdout_event_ != -1) CloseHandle(H(stdout_event_));
  if (!stderr_path_.empty()) DeleteFileW(Utf8ToWide(stderr_path_).c_str());
}

}  // namespace lodestel::fakecore

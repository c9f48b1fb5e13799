// ProcessJob on Windows: children assigned to a kill-on-close job object.
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "base/win_util.h"
#include "platform/supervised_process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/job_object.h"
#include "platform/windows/win_handle.h"

namespace lodestel::platform {

namespace {

constexpr DWORD kAssignAccess = PROCESS_TERMINATE | PROCESS_SET_QUOTA;  // 0x0101

Error LastError(const char* what) {
  return Error(StrFormat("winsys: %s: %s", what, Win32ErrorText(::GetLastError()).c_str()));
}

// The null device for the child's three standard handles, inheritable so the child can use it.
Result<UniqueHandle> OpenNullDevice() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  UniqueHandle h(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return Fail(LastError("open NUL"));
  return h;
}

struct ExitHandlerCell {
  std::mutex mu;
  ChildExitHandler fn;
};

// What the wait callback of one child sees; outlives the registered wait.
struct ExitWatch {
  std::atomic<bool> stopping{false};  // set before StopAll terminates the child
  std::shared_ptr<ExitHandlerCell> handler;
  HANDLE process = nullptr;  // borrowed from the Child
  DWORD pid = 0;
};

struct Child {
  UniqueHandle process;
  DWORD pid = 0;
  HANDLE wait = nullptr;  // the registered wait on the process, if any
  std::unique_ptr<ExitWatch> watch;
};

// Runs on a thread-pool thread when the process handle is signalled (the child ended).
void CALLBACK OnChildExit(PVOID ctx, BOOLEAN /*timed_out*/) {
  auto* w = static_cast<ExitWatch*>(ctx);
  if (w->stopping.load()) return;
  DWORD code = 0;
  if (!::GetExitCodeProcess(w->process, &code)) code = static_cast<DWORD>(-1);
  ChildExitHandler handler;
  {
    std::lock_guard lock(w->handler->mu);
    handler = w->handler->fn;
  }
  ChildExit e;
  e.pid = w->pid;
  e.code = static_cast<int>(code);
  if (handler) handler(e);
}

// Stops reporting the child's exit; waits for a report already running.
void Unwatch(Child& c) {
  if (c.watch) c.watch->stopping.store(true);
  if (c.wait != nullptr) {
    (void)::UnregisterWaitEx(c.wait, INVALID_HANDLE_VALUE);
    c.wait = nullptr;
  }
}

// Starts the program hidden with the null device as stdio. Only that one handle is inherited,
// whatever other inheritable handles the process holds at the time.
Result<Child> StartHidden(const std::string& executable, const std::vector<std::string>& args) {
  auto null_dev = OpenNullDevice();
  if (!null_dev) return Fail(null_dev.error());

  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(LastError("start core: attribute list"));
  }
  struct AttrCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrCleanup() { ::DeleteProcThreadAttributeList(a); }
  } attr_cleanup{attrs};
  HANDLE inherit[] = {null_dev->get()};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof inherit, nullptr, nullptr)) {
    return Fail(LastError("start core: handle list"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = null_dev->get();
  si.StartupInfo.hStdOutput = null_dev->get();
  si.StartupInfo.hStdError = null_dev->get();
  si.lpAttributeList = attrs;

  const std::wstring program = Utf8ToWide(executable);
  std::vector<std::wstring> wargs;
  for (const auto& a : args) wargs.push_back(Utf8ToWide(a));
  std::wstring line = BuildCommandLine(program, wargs);

  PROCESS_INFORMATION pi{};
  // Not suspended: the child joins the job right after it started.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return Fail(StrFormat("winsys: start %s: %s", executable.c_str(),
                          Win32ErrorText(::GetLastError()).c_str()));
  }
  ::CloseHandle(pi.hThread);
  return Child{UniqueHandle(pi.hProcess), pi.dwProcessId};
}

}  // namespace

Result<UniqueHandle> CreateKillOnCloseJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return Fail(LastError("create job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info,
                                 sizeof info)) {
    return Fail(LastError("set job limits"));  // the job handle closes on the way out
  }
  return job;
}

std::string ChildExit::Describe() const {
  // Crashes end with an NTSTATUS such as 0xC0000005, clearer in hex.
  if (static_cast<unsigned>(code) >= 0xC0000000u) {
    return StrFormat("exit status 0x%08X", static_cast<unsigned>(code));
  }
  return StrFormat("exit status %d", code);
}

struct ProcessJob::Impl {
  mutable std::mutex mu;
  UniqueHandle job;
  std::vector<Child> children;  // start order
  std::shared_ptr<ExitHandlerCell> handler = std::make_shared<ExitHandlerCell>();
};

ProcessJob::ProcessJob(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The handles close after the waits are gone; the job's rule ends the children.
ProcessJob::~ProcessJob() {
  std::lock_guard lock(impl_->mu);
  for (Child& c : impl_->children) Unwatch(c);
}

void ProcessJob::SetExitHandler(ChildExitHandler handler) {
  std::lock_guard lock(impl_->handler->mu);
  impl_->handler->fn = std::move(handler);
}

// The child's standard error stays on the null device here: nothing is captured yet.
void ProcessJob::SetErrorOutputHandler(ChildOutputHandler) {}

Result<std::unique_ptr<ProcessJob>> ProcessJob::Create() {
  auto job = CreateKillOnCloseJob();
  if (!job) return Fail(job.error());
  auto impl = std::make_unique<Impl>();
  impl->job = std::move(*job);
  return std::unique_ptr<ProcessJob>(new ProcessJob(std::move(impl)));
}

Result<std::uint32_t> ProcessJob::Start(const std::string& executable,
                                        const std::vector<std::string>& args) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->job) {
    if (auto job = CreateKillOnCloseJob()) impl_->job = std::move(*job);  // failure: no job
  }
  auto child = StartHidden(executable, args);
  if (!child) return Fail(child.error());
  if (impl_->job) {
    // A separate handle with just the rights assignment needs; failures leave the child outside
    // the job but running.
    UniqueHandle h(::OpenProcess(kAssignAccess, FALSE, child->pid));
    if (h) (void)::AssignProcessToJobObject(impl_->job.get(), h.get());
  }
  child->watch = std::make_unique<ExitWatch>();
  child->watch->handler = impl_->handler;
  child->watch->process = child->process.get();
  child->watch->pid = child->pid;
  // Without the wait the child still runs; only its own exit goes unnoticed.
  if (!::RegisterWaitForSingleObject(&child->wait, child->process.get(), OnChildExit,
                                     child->watch.get(), INFINITE,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEDEFAULT)) {
    child->wait = nullptr;
  }
  std::uint32_t pid = child->pid;
  impl_->children.push_back(std::move(*child));
  return pid;
}

Status ProcessJob::StopAll() {
  std::lock_guard lock(impl_->mu);
  // Bounded like the Linux side: a child that does not end is named, never waited for for ever.
  constexpr DWORD kStopBoundMs = 5000;
  const ULONGLONG deadline = ::GetTickCount64() + kStopBoundMs;
  std::string errors;
  for (Child& c : impl_->children) {
    if (!c.process) continue;
    if (c.watch) c.watch->stopping.store(true);
    // A child that could not be terminated is not waited for (it would block for ever); closing
    // the job below still ends it.
    bool terminated = ::TerminateProcess(c.process.get(), 1) != FALSE;
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = terminated && now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (::WaitForSingleObject(c.process.get(), left) != WAIT_OBJECT_0 && terminated) {
      errors += StrFormat("%swinsys: process %lu did not end within %lu ms",
                          errors.empty() ? "" : "; ", static_cast<unsigned long>(c.pid),
                          static_cast<unsigned long>(kStopBoundMs));
    }
    Unwatch(c);
  }
  impl_->children.clear();
  impl_->job.reset();  // ends anything still in the job; the next Start makes a fresh one
  if (!errors.empty()) return Fail(errors);
  return Ok();
}

bool ProcessJob::HasJob() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<bool>(impl_->job);
}

size_t ProcessJob::ChildCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->children.size();
}

}  // namespace lodestel::platform

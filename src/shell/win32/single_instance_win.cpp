/*
 * Keeps one running instance per application ID and user on Windows. Acquire creates a named mutex
 * in the session namespace. The first creator also opens a one-instance named pipe that only its
 * user's SID may use, and starts a thread running Serve. A later caller finds the mutex already
 * there and sends its launch through the pipe with Deliver. Each side checks the other process's
 * user SID, and each message is a 4-byte little-endian length followed by JSON; the holder replies
 * with one ack byte before running the handler, and the destructor sets the stop event and joins
 * the thread.
 */
#include "shell/win32/single_instance_win.h"

#include <windows.h>
// after <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "base/win_util.h"
#include "platform/windows/win_handle.h"
#include "shell/launch_message.h"

namespace lodestel::shell {

using platform::UniqueHandle;

namespace {

// 1u << 20 = 1,048,576 bytes is the largest body ReceiveMessageBytes accepts; a longer length
// prefix ends the exchange before any body is read.
constexpr DWORD kMaxMessage = 1u << 20;
constexpr char kAck = 'k';
// kIoTimeoutMs limits each Transfer call on its own, while kDeliverDeadline limits only Deliver's
// attempts to open the pipe.
constexpr DWORD kIoTimeoutMs = 5000;
constexpr auto kDeliverDeadline = std::chrono::seconds(5);

// Reads GetLastError at the moment it is called, so a caller that makes another API call first
// must restore the code with SetLastError, as Deliver and Acquire do.
Error LastError(const std::string& what) {
  return Error("single instance: " + what + ": " + Win32ErrorText(::GetLastError()));
}

Result<std::wstring> TokenUserSid(HANDLE process) {
  auto sid = ProcessUserSid(process);
  if (!sid) return Fail(Error("single instance: " + sid.error().message()));
  // ConvertSidToStringSidW allocates the text, which is copied into `out` and then released with
  // LocalFree.
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid->data(), &text)) {
    return Fail(LastError("format SID"));
  }
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

Result<std::wstring> PeerUserSid(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return Fail(LastError("open peer process"));
  return TokenUserSid(process.get());
}

// Waits for an overlapped operation on `h`, giving up (and cancelling it) at `stop` or after
// `timeout_ms`. True with the byte count when it completed.
bool WaitIo(HANDLE h, OVERLAPPED& ov, HANDLE stop, DWORD timeout_ms, DWORD* n) {
  HANDLE events[2] = {ov.hEvent, stop};
  const DWORD count = stop != nullptr ? 2 : 1;
  const DWORD w = ::WaitForMultipleObjects(count, events, FALSE, timeout_ms);
  // Any wake-up other than the operation's own event cancels the I/O: the stop event, the timeout
  // or a failed wait. The code then waits for the cancellation to finish, because the OVERLAPPED
  // lives in the caller's frame and may still be written until the operation ends.
  if (w != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, n, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, &ov, n, FALSE) != 0;
}

// Reads or writes exactly `size` bytes through overlapped I/O.
bool Transfer(HANDLE h, bool write, char* data, DWORD size, HANDLE stop, DWORD timeout_ms) {
  // A manual-reset event, reset before each piece. The operations pass a null byte count because
  // overlapped results come from GetOverlappedResult.
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  DWORD done = 0;
  // A pipe may move fewer bytes than asked, so each pass resumes at `done`. A zero-byte result
  // fails the call, so the loop cannot spin without progress.
  while (done < size) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD n = 0;
    const BOOL ok = write ? ::WriteFile(h, data + done, size - done, nullptr, &ov)
                          : ::ReadFile(h, data + done, size - done, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (!WaitIo(h, ov, stop, timeout_ms, &n) || n == 0) return false;
    done += n;
  }
  return true;
}

bool SendMessageBytes(HANDLE h, const std::string& msg, HANDLE stop) {
  std::uint32_t len = static_cast<std::uint32_t>(msg.size());
  // The length goes first, least significant byte first, so a 300-byte message begins 2C 01 00 00.
  char head[4] = {static_cast<char>(len & 0xff), static_cast<char>((len >> 8) & 0xff),
                  static_cast<char>((len >> 16) & 0xff), static_cast<char>((len >> 24) & 0xff)};
  return Transfer(h, true, head, 4, stop, kIoTimeoutMs) &&
         Transfer(h, true, const_cast<char*>(msg.data()), len, stop, kIoTimeoutMs);
}

bool ReceiveMessageBytes(HANDLE h, std::string* msg, HANDLE stop) {
  unsigned char head[4];
  if (!Transfer(h, false, reinterpret_cast<char*>(head), 4, stop, kIoTimeoutMs)) return false;
  const std::uint32_t len =
      head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  if (len > kMaxMessage) return false;
  msg->assign(len, '\0');
  return Transfer(h, false, msg->data(), len, stop, kIoTimeoutMs);
}

Status Deliver(const std::wstring& pipe_name, const std::wstring& sid, const SecondLaunch& launch) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliverDeadline;
  UniqueHandle pipe;
  for (;;) {
    pipe.reset(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) break;
    const DWORD err = ::GetLastError();
    if (std::chrono::steady_clock::now() >= deadline) {
      ::SetLastError(err);
      return Fail(LastError("reach the running instance"));
    }
    // ERROR_PIPE_BUSY means the holder's single pipe instance is serving another launch;
    // WaitNamedPipeW waits up to 500 ms for it to free up.
    if (err == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipe_name.c_str(), 500);
    } else {
      // The holder is still starting and has not opened its pipe: nothing signals that, so the
      // attempt repeats a few times a second until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ULONG server_pid = 0;
  // Before anything is sent, the process at the other end must run as this user, so a pipe of this
  // name made under another account gets nothing.
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server_pid)) {
    return Fail(LastError("identify the running instance"));
  }
  auto server_sid = PeerUserSid(server_pid);
  if (!server_sid) return Fail(server_sid.error());
  if (*server_sid != sid) {
    return Fail("single instance: the lock's pipe belongs to another user");
  }
  if (!SendMessageBytes(pipe.get(), internal::EncodeLaunch(launch), nullptr)) {
    return Fail(LastError("send the launch"));
  }
  // The holder sends kAck after reading the whole message but before its handler runs, so success
  // here means the message arrived, not that it was handled.
  char ack = 0;
  if (!Transfer(pipe.get(), false, &ack, 1, nullptr, kIoTimeoutMs) || ack != kAck) {
    return Fail("single instance: the running instance did not answer");
  }
  return Ok();
}

}  // namespace

// mutex stays open for the holder's whole lifetime, because the named mutex, and so the lock,
// exists only while a handle to it is open. `stop` ends Serve, and `connected` is the event
// ConnectNamedPipe signals.
struct Win32SingleInstance::State {
  std::wstring sid;
  std::wstring pipe_name;
  UniqueHandle mutex;
  UniqueHandle pipe;
  UniqueHandle stop;
  UniqueHandle connected;
  Handler handler;
};

std::wstring Win32SingleInstance::ObjectName(std::string_view unique_id, std::wstring_view sid) {
  // For example, "my app" gives "my_app-" followed by the SID text. The ID part is at most 96
  // characters plus the 17-character hash suffix.
  const std::string name = internal::LockName(unique_id, 96);
  return Utf8ToWide(name) + L"-" + std::wstring(sid);
}

Result<std::unique_ptr<Win32SingleInstance>> Win32SingleInstance::Acquire(
    const std::string& unique_id, const SecondLaunch& launch, Handler on_second_launch) {
  auto sid = TokenUserSid(::GetCurrentProcess());
  if (!sid) return Fail(sid.error());
  const std::wstring name = ObjectName(unique_id, *sid);
  auto state = std::make_unique<State>();
  state->sid = *sid;
  state->pipe_name = L"\\\\.\\pipe\\" + name;
  state->handler = std::move(on_second_launch);

  // When the name is taken, CreateMutexW still returns a handle and sets ERROR_ALREADY_EXISTS.
  // That code must be read before any other API call replaces it.
  state->mutex.reset(::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str()));
  if (!state->mutex) return Fail(LastError("create the lock"));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto st = Deliver(state->pipe_name, state->sid, launch); !st) return Fail(st.error());
    return std::unique_ptr<Win32SingleInstance>();
  }

  // Only this user may open the pipe, and only this process may create its instances.
  const std::wstring sddl = L"D:P(A;;GA;;;" + state->sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return Fail(LastError("build the pipe's access list"));
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when a pipe of this name already exists
  // instead of joining it. One instance and PIPE_REJECT_REMOTE_CLIENTS allow a single local client
  // at a time.
  state->pipe.reset(::CreateNamedPipeW(
      state->pipe_name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
      0, &sa));
  const DWORD pipe_err = ::GetLastError();
  ::LocalFree(sd);
  if (!state->pipe) {
    ::SetLastError(pipe_err);
    return Fail(LastError("open the lock's pipe (is its name taken?)"));
  }
  state->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->connected.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stop || !state->connected) return Fail(LastError("create events"));
  return std::unique_ptr<Win32SingleInstance>(new Win32SingleInstance(std::move(state)));
}

// state_ is declared before thread_, so State is built before Serve starts; swapping the two
// members would let Serve read an unconstructed state_.
Win32SingleInstance::Win32SingleInstance(std::unique_ptr<State> state)
    : state_(std::move(state)), thread_([this] { Serve(); }) {}

// Setting `stop` ends any wait in Serve or its transfers. The join finishes before member
// destruction closes state_'s handles.
Win32SingleInstance::~Win32SingleInstance() {
  ::SetEvent(state_->stop.get());
  if (thread_.joinable()) thread_.join();
}

void Win32SingleInstance::Serve() {
  HANDLE pipe = state_->pipe.get();
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = state_->connected.get();
    ::ResetEvent(ov.hEvent);
    bool connected = false;
    if (::ConnectNamedPipe(pipe, &ov)) {
      connected = true;
    } else {
      const DWORD err = ::GetLastError();
      // ERROR_PIPE_CONNECTED means a client connected before this call, which still counts as a
      // connection.
      if (err == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (err == ERROR_IO_PENDING) {
        DWORD n = 0;
        connected = WaitIo(pipe, ov, state_->stop.get(), INFINITE, &n);
      } else {
        // The pipe itself is broken: trying again would fail the same way at once. Later
        // launches then report that they could not reach this instance.
        std::fprintf(stderr, "single instance: stop listening for launches: %s\n",
                     Win32ErrorText(err).c_str());
        return;
      }
    }
    if (::WaitForSingleObject(state_->stop.get(), 0) == WAIT_OBJECT_0) return;
    // A failed or cancelled wait leaves the pipe in an unknown state, so it is disconnected before
    // the next connect.
    if (!connected) {
      ::DisconnectNamedPipe(pipe);
      continue;
    }
    std::string msg;
    bool ours = false;
    ULONG client_pid = 0;
    // A client whose process or user cannot be read is treated as another user's: it gets no reply
    // and is disconnected.
    if (::GetNamedPipeClientProcessId(pipe, &client_pid)) {
      auto client_sid = PeerUserSid(client_pid);
      ours = client_sid && *client_sid == state_->sid;
    }
    if (ours && ReceiveMessageBytes(pipe, &msg, state_->stop.get())) {
      char ack = kAck;
      Transfer(pipe, true, &ack, 1, state_->stop.get(), kIoTimeoutMs);
      ::FlushFileBuffers(pipe);
      if (state_->handler) state_->handler(internal::DecodeLaunch(msg));
    }
    ::DisconnectNamedPipe(pipe);
  }
}

}  // namespace lodestel::shell

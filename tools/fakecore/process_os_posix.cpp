/*
 * Provides the entry point's OS services on POSIX: arguments and environment as the bytes the
 * system passes, chdir, an exclusive file create, and stop signals. StopRequests blocks the stop
 * signals at construction so that Wait can take them synchronously with sigwaitinfo or
 * sigtimedwait. EndProcess unblocks one of them again so the process can die by it.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "process_os.h"

namespace lodestel::fakecore {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::vector<std::string> Utf8Args(int argc, char** argv) {
  std::vector<std::string> out;
  // Arguments are taken as given, without conversion.
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::string GetEnvUtf8(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Status ChangeDirectory(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return Fail(std::string("chdir: ") + std::strerror(errno));
  return Ok();
}

bool CreateOnce(const std::string& path) {
  // O_EXCL makes the create fail when the file exists, so only one caller gets true.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

StopRequests::StopRequests() {
  // A peer that goes away is an error on the write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  // Every thread started later inherits the mask, so the signals reach Wait.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopRequests::Wait(std::chrono::milliseconds timeout) {
  sigset_t set = StopSignals();
  int sig;
  if (timeout.count() < 0) {
    sig = sigwaitinfo(&set, nullptr);
  } else {
    // Splits the milliseconds: 2500 ms gives 2 s and 500000000 ns.
    timespec ts{static_cast<time_t>(timeout.count() / 1000),
                static_cast<long>((timeout.count() % 1000) * 1000000)};
    sig = sigtimedwait(&set, nullptr, &ts);
  }
  if (sig > 0) return sig;
  // sigtimedwait reports a timeout with EAGAIN; EINTR and other errors give -1.
  return errno == EAGAIN ? 0 : -1;
}

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

void EndProcess(int signal_number, int status) {
  std::fflush(nullptr);
  if (signal_number > 0) {
    ::signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signal_number);
  }
  // _Exit skips exit handlers and destructors.
  std::_Exit(status);
}

}  // namespace lodestel::fakecore

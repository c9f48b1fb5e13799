// A private dbus-daemon for tests: the system bus of the DNS flush, the session bus of KDE's
// reparse signal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.h"

extern char** environ;

namespace lodestel::platform {

// A real dbus-daemon on a socket in a temporary directory; address() is empty when it could not
// be started.
class BusDaemon {
 public:
  BusDaemon() {
    const std::filesystem::path conf = dir_.path() / "bus.conf";
    lodestel::testing::WriteTextFile(
        conf,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
        "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
        "busconfig.dtd\">\n<busconfig><type>custom</type><listen>unix:path=" +
            (dir_.path() / "bus").string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow user=\"*\"/><allow send_destination=\"*\"/>"
            "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
            "</busconfig>\n");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // its start-up chatter
    std::string conf_arg = "--config-file=" + conf.string();
    const char* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--print-address=1",
                          nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // The daemon prints its address once it listens; reading blocks until then.
    if (FILE* f = fdopen(fds[0], "r")) {
      char line[512];
      if (fgets(line, sizeof line, f) != nullptr) address_ = std::string(line, strcspn(line, "\n"));
      fclose(f);
    } else {
      close(fds[0]);
    }
  }
  ~BusDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  lodestel::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace lodestel::platform

// Helpers for the desktop tests: a private Xvfb display, the real `lodestel` process, and the X
// queries a window manager would make (find the window, its size and map state, ask it to close).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lodestel::testing {

// Process ids of the running processes whose executable is `exe`.
std::vector<pid_t> ProcessesOf(const std::filesystem::path& exe);

// The GSettings keyfile of an isolated session under `home` (GSETTINGS_BACKEND=keyfile).
std::filesystem::path SessionKeyfile(const std::filesystem::path& home);
// Writes the user's own proxy (manual, proxy.corp.example:3128) as the keyfile's only settings.
void WriteUsersProxy(const std::filesystem::path& keyfile);
// "mode host:port" of the keyfile's proxy settings, as GSettings would read them; empty when the
// file cannot be read.
std::string KeyfileProxy(const std::filesystem::path& keyfile);

// An Xvfb server on a free display number, stopped on destruction.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;  // ":N"
};

// A child process with its own environment; stdout and stderr go to one file.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::filesystem::path& output);
  ~Child();  // kills and reaps a process still running
  pid_t pid() const { return pid_; }
  // Exit status once ended within `timeout` (-1 for a signal death); nullopt while running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Checks `cond` every 50 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

struct WindowInfo {
  unsigned long id = 0;
  int width = 0, height = 0;
  bool mapped = false;
  std::string title;
};

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  bool ok() const { return dpy_ != nullptr; }
  // The top-level windows whose _NET_WM_PID is `pid`.
  std::vector<WindowInfo> WindowsOf(pid_t pid);
  std::optional<WindowInfo> MainWindowOf(pid_t pid);  // the one titled "Lodestel"
  // What a window manager sends for the close button.
  void RequestClose(unsigned long window);

 private:
  void* dpy_ = nullptr;
};

}  // namespace lodestel::testing

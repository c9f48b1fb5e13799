/*
 * Test helpers that start real processes and inspect them over X. Xvfb forks a virtual X server
 * and learns its display number through a pipe; an XClient on that display finds a process's
 * top-level windows by _NET_WM_PID, picks the main one and asks it to close, the way a window
 * manager would. Child forks a program with an adjusted environment and a log file and records its
 * exit status once reaped. WaitUntil polls any condition. The keyfile helpers write and read proxy
 * settings in GSettings keyfile form.
 */
#include "desktop_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace lodestel::testing {

std::vector<pid_t> ProcessesOf(const std::filesystem::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The error_code overloads keep an unreadable /proc or a process that exits mid-scan from
  // throwing; on error the loop simply ends or skips.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only all-digit entries of /proc are processes; "self", "sys" and the like are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // Fails, yielding an empty path that never matches, for processes whose exe link cannot be
    // read; the comparison is exact, so `exe` must be the path the kernel reports.
    if (std::filesystem::read_symlink(e.path() / "exe", link_ec) == exe) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

std::filesystem::path SessionKeyfile(const std::filesystem::path& home) {
  return home / "config" / "glib-2.0" / "settings" / "keyfile";
}

void WriteUsersProxy(const std::filesystem::path& keyfile) {
  // ofstream does not create folders, so the settings tree is made first; trunc drops any earlier
  // groups.
  std::filesystem::create_directories(keyfile.parent_path());
  std::ofstream(keyfile, std::ios::trunc) << "[system/proxy]\nmode='manual'\n\n"
                                             "[system/proxy/http]\nhost='proxy.corp.example'\n"
                                             "port=3128\n";
}

std::string KeyfileProxy(const std::filesystem::path& keyfile) {
  GKeyFile* kf = g_key_file_new();
  std::string out;
  if (g_key_file_load_from_file(kf, keyfile.c_str(), G_KEY_FILE_NONE, nullptr)) {
    auto text = [&](const char* group, const char* key) {
      gchar* v = g_key_file_get_value(kf, group, key, nullptr);
      std::string s = v ? v : "";
      g_free(v);
      // Keyfile values are GVariant text, so strings arrive quoted: 'manual' becomes manual, while
      // port=3128 has no quotes and stays as it is. A missing key gives an empty string, so a file
      // that loads without these keys yields " :".
      if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
      return s;
    };
    out = text("system/proxy", "mode") + " " + text("system/proxy/http", "host") + ":" +
          text("system/proxy/http", "port");
  }
  g_key_file_free(kf);
  return out;
}

Xvfb::Xvfb() {
  int fds[2];
  // Without a pipe pid_ stays -1 and ok() is false.
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // SIGTERM reaches the server if the test process dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no server behind
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    // -displayfd makes Xvfb pick a free display and write its number to our end of the pipe.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached only if exec failed; exiting closes the write end, so the parent's read sees EOF and
    // display_ stays empty.
    _exit(127);
  }
  // The parent must drop its write end, or the read below would never see EOF when Xvfb fails.
  close(fds[1]);
  // Xvfb writes the display number it took once it accepts connections.
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  close(fds[0]);
  if (!num.empty()) display_ = ":" + num;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& output) {
  pid_ = fork();
  // In the child: output redirection and environment changes happen here so the test process keeps
  // its own.
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no app behind
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    for (const auto& [k, v] : env) {
      // An empty value means remove the variable, e.g. {"WAYLAND_DISPLAY", ""}.
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
}

Child::~Child() {
  // Only a child not yet reaped by Wait is killed, then reaped so no zombie stays.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // A reaped pid cannot be waited on again, so the first status is cached.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal has no exit code and is reported as -1.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    // A zero timeout still polls once before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// May reap the child, after which Wait and Signal use the cached status.
bool Child::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void Child::Signal(int sig) {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so a zero timeout still tries once.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

XClient::XClient(const std::string& display) {
  // Windows come and go while we look; a vanished one is not an error worth dying for.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  dpy_ = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

std::vector<WindowInfo> XClient::WindowsOf(pid_t pid) {
  std::vector<WindowInfo> out;
  auto* d = static_cast<Display*>(dpy_);
  if (!d) return out;
  // Flushes and waits for the server so windows created by earlier requests appear in the tree.
  XSync(d, False);
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* prop = nullptr;
    // Reads one 32-bit CARDINAL; Xlib hands format-32 data back as longs, hence the unsigned long
    // read.
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &prop) != Success ||
        prop == nullptr) {
      continue;
    }
    // A window without exactly one item counts as pid 0 and is skipped.
    unsigned long wpid = items == 1 ? *reinterpret_cast<unsigned long*>(prop) : 0;
    XFree(prop);
    if (wpid != static_cast<unsigned long>(pid)) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    WindowInfo w;
    w.id = children[i];
    w.width = a.width;
    w.height = a.height;
    w.mapped = a.map_state == IsViewable;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      w.title = name;
      XFree(name);
    }
    out.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

std::optional<WindowInfo> XClient::MainWindowOf(pid_t pid) {
  // GTK's hidden group leader carries the application's name too; the real window is the
  // larger one, and a mapped one wins.
  std::optional<WindowInfo> best;
  for (const auto& w : WindowsOf(pid)) {
    if (w.title != "Lodestel") continue;
    // E.g. an unmapped 10x10 leader then a mapped 430x580 window: the mapped one wins; between two
    // unmapped ones, 200x200 beats 1x1.
    if (!best || (w.mapped && !best->mapped) ||
        (w.mapped == best->mapped && w.width * w.height > best->width * best->height)) {
      best = w;
    }
  }
  return best;
}

void XClient::RequestClose(unsigned long window) {
  auto* d = static_cast<Display*>(dpy_);
  XEvent ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  // Sent as WM_PROTOCOLS with WM_DELETE_WINDOW, so the toolkit treats it like the close button
  // rather than a kill.
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  // Nothing else is queued after this, so the event is flushed now or it would sit in the buffer.
  XFlush(d);
}

}  // namespace lodestel::testing

// Drives the helper as the app does, one command per line on standard input, for the tests that
// run it as another user: "connect FILE [killswitch] [nolan]" (answers "ok pid N"), "unsealed FILE", "stop", "disconnect",
// "killswitch on|off", "reset", "installed". Answers "ok", "error <failure> <message>", "yes"/"no";
// the helper's signals come as "exited <code> <signal> pid <pid>" and "output <line>". Ends at end of input.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/tun_helper.h"

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <typename R>
void Report(const R& r) {
  if (r) {
    Say("ok");
  } else {
    Say("error " + std::to_string(static_cast<int>(r.error().failure)) + " " + r.error().message);
  }
}

// The configuration in a memory file that is not sealed: the helper must refuse it.
void Unsealed(const std::string& address, const std::string& text) {
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (bus == nullptr) {
    Say(std::string("error 3 ") + err->message);
    g_error_free(err);
    return;
  }
  const int fd = memfd_create("unsealed", MFD_CLOEXEC);
  (void)!write(fd, text.data(), text.size());
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "com.lodestel.Helper1", "/com/lodestel/Helper1", "com.lodestel.Helper1", "Connect",
      g_variant_new("(ha{sv})", 0, &opts), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, fds, nullptr,
      nullptr, &err);
  g_object_unref(fds);
  if (r == nullptr) {
    g_dbus_error_strip_remote_error(err);
    Say(std::string("error 2 ") + err->message);
    g_error_free(err);
  } else {
    g_variant_unref(r);
    Say("ok");
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: helper_ctl BUS_ADDRESS\n";
    return 2;
  }
  const std::string address = argv[1];
  lodestel::platform::TunHelperEvents events;
  events.core_exited = [](std::uint32_t pid, int code, int sig) {
    Say("exited " + std::to_string(code) + " " + std::to_string(sig) + " pid " + std::to_string(pid));
  };
  events.core_output = [](const std::string& line) { Say("output " + line); };
  auto helper = lodestel::platform::OpenTunHelper(events, address);
  if (!helper) {
    Say("error " + std::to_string(static_cast<int>(helper.error().failure)) + " " + helper.error().message);
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "connect") {
      bool ks = false, lan = true;
      for (std::string w; in >> w;) {
        if (w == "killswitch") ks = true;
        if (w == "nolan") lan = false;
      }
      auto r = (*helper)->Connect(ReadFile(arg), ks, lan);
      if (r) {
        Say("ok pid " + std::to_string(*r));
      } else {
        Report(r);
      }
    } else if (cmd == "unsealed") {
      Unsealed(address, ReadFile(arg));
    } else if (cmd == "stop") {
      Report((*helper)->Stop());
    } else if (cmd == "disconnect") {
      Report((*helper)->Disconnect());
    } else if (cmd == "killswitch") {
      Report((*helper)->SetKillSwitch(arg == "on"));
    } else if (cmd == "reset") {
      Report((*helper)->Reset());
    } else if (cmd == "installed") {
      Say(lodestel::platform::TunHelperInstalled(address) ? "yes" : "no");
    } else {
      Say("error 3 unknown command " + cmd);
    }
  }
  return 0;
}

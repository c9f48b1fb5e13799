// The helper on a private system bus for tests: a real dbus-daemon with the packaged bus policy,
// the real polkitd with the packaged action, the helper started by hand with a store of the
// test's choosing, and the app's client run as other users. Root only.
#pragma once

#include <gio/gio.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "crypto/crypto.h"
#include "helper_rig.h"
#include "test_support.h"

namespace lodestel::helper::testing {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void Write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  lodestel::testing::WriteTextFile(p, text);
  chmod(p.c_str(), mode);
}

// A spawned process with pipes to its standard input and output.
class Proc {
 public:
  Proc(std::vector<std::string> args, const std::vector<std::string>& env_extra) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The extra variables replace the inherited ones of the same name.
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      const std::string key = var.substr(0, var.find('=') + 1);
      bool replaced = false;
      for (const auto& x : env_extra) replaced = replaced || x.rfind(key, 0) == 0;
      if (!replaced) env_store.push_back(var);
    }
    for (const auto& e : env_extra) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Proc() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line of output, or nullopt after `timeout` or at its end.
  std::optional<std::string> Line(int timeout_ms = 20000) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) != 1) return std::nullopt;
      char b[4096];
      const ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // The answer to the last command ("ok", "error ...", "yes", "no"); the helper's signals that
  // come before it are kept for Await.
  std::string Reply() {
    while (auto l = Line()) {
      if (l->rfind("output ", 0) == 0 || l->rfind("exited ", 0) == 0) {
        backlog_.push_back(*l);
        continue;
      }
      return *l;
    }
    return "(no answer)";
  }
  // Lines until one starts with `prefix`; that one, or what came instead.
  std::string Await(const std::string& prefix, std::vector<std::string>* seen = nullptr) {
    std::string all;
    while (!backlog_.empty()) {
      std::string l = backlog_.front();
      backlog_.erase(backlog_.begin());
      if (l.rfind(prefix, 0) == 0) return l;
      if (seen != nullptr) seen->push_back(l);
      all += l + " | ";
    }
    while (auto l = Line()) {
      if (l->rfind(prefix, 0) == 0) return *l;
      if (seen != nullptr) seen->push_back(*l);
      all += *l + " | ";
    }
    return "(no \"" + prefix + "\"; got: " + all + ")";
  }
  // Waits for the process to end; its exit status, or -1 after `timeout_ms`.
  int Wait(int timeout_ms) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return -1;
    pollfd pfd{pidfd, POLLIN, 0};
    const int r = poll(&pfd, 1, timeout_ms);
    close(pidfd);
    if (r != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> backlog_;
};

// The private system bus, polkitd with our action and a rule that stands for the active local
// session (the users named are authorised; everyone else meets the action's defaults), and the
// helper's store with a core. Root in a mount namespace of its own, with /dev/net/tun usable by
// the core's user.
class BusRig {
 public:
  // `core`: the binary the store holds; `users`: whom the polkit rule authorises.
  BusRig(const std::string& core, const std::vector<std::string>& users) {
    if (geteuid() != 0 || std::getenv("LODESTEL_IN_NETNS") == nullptr) return;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=755") != 0 ||
        mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0) {
      return;
    }
    chmod("/dev/net/tun", 0666);
    char tmpl[] = "/run/lodestel-bus-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);
    const fs::path src = LODESTEL_SOURCE_DIR;
    fs::create_directories(dir_ / "actions");
    fs::copy_file(src / "packaging/helper/com.lodestel.helper.policy", dir_ / "actions/com.lodestel.helper.policy");
    fs::create_directories(dir_ / "rules");
    std::string who;
    for (const auto& u : users) who += (who.empty() ? "" : " || ") + std::string("subject.user == \"") + u + "\"";
    Write(dir_ / "rules/50-test.rules",
          "polkit.addRule(function(action, subject) {\n"
          "  if (action.id == \"com.lodestel.helper.connect\" && (" + who + ")) return polkit.Result.YES;\n"
          "});\n");
    for (const char* d : {"actions", "rules"}) chmod((dir_ / d).c_str(), 0755);
    if (mount((dir_ / "actions").c_str(), "/usr/share/polkit-1/actions", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir_ / "rules").c_str(), "/etc/polkit-1/rules.d", nullptr, MS_BIND, nullptr) != 0) {
      return;
    }
    Write(dir_ / "bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
          "<type>system</type><auth>EXTERNAL</auth>\n"
          "<listen>unix:path=" + (dir_ / "system_bus_socket").string() + "</listen>\n"
          // The system bus's own defaults: method calls only where a service's file allows.
          "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/>"
          "<deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
          "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
          "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
          "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
          "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
          "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>"
          "</policy>\n"
          "<include>/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf</include>\n"
          "<include>/usr/share/dbus-1/system.d/org.freedesktop.login1.conf</include>\n"
          "<include>" + (src / "packaging/helper/com.lodestel.Helper1.conf").string() + "</include>\n"
          "</busconfig>\n");
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    bus_ = std::make_unique<Proc>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                 "--nopidfile", "--print-address=1"},
        std::vector<std::string>{});
    auto addr = bus_->Line(10000);
    if (!addr) return;
    address_ = *addr;
    polkit_ = std::make_unique<Proc>(std::vector<std::string>{"/usr/lib/polkit-1/polkitd", "--no-debug"},
                                     std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    GError* err = nullptr;
    bus_conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (bus_conn_ == nullptr) {
      g_error_free(err);
      return;
    }
    if (!AwaitName("org.freedesktop.PolicyKit1")) return;
    // The store: root's alone, the stand-in core and its manifest.
    fs::create_directories(dir_ / "store");
    chmod((dir_ / "store").c_str(), 0755);
    fs::copy_file(core, dir_ / "store/sing-box");
    chmod((dir_ / "store/sing-box").c_str(), 0755);
    Write(dir_ / "store/bin_hashes.json",
          "{\"sing-box\": \"" + crypto::Sha256Hex(Slurp(dir_ / "store/sing-box")) + "\"}");
    Write(dir_ / "tun.json",
          R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],)"
          R"("outbounds":[{"type":"direct","tag":"direct"},)"
          R"({"type":"vless","tag":"a","server":"198.51.100.10","server_port":443}],"route":{}})");
    Write(dir_ / "two-tuns.json",
          R"({"inbounds":[{"type":"tun","tag":"t1","address":["172.19.0.1/30"]},)"
          R"({"type":"tun","tag":"t2","address":["172.19.0.5/30"]}],"outbounds":[]})");
    ready_ = true;
  }

  ~BusRig() {
    if (bus_conn_ != nullptr) {
      g_dbus_connection_close_sync(bus_conn_, nullptr, nullptr);
      g_object_unref(bus_conn_);
    }
    polkit_.reset();
    bus_.reset();
    umount("/usr/share/polkit-1/actions");
    umount("/etc/polkit-1/rules.d");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  const fs::path& dir() const { return dir_; }
  GDBusConnection* conn() const { return bus_conn_; }

  bool NameHasOwner(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus_conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has != FALSE;
  }

  // Services announce nothing when they are up: ask until the name has an owner (10 s at most).
  bool AwaitName(const char* name) {
    for (int i = 0; i < 200; ++i) {
      if (NameHasOwner(name)) return true;
      usleep(50000);
    }
    return false;
  }

  // Started by hand: the private bus cannot activate it. It exits after `idle_seconds` with
  // nothing to hold.
  std::unique_ptr<Proc> StartHelper(int idle_seconds = 2) {
    auto h = std::make_unique<Proc>(
        std::vector<std::string>{LODESTEL_HELPER, "--store", (dir_ / "store").string(), "--runtime-dir",
                                 (dir_ / "rt").string(), "--idle-seconds", std::to_string(idle_seconds)},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    return AwaitName("com.lodestel.Helper1") ? std::move(h) : nullptr;
  }

  // The app's client, run as `user`.
  std::unique_ptr<Proc> Client(const char* user) {
    const passwd* pw = getpwnam(user);
    const std::string uid = pw != nullptr ? std::to_string(pw->pw_uid) : user;
    const std::string gid = pw != nullptr ? std::to_string(pw->pw_gid) : user;
    return std::make_unique<Proc>(
        std::vector<std::string>{"setpriv", "--reuid=" + uid, "--regid=" + gid, "--init-groups",
                                 LODESTEL_HELPER_CTL, address_},
        std::vector<std::string>{});
  }

  std::map<std::string, std::string> Status() {
    std::map<std::string, std::string> out;
    GVariant* r = g_dbus_connection_call_sync(bus_conn_, "com.lodestel.Helper1", "/com/lodestel/Helper1",
                                              "com.lodestel.Helper1", "Status", nullptr, G_VARIANT_TYPE("(a{sv})"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return out;
    GVariant* dict = g_variant_get_child_value(r, 0);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      gchar* text = g_variant_print(value, FALSE);
      out[key] = text;
      g_free(text);
      g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(r);
    return out;
  }

  // A logind stand-in saying the user's last session ended.
  bool EmitUserRemoved(guint32 uid) {
    GVariant* r = g_dbus_connection_call_sync(bus_conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return g_dbus_connection_emit_signal(bus_conn_, nullptr, "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "UserRemoved",
                                         g_variant_new("(uo)", uid, "/org/freedesktop/login1/user/_65534"),
                                         nullptr) &&
           g_dbus_connection_flush_sync(bus_conn_, nullptr, nullptr);
  }

 private:
  fs::path dir_;
  std::string address_;
  std::unique_ptr<Proc> bus_;
  std::unique_ptr<Proc> polkit_;
  GDBusConnection* bus_conn_ = nullptr;
  bool ready_ = false;
};

}  // namespace lodestel::helper::testing

/*
 * Runs the root helper's object on the system bus and turns its method calls into a running core,
 * a kill switch and an owner. Every call except Status goes first to a caller-uid lookup, then to
 * an asynchronous polkit check, and only then to the owner check and the action. State lives in
 * one Service: the owner's uid and watched bus name, the optional running core with its pidfd and
 * stderr pipe, and whether the switch is on. Each state change ends in ScheduleIdle, which lets
 * the main loop quit once no core, switch or owner name remains.
 */
#include "helper/helper_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "helper/core_launch.h"
#include "helper/core_store.h"
#include "helper/firewall.h"
#include "helper/leftovers.h"
#include "helper/policy.h"

namespace lodestel::helper {
namespace {

// Introspection for the single interface; OnBusAcquired registers interfaces[0], so this must stay
// the first and only interface.
constexpr const char* kIntrospection =
    "<node>"
    " <interface name='com.lodestel.Helper1'>"
    "  <method name='Connect'>"
    "   <arg type='h' name='config' direction='in'/>"
    "   <arg type='a{sv}' name='options' direction='in'/>"
    "   <arg type='u' name='core_pid' direction='out'/>"
    "  </method>"
    "  <method name='Stop'/>"
    "  <method name='Disconnect'/>"
    "  <method name='SetKillSwitch'><arg type='b' name='on' direction='in'/></method>"
    "  <method name='Reset'/>"
    "  <method name='Status'><arg type='a{sv}' name='status' direction='out'/></method>"
    "  <signal name='CoreExited'><arg type='u' name='pid'/><arg type='i' name='code'/>"
    "   <arg type='i' name='signal'/></signal>"
    "  <signal name='CoreOutput'><arg type='s' name='line'/></signal>"
    " </interface>"
    "</node>";

constexpr const char* kErrDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kErrFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kErrInvalid = "org.freedesktop.DBus.Error.InvalidArgs";
// Longest core output line sent as one CoreOutput signal before it is cut.
constexpr std::size_t kMaxOutputLine = 4096;
// How long StopCore waits after SIGTERM before it sends SIGKILL.
constexpr int kStopGraceMs = 3000;

void Log(const std::string& line) { std::fprintf(stderr, "lodestel-helper: %s\n", line.c_str()); }

// One running core: pidfd becomes readable when it exits, err_fd is the read end of its stderr
// pipe, and each watch id is 0 once its source is gone.
struct Core {
  pid_t pid = -1;
  int pidfd = -1;
  guint exit_watch = 0;
  int err_fd = -1;
  guint err_watch = 0;
  // Bytes after the last newline, kept across reads until a newline or kMaxOutputLine ends them.
  std::string partial;  // an output line not yet ended
};

class Service {
 public:
  explicit Service(const ServiceOptions& o) : opts_(o) {}

  int Run();

 private:
  // Bus plumbing.
  static void OnBusAcquired(GDBusConnection* c, const gchar*, gpointer self);
  static void OnNameLost(GDBusConnection*, const gchar*, gpointer self);
  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                       gpointer self);
  static void OnOwnerVanished(GDBusConnection*, const gchar*, gpointer self);
  static void OnUserRemoved(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* params, gpointer self);
  static gboolean OnCoreExit(gint fd, GIOCondition, gpointer self);
  static gboolean OnCoreOutput(gint fd, GIOCondition, gpointer self);
  static gboolean OnIdle(gpointer self);
  static gboolean OnSignal(gpointer self);

  void Dispatch(const std::string& sender, const std::string& method, GVariant* params,
                GDBusMethodInvocation* inv);
  std::optional<uid_t> CallerUid(const std::string& sender);
  // Asks polkit whether `sender` may steer the tunnel; completes `inv` with an error if not.
  void Authorize(const std::string& sender, GDBusMethodInvocation* inv, GVariant* params,
                 const std::string& method);
  void Authorized(const std::string& sender, uid_t uid, const std::string& method,
                  GVariant* params, GDBusMethodInvocation* inv);

  void DoConnect(const std::string& sender, uid_t uid, GVariant* params, GDBusMethodInvocation* inv);
  void DoDisconnect(GDBusMethodInvocation* inv);
  void DoSetKillSwitch(bool on, GDBusMethodInvocation* inv);
  void DoReset(GDBusMethodInvocation* inv);
  GVariant* StatusVariant();

  // The caller owns the tunnel (or nobody does and it may take it). Completes `inv` if not.
  bool OwnerCheck(const std::string& sender, uid_t uid, GDBusMethodInvocation* inv);
  void SetOwner(const std::string& sender, uid_t uid);
  void DropOwnerName();
  void ClearOwner();

  void StopCore();
  void ReapCore(bool report);
  void CleanUp(const char* why);  // leftovers of a core, and the firewall when the switch is off
  void TearDown(const char* why);  // everything: core, firewall, rules, owner
  void Emit(const char* signal, GVariant* args, bool to_owner_only);
  void ScheduleIdle();

  ServiceOptions opts_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint user_removed_sub_ = 0;
  guint idle_source_ = 0;
  int exit_status_ = 0;

  // Owner's uid, kept even after the owner's connection is gone while the kill switch is on, so
  // only that user can lift it.
  std::optional<uid_t> owner_uid_;
  // Bus name being watched; empty when no connection of the owner is watched.
  std::string owner_name_;
  guint owner_watch_ = 0;
  std::optional<Core> core_;
  bool kill_switch_ = false;
  // Servers and LAN choice from the last Connect; SetKillSwitch reuses them, and before any
  // Connect they hold no servers and allow_lan true.
  KillSwitchRules rules_;
};

std::string Describe(const Error& e) { return e.message(); }

void ReturnError(GDBusMethodInvocation* inv, const char* name, const std::string& message) {
  g_dbus_method_invocation_return_dbus_error(inv, name, message.c_str());
}

// The configuration's bytes from a memory file nobody can change any more.
Result<std::string> ReadSealedConfig(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  const int need = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
  if (seals < 0 || (seals & need) != need) {
    return Fail("configuration refused: not a sealed memory file");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(std::string("configuration: ") + std::strerror(errno));
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxConfigBytes) {
    return Fail("configuration refused: larger than 4 MiB");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    // pread reads at explicit offsets, so the descriptor's current position, which the sender may
    // have moved, does not matter.
    const ssize_t n = pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A zero read before the stat size is reached is treated as a failure, not as a short file.
    if (n <= 0) return Fail(std::string("configuration: read: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// The checked document as the core's standard input: a sealed memory file at offset 0.
Result<int> ConfigInput(const std::string& text) {
  // The document the core reads is a new file that only the helper has written, never the caller's
  // descriptor.
  const int fd = memfd_create("core-config", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(std::string("memfd: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      close(fd);
      return Fail(std::string("memfd write: ") + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // F_SEAL_SEAL is added as well, so no later holder can change the seals.
  fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  // The writes left the offset at the end; the core reads standard input from the current
  // position, so without this it would see an empty document.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

int Service::Run() {
  // What a helper that died (or a machine that lost power) left must not keep the network shut.
  if (auto st = RemoveKillSwitch(); !st) Log(Describe(st.error()));
  // The same clean-up runs again before each launch and after each core ends; here it covers a
  // core that outlived an earlier helper.
  if (auto r = RemoveCoreLeftovers(); !r) Log(Describe(r.error()));
  std::error_code ec;
  std::filesystem::create_directories(opts_.runtime_dir / "nobin", ec);
  // 0755 lets the core, which runs as the unprivileged user, reach the nobin directory used as its
  // empty search path.
  chmod(opts_.runtime_dir.c_str(), 0755);
  chmod((opts_.runtime_dir / "nobin").c_str(), 0755);

  GError* err = nullptr;
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  if (node_ == nullptr) {
    Log(err->message);
    g_error_free(err);
    return 1;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Both signals only quit the loop; the clean-up happens after g_main_loop_run returns.
  g_unix_signal_add(SIGTERM, &Service::OnSignal, this);
  g_unix_signal_add(SIGINT, &Service::OnSignal, this);
  // DO_NOT_QUEUE: if another process holds the name, OnNameLost runs and the helper exits with
  // status 1 instead of waiting.
  const guint own = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   &Service::OnBusAcquired, nullptr, &Service::OnNameLost, this,
                                   nullptr);
  g_main_loop_run(loop_);
  // Stops the core and lifts the firewall before the bus objects go away; the core is reaped
  // without a CoreExited signal.
  TearDown("helper exit");
  if (user_removed_sub_ != 0 && conn_ != nullptr) {
    g_dbus_connection_signal_unsubscribe(conn_, user_removed_sub_);
  }
  if (registration_ != 0 && conn_ != nullptr) {
    g_dbus_connection_unregister_object(conn_, registration_);
  }
  g_bus_unown_name(own);
  if (conn_ != nullptr) {
    // Sends queued replies and signals before the connection is released.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_main_loop_unref(loop_);
  g_dbus_node_info_unref(node_);
  return exit_status_;
}

void Service::OnBusAcquired(GDBusConnection* c, const gchar*, gpointer p) {
  auto* self = static_cast<Service*>(p);
  self->conn_ = G_DBUS_CONNECTION(g_object_ref(c));
  // Only method calls are handled; there are no properties to get or set.
  static const GDBusInterfaceVTable vtable = {&Service::OnMethod, nullptr, nullptr, {}};
  GError* err = nullptr;
  self->registration_ = g_dbus_connection_register_object(
      c, kObjectPath, self->node_->interfaces[0], &vtable, self, nullptr, &err);
  if (self->registration_ == 0) {
    Log(err->message);
    g_error_free(err);
    self->exit_status_ = 1;
    g_main_loop_quit(self->loop_);
    return;
  }
  // login1 reports a user's last session ending with UserRemoved; OnUserRemoved uses it to end an
  // owner's tunnel and switch.
  self->user_removed_sub_ = g_dbus_connection_signal_subscribe(
      c, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "UserRemoved",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Service::OnUserRemoved, self,
      nullptr);
  // Starts the idle countdown at once, so a helper started on demand with no call pending still
  // exits.
  self->ScheduleIdle();
}

void Service::OnNameLost(GDBusConnection*, const gchar*, gpointer p) {
  auto* self = static_cast<Service*>(p);
  Log(std::string("cannot own ") + kBusName + " on the system bus");
  self->exit_status_ = 1;
  g_main_loop_quit(self->loop_);
}

gboolean Service::OnSignal(gpointer p) {
  g_main_loop_quit(static_cast<Service*>(p)->loop_);
  // The source is kept so that a second signal also reaches the loop.
  return G_SOURCE_CONTINUE;
}

gboolean Service::OnIdle(gpointer p) {
  auto* self = static_cast<Service*>(p);
  // Returning G_SOURCE_REMOVE destroys this source, so its id is cleared first; otherwise
  // ScheduleIdle would remove it a second time.
  self->idle_source_ = 0;
  if (!self->core_ && !self->kill_switch_ && self->owner_name_.empty()) {
    g_main_loop_quit(self->loop_);
  }
  return G_SOURCE_REMOVE;
}

// Each call restarts the countdown: with idle_seconds 30, a Disconnect at time t makes the helper
// quit at t+30 unless a later call puts a core, switch or owner name in place.
void Service::ScheduleIdle() {
  if (idle_source_ != 0) g_source_remove(idle_source_);
  idle_source_ = 0;
  if (core_ || kill_switch_ || !owner_name_.empty()) return;
  idle_source_ = g_timeout_add_seconds(static_cast<guint>(opts_.idle_seconds), &Service::OnIdle, this);
}

void Service::OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                       gpointer p) {
  static_cast<Service*>(p)->Dispatch(sender != nullptr ? sender : "", method, params, inv);
}

// Blocking bus call with a 5 s timeout; the main loop waits while the bus answers.
std::optional<uid_t> Service::CallerUid(const std::string& sender) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) {
    Log(std::string("caller's uid: ") + err->message);
    g_error_free(err);
    return std::nullopt;
  }
  guint32 uid = 0;
  g_variant_get(r, "(u)", &uid);
  g_variant_unref(r);
  return static_cast<uid_t>(uid);
}

void Service::Dispatch(const std::string& sender, const std::string& method, GVariant* params,
                       GDBusMethodInvocation* inv) {
  // Status is answered for any caller with no polkit check; every other method goes through
  // Authorize.
  if (method == "Status") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{sv})", StatusVariant()));
    return;
  }
  Authorize(sender, inv, params, method);
}

// Carries one call across the asynchronous polkit request; params and inv each hold an extra
// reference, released in the callback.
struct PendingAuth {
  Service* self;
  std::string sender;
  uid_t uid;
  std::string method;
  GVariant* params;
  GDBusMethodInvocation* inv;
};

void Service::Authorize(const std::string& sender, GDBusMethodInvocation* inv, GVariant* params,
                        const std::string& method) {
  const auto uid = CallerUid(sender);
  if (!uid) {
    ReturnError(inv, kErrDenied, "cannot tell who is calling");
    return;
  }
  // The subject is the caller's bus name: polkit resolves it to the process and its session
  // itself, so no pid can be reused in between.
  GVariantBuilder subject_details;
  g_variant_builder_init(&subject_details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject_details, "{sv}", "name", g_variant_new_string(sender.c_str()));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  // The references keep the arguments and invocation alive after Dispatch returns and GDBus lets
  // go of its own.
  auto* pending = new PendingAuth{this, sender, *uid, method, g_variant_ref(params),
                                  G_DBUS_METHOD_INVOCATION(g_object_ref(inv))};
  // The G_MAXINT timeout lets the call wait for as long as the user's authentication agent takes
  // to answer.
  g_dbus_connection_call(
      conn_, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject_details, kConnectAction,
                    &details, 1u /* allow the user's agent to ask */, ""),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        // The unique_ptr frees the PendingAuth on every path out of the callback.
        std::unique_ptr<PendingAuth> p(static_cast<PendingAuth*>(data));
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        bool allowed = false;
        std::string why = "not authorised";
        if (r == nullptr) {
          why = std::string("authorisation unavailable: ") + err->message;
          g_error_free(err);
        } else {
          gboolean is_authorized = FALSE;
          gboolean is_challenge = FALSE;
          g_variant_get(r, "((bba{ss}))", &is_authorized, &is_challenge, nullptr);
          // Only is_authorized counts; a challenge that was not resolved leaves the call denied.
          allowed = is_authorized != FALSE;
          g_variant_unref(r);
        }
        if (allowed) {
          p->self->Authorized(p->sender, p->uid, p->method, p->params, p->inv);
        } else {
          ReturnError(p->inv, kErrDenied, why);
        }
        g_variant_unref(p->params);
        g_object_unref(p->inv);
      },
      pending);
}

void Service::Authorized(const std::string& sender, uid_t uid, const std::string& method,
                         GVariant* params, GDBusMethodInvocation* inv) {
  if (method == "Reset") {
    // Any authorised user may give the machine its network back.
    DoReset(inv);
    return;
  }
  // The owner check comes after polkit, so every non-Reset method needs both the action's
  // authorisation and a matching uid.
  if (!OwnerCheck(sender, uid, inv)) return;
  if (method == "Connect") {
    DoConnect(sender, uid, params, inv);
  } else if (method == "Stop") {
    // The core stops; the kill switch, if on, stays and so does the ownership.
    StopCore();
    CleanUp("stop");
    // owner_name_ is still set after a Stop while the owner's connection lives, so ownership is
    // usually kept; it is dropped only when neither a switch nor a watched name is left.
    if (!kill_switch_ && owner_name_.empty()) owner_uid_.reset();
    ScheduleIdle();
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (method == "Disconnect") {
    DoDisconnect(inv);
  } else if (method == "SetKillSwitch") {
    gboolean on = FALSE;
    g_variant_get(params, "(b)", &on);
    DoSetKillSwitch(on != FALSE, inv);
  } else {
    ReturnError(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// The comparison is by uid only: any connection of the owning user passes, and Connect then moves
// the watch to that connection.
bool Service::OwnerCheck(const std::string& sender, uid_t uid, GDBusMethodInvocation* inv) {
  if (owner_uid_ && *owner_uid_ != uid) {
    ReturnError(inv, kErrDenied, "the tunnel belongs to another user");
    return false;
  }
  return true;
}

void Service::SetOwner(const std::string& sender, uid_t uid) {
  owner_uid_ = uid;
  // Same connection again: only the uid is refreshed and the existing watch is kept.
  if (owner_name_ == sender) return;
  DropOwnerName();
  owner_name_ = sender;
  // The vanished callback is what stops the core when the owning app disconnects.
  owner_watch_ = g_bus_watch_name_on_connection(conn_, sender.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                nullptr, &Service::OnOwnerVanished, this, nullptr);
}

void Service::DropOwnerName() {
  if (owner_watch_ != 0) g_bus_unwatch_name(owner_watch_);
  owner_watch_ = 0;
  owner_name_.clear();
}

void Service::ClearOwner() {
  DropOwnerName();
  owner_uid_.reset();
}

void Service::OnOwnerVanished(GDBusConnection*, const gchar*, gpointer p) {
  auto* self = static_cast<Service*>(p);
  // The app is gone: nobody supervises the core any more. A kill switch stays, as the system
  // proxy stays on a dead listener in proxy mode, until the owner's session ends.
  self->StopCore();
  self->CleanUp("app gone");
  self->DropOwnerName();
  // With the switch on, the uid stays so that only the same user can later turn it off or connect.
  if (!self->kill_switch_) self->owner_uid_.reset();
  self->ScheduleIdle();
}

void Service::OnUserRemoved(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* params, gpointer p) {
  auto* self = static_cast<Service*>(p);
  guint32 uid = 0;
  // UserRemoved carries the uid and the user's object path; only the uid is read.
  g_variant_get(params, "(uo)", &uid, nullptr);
  if (self->owner_uid_ && *self->owner_uid_ == uid) {
    // Only the owner's logout matters; other users' logouts change nothing.
    self->TearDown("the owner's last session ended");
    self->ScheduleIdle();
  }
}

void Service::DoConnect(const std::string& sender, uid_t uid, GVariant* params,
                        GDBusMethodInvocation* inv) {
  gint32 handle = -1;
  GVariant* options = nullptr;
  g_variant_get(params, "(h@a{sv})", &handle, &options);
  gboolean kill_switch = FALSE;
  gboolean allow_lan = TRUE;
  // A missing option keeps its default: kill switch off, LAN allowed.
  g_variant_lookup(options, "kill_switch", "b", &kill_switch);
  g_variant_lookup(options, "allow_lan", "b", &allow_lan);
  g_variant_unref(options);

  GDBusMessage* msg = g_dbus_method_invocation_get_message(inv);
  GUnixFDList* fds = g_dbus_message_get_unix_fd_list(msg);
  // The handle is an index into the message's file descriptor list and must be in range.
  if (fds == nullptr || handle < 0 || handle >= g_unix_fd_list_get_length(fds)) {
    ReturnError(inv, kErrInvalid, "no configuration file passed");
    return;
  }
  // The returned descriptor is a duplicate owned here, so it is closed whether or not reading
  // succeeds.
  const int cfg_fd = g_unix_fd_list_get(fds, handle, nullptr);
  auto text = ReadSealedConfig(cfg_fd);
  if (cfg_fd >= 0) close(cfg_fd);
  if (!text) return ReturnError(inv, kErrInvalid, Describe(text.error()));
  auto checked = CheckCoreConfig(*text);
  if (!checked) return ReturnError(inv, kErrInvalid, Describe(checked.error()));
  auto user = LookUpUser(uid);
  if (!user) return ReturnError(inv, kErrDenied, Describe(user.error()));
  std::optional<TrustedCore> core;
  std::string trust_errors;
  // Stores are tried in order and the first one that yields a trusted core wins; each failure adds
  // its message, joined with "; ", for when none does.
  for (const auto& store : opts_.stores) {
    auto c = OpenTrustedCore(store);
    if (c) {
      core = std::move(*c);
      break;
    }
    if (!trust_errors.empty()) trust_errors += "; ";
    trust_errors += c.error().message();
  }
  // Every check so far has run before anything is stopped, so a Connect that fails up to here
  // leaves a running core and its switch untouched.
  if (!core) return ReturnError(inv, kErrFailed, trust_errors.empty() ? "no core store" : trust_errors);

  // A second Connect replaces the running core.
  StopCore();
  SetOwner(sender, uid);
  rules_ = KillSwitchRules{checked->servers, allow_lan != FALSE};
  // The switch is in place before the core starts, so nothing slips out while it comes up.
  if (kill_switch) {
    if (auto st = ApplyKillSwitch(rules_); !st) return ReturnError(inv, kErrFailed, Describe(st.error()));
    kill_switch_ = true;
  } else if (kill_switch_) {
    if (auto st = RemoveKillSwitch(); !st) return ReturnError(inv, kErrFailed, Describe(st.error()));
    kill_switch_ = false;
  }
  // Clears rules and routes the stopped core left before the new one sets its own.
  if (auto r = RemoveCoreLeftovers(); !r) Log(Describe(r.error()));

  auto input = ConfigInput(checked->text);
  if (!input) return ReturnError(inv, kErrFailed, Describe(input.error()));
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(*input);
    return ReturnError(inv, kErrFailed, std::string("pipe: ") + std::strerror(errno));
  }
  LaunchPlan plan;
  plan.exe_fd = core->fd();
  // The arguments tell the core to read its configuration from standard input, which is the sealed
  // file.
  plan.args = {"sing-box", "run", "-c", "stdin"};
  plan.stdin_fd = *input;
  plan.stderr_fd = out_pipe[1];
  plan.user = *user;
  plan.empty_path_dir = (opts_.runtime_dir / "nobin").string();
  auto launched = LaunchCore(plan);
  // The helper's copies of the input and the pipe's write end are closed, so the read end sees end
  // of file once the core is gone.
  close(*input);
  close(out_pipe[1]);
  if (!launched) {
    close(out_pipe[0]);
    // The old core was already stopped, so the idle countdown may have to start again.
    ScheduleIdle();
    return ReturnError(inv, kErrFailed, Describe(launched.error()));
  }
  Core c;
  c.pid = launched->pid;
  c.pidfd = launched->pidfd;
  c.err_fd = out_pipe[0];
  core_ = std::move(c);
  // The pidfd becomes readable when the process exits, which drives OnCoreExit.
  core_->exit_watch = g_unix_fd_add(core_->pidfd, G_IO_IN, &Service::OnCoreExit, this);
  core_->err_watch = g_unix_fd_add(core_->err_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   &Service::OnCoreOutput, this);
  // The log holds only the first 12 characters of the core's hash, with the uid and pid.
  Log("core " + core->sha256().substr(0, 12) + " started as uid " + std::to_string(uid) +
      " (pid " + std::to_string(core_->pid) + (kill_switch_ ? ", kill switch on)" : ")"));
  ScheduleIdle();
  g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(core_->pid)));
}

void Service::DoDisconnect(GDBusMethodInvocation* inv) {
  TearDown("disconnect");
  ScheduleIdle();
  g_dbus_method_invocation_return_value(inv, nullptr);
}

void Service::DoSetKillSwitch(bool on, GDBusMethodInvocation* inv) {
  if (on) {
    // Uses the servers and LAN choice of the last Connect.
    if (auto st = ApplyKillSwitch(rules_); !st) return ReturnError(inv, kErrFailed, Describe(st.error()));
    kill_switch_ = true;
  } else {
    if (auto st = RemoveKillSwitch(); !st) return ReturnError(inv, kErrFailed, Describe(st.error()));
    kill_switch_ = false;
    // With the switch off a dead core leaves nothing behind.
    if (!core_) {
      CleanUp("kill switch off");
      if (owner_name_.empty()) owner_uid_.reset();
    }
  }
  ScheduleIdle();
  g_dbus_method_invocation_return_value(inv, nullptr);
}

void Service::DoReset(GDBusMethodInvocation* inv) {
  TearDown("reset");
  ScheduleIdle();
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* Service::StatusVariant() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "core_running", g_variant_new_boolean(core_.has_value()));
  // core_pid is 0 when no core runs; owner_uid appears only while someone owns the tunnel.
  g_variant_builder_add(&b, "{sv}", "core_pid", g_variant_new_int32(core_ ? core_->pid : 0));
  g_variant_builder_add(&b, "{sv}", "kill_switch", g_variant_new_boolean(kill_switch_));
  g_variant_builder_add(&b, "{sv}", "owned", g_variant_new_boolean(owner_uid_.has_value()));
  if (owner_uid_) g_variant_builder_add(&b, "{sv}", "owner_uid", g_variant_new_uint32(*owner_uid_));
  return g_variant_builder_end(&b);
}

void Service::Emit(const char* signal, GVariant* args, bool to_owner_only) {
  if (conn_ == nullptr) {
    // The variant may be floating; sinking and dropping it frees it when no signal is sent.
    g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  // A null destination broadcasts the signal; CoreOutput is only ever unicast to the owner's name.
  const char* dest = to_owner_only ? (owner_name_.empty() ? nullptr : owner_name_.c_str()) : nullptr;
  if (to_owner_only && dest == nullptr) {
    g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(conn_, dest, kObjectPath, kInterface, signal, args, nullptr);
}

gboolean Service::OnCoreOutput(gint fd, GIOCondition, gpointer p) {
  auto* self = static_cast<Service*>(p);
  // A watch left over from a core that has since been replaced or reaped is removed at once.
  if (!self->core_ || self->core_->err_fd != fd) return G_SOURCE_REMOVE;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
  // End of file or a read error ends the stream: the pipe is closed and the source removed, and
  // err_watch is zeroed so ReapCore does not remove it again.
  if (n <= 0) {
    self->core_->err_watch = 0;
    close(fd);
    self->core_->err_fd = -1;
    return G_SOURCE_REMOVE;
  }
  std::string& part = self->core_->partial;
  for (ssize_t i = 0; i < n; ++i) {
    // A line is cut at kMaxOutputLine: a 5000-byte line with no newline is sent as 4096 bytes, and
    // the remaining 904 wait for a newline.
    if (buf[i] == '\n' || part.size() >= kMaxOutputLine) {
      // The core's output names destinations: it goes to the owner only, never to the journal.
      if (g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) {
        self->Emit("CoreOutput", g_variant_new("(s)", part.c_str()), true);
      }
      part.clear();
      // The newline itself is not kept; a byte that hit the length limit starts the next line.
      if (buf[i] == '\n') continue;
    }
    part.push_back(buf[i]);
  }
  return G_SOURCE_CONTINUE;
}

gboolean Service::OnCoreExit(gint, GIOCondition, gpointer p) {
  auto* self = static_cast<Service*>(p);
  // Cleared before ReapCore, because this source removes itself by returning G_SOURCE_REMOVE.
  if (self->core_) self->core_->exit_watch = 0;
  self->ReapCore(true);
  self->CleanUp("core ended");
  if (self->owner_name_.empty() && !self->kill_switch_) self->owner_uid_.reset();
  self->ScheduleIdle();
  return G_SOURCE_REMOVE;
}

void Service::ReapCore(bool report) {
  if (!core_) return;
  siginfo_t info{};
  int code = -1;
  int sig = 0;
  // waitid on the pidfd collects the exit status of exactly this child; if it fails, code stays -1
  // and sig 0.
  if (syscall(SYS_waitid, P_PIDFD, core_->pidfd, &info, WEXITED, nullptr) == 0) {
    if (info.si_code == CLD_EXITED) {
      code = info.si_status;
    } else {
      // Any end other than a normal exit reports a signal: a core killed with SIGKILL gives code
      // -1 and signal 9.
      sig = info.si_status;
    }
  }
  if (core_->exit_watch != 0) g_source_remove(core_->exit_watch);
  if (core_->err_watch != 0) g_source_remove(core_->err_watch);
  if (core_->err_fd >= 0) close(core_->err_fd);
  close(core_->pidfd);
  const auto pid = static_cast<guint32>(core_->pid);
  Log("core pid " + std::to_string(pid) + " ended (" +
      (sig != 0 ? "signal " + std::to_string(sig) : "status " + std::to_string(code)) + ")");
  // core_ is reset before CoreExited goes out, so Status already shows no core when listeners
  // react.
  core_.reset();
  if (report) Emit("CoreExited", g_variant_new("(uii)", pid, code, sig), false);
}

void Service::StopCore() {
  if (!core_) return;
  // The signal goes through the pidfd, so it cannot reach another process that reused the pid.
  syscall(SYS_pidfd_send_signal, core_->pidfd, SIGTERM, nullptr, 0);
  pollfd pfd{core_->pidfd, POLLIN, 0};
  int r;
  do {
    // Blocks the main loop for up to kStopGraceMs while the core shuts down.
    r = poll(&pfd, 1, kStopGraceMs);
  } while (r < 0 && errno == EINTR);
  // A return of 0 means the grace period passed with the core still running.
  if (r == 0) syscall(SYS_pidfd_send_signal, core_->pidfd, SIGKILL, nullptr, 0);
  ReapCore(false);
}

void Service::CleanUp(const char* why) {
  if (auto r = RemoveCoreLeftovers(); !r) {
    Log(std::string(why) + ": " + Describe(r.error()));
  } else if (r->rules + r->routes > 0) {
    Log(std::string(why) + ": removed " + std::to_string(r->rules) + " rules and " +
        std::to_string(r->routes) + " routes the core left");
  }
}

void Service::TearDown(const char* why) {
  // The core stops first so it cannot add rules back during clean-up; the switch is marked off
  // even if its removal failed.
  StopCore();
  CleanUp(why);
  if (auto st = RemoveKillSwitch(); !st) Log(Describe(st.error()));
  kill_switch_ = false;
  ClearOwner();
}

}  // namespace

int RunHelperService(const ServiceOptions& options) {
  Service s(options);
  return s.Run();
}

}  // namespace lodestel::helper

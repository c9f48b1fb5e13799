// Network watching on Linux: one thread with its own GLib main context serves the system bus
// (logind's sleep signal, NetworkManager's state, primary connection and connectivity) and an
// rtnetlink socket (links and default routes). Nothing wakes the thread while nothing changes.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/network_watch.h"

namespace lodestel::platform {

namespace {

// These names, paths and interfaces serve both as signal-subscription filters and as targets of
// the synchronous calls.
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindIface = "org.freedesktop.login1.Manager";
constexpr const char* kNmName = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmIface = "org.freedesktop.NetworkManager";
// Bounds each synchronous bus call made while connecting, so an unresponsive service delays Start
// by at most about this long per call.
constexpr int kBusCallTimeoutMs = 2000;
// NMState: 50 and up is some connection; 70 is the internet.
constexpr guint32 kNmStateConnectedLocal = 50;
// NmState compares against both thresholds. For example, 70 to 60 emits nothing, 60 to 40 emits
// kUplinkGone, and 40 to 70 emits kUplinkChanged.
constexpr guint32 kNmStateConnectedGlobal = 70;
// NMConnectivityState.
constexpr guint32 kNmConnectivityPortal = 2;
// Portal raises kPortal; Full right after Portal raises "portal passed"; other values are only
// recorded.
constexpr guint32 kNmConnectivityFull = 4;
// What NetworkManager checks by default; a portal answers it with a redirect to its page.
constexpr const char* kDefaultPortalProbe = "http://nmcheck.gnome.org/check_network_status.txt";

// The usable default routes of the main table, one line each ("v4 via 192.168.50.1 dev cli0"),
// sorted; empty when there is none (or the dump failed, which counts as none being known).
std::set<std::string> DumpDefaultRoutes() {
  // The dump uses its own socket, not the subscribed nl_fd_, so its replies are read here
  // synchronously and never reach OnNetlink.
  std::set<std::string> out;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  // AF_UNSPEC asks for IPv4 and IPv6 routes in one dump.
  req.rt.rtm_family = AF_UNSPEC;
  // A recv that times out fails with EAGAIN, which ends the loop below with whatever routes were
  // collected so far.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
    ::close(fd);
    return out;
  }
  // A dump may span several datagrams; reading continues until NLMSG_DONE or NLMSG_ERROR.
  std::vector<char> buf(32 * 1024);
  bool done = false;
  while (!done) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Only EINTR is retried; end of stream or any other error ends the dump.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
      // A route over a link without carrier stays in the table but carries nothing.
      if ((rt->rtm_flags & RTNH_F_LINKDOWN) != 0) continue;
      // rtm_table holds only 8 bits, so an RTA_TABLE attribute, when present, overrides it.
      unsigned table = rt->rtm_table;
      int oif = 0;
      char gw[INET6_ADDRSTRLEN] = "";
      int alen = static_cast<int>(RTM_PAYLOAD(nh));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_TABLE) table = *static_cast<unsigned*>(RTA_DATA(a));
        if (a->rta_type == RTA_OIF) oif = *static_cast<int*>(RTA_DATA(a));
        // An on-link default route has no RTA_GATEWAY, so gw stays empty and is printed as "-".
        if (a->rta_type == RTA_GATEWAY) ::inet_ntop(rt->rtm_family, RTA_DATA(a), gw, sizeof gw);
      }
      // Only the main table: the core's own routes (a tunnel's policy table) are not uplinks.
      if (table != RT_TABLE_MAIN) continue;
      char name[IF_NAMESIZE] = "";
      // An index that no longer resolves is printed as "#<index>". For example, a gatewayless IPv6
      // route on unresolved index 3 becomes "v6 via - dev #3".
      if (oif == 0 || ::if_indextoname(static_cast<unsigned>(oif), name) == nullptr) {
        std::snprintf(name, sizeof name, "#%d", oif);
      }
      // The set sorts and deduplicates lines, so OnSettled's equality test ignores the order in
      // which the kernel reported routes.
      out.insert(StrFormat("%s via %s dev %s", rt->rtm_family == AF_INET6 ? "v6" : "v4",
                           gw[0] ? gw : "-", name));
    }
  }
  ::close(fd);
  return out;
}

// Joins the lines with "; " in set order; an empty set gives "".
std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : "; ") + x;
  return out;
}

// All GLib sources and bus callbacks are attached to ctx_, so they run only on the thread started
// by Start.
class LinuxNetworkWatcher final : public NetworkWatcher {
 public:
  LinuxNetworkWatcher(NetworkEventHandler handler, NetworkWatchOptions options)
      : handler_(std::move(handler)), options_(options), ctx_(g_main_context_new()) {}

  // stop_ is set before the wakeup, so the blocking iteration in Run returns and the loop exits;
  // the join precedes the unref because Run's Cleanup still iterates ctx_.
  ~LinuxNetworkWatcher() override {
    stop_.store(true);
    g_main_context_wakeup(ctx_);
    if (thread_.joinable()) thread_.join();
    g_main_context_unref(ctx_);
  }

  // Blocks until Run has opened its sources. Run touches `ready` only up to set_value, so the
  // promise on this stack outlives its use.
  Status Start() {
    std::promise<Status> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(ready); });
    Status st = started.get();
    return st;
  }

  // The promise's set_value and the future's get order the write of sources_ before this read.
  std::string Sources() const override { return sources_; }

 private:
  void Run(std::promise<Status>& ready) {
    // Making ctx_ thread-default before subscribing makes GDBus dispatch signal callbacks on this
    // context.
    g_main_context_push_thread_default(ctx_);
    std::vector<std::string> watched, missing;
    if (options_.kernel_routes) {
      if (OpenNetlink()) {
        watched.emplace_back("rtnetlink");
      } else {
        missing.push_back(StrFormat("rtnetlink (%s)", std::strerror(errno)));
      }
    }
    if (options_.system_bus) ConnectBus(watched, missing);
    // For example, with only kernel_routes requested and socket creation denied, this yields
    // "nothing; not watched: rtnetlink (Operation not permitted)", and Start fails.
    sources_ = watched.empty() ? "nothing" : "";
    for (const auto& w : watched) sources_ += (sources_.empty() ? "" : ", ") + w;
    for (const auto& m : missing) sources_ += "; not watched: " + m;
    if (watched.empty()) {
      ready.set_value(Fail("netwatch: nothing to watch: " + sources_));
      Cleanup();
      g_main_context_pop_thread_default(ctx_);
      return;
    }
    ready.set_value(Ok());
    while (!stop_.load()) g_main_context_iteration(ctx_, TRUE);
    Cleanup();
    g_main_context_pop_thread_default(ctx_);
  }

  // The timers and the netlink source are destroyed before nl_fd_ is closed, so no source polls a
  // closed descriptor.
  void Cleanup() {
    if (settle_ != nullptr) {
      g_source_destroy(settle_);
      g_source_unref(settle_);
      settle_ = nullptr;
    }
    if (nl_source_ != nullptr) {
      g_source_destroy(nl_source_);
      g_source_unref(nl_source_);
      nl_source_ = nullptr;
    }
    if (nl_fd_ >= 0) ::close(nl_fd_);
    nl_fd_ = -1;
    if (bus_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
      subscriptions_.clear();
      // Closing the private connection also drops the subscriptions' last dispatch, which the
      // drain loop below then runs.
      g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
      bus_.reset();
    }
    // Unsubscribed callbacks may still have their last references queued on this context.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }

  // ---- rtnetlink ----

  bool OpenNetlink() {
    // Non-blocking, so OnNetlink can drain every queued datagram and stop at EAGAIN.
    nl_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (nl_fd_ < 0) return false;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(nl_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // errno is saved across close so that Run can format the bind error into sources_.
      const int e = errno;
      ::close(nl_fd_);
      nl_fd_ = -1;
      errno = e;
      return false;
    }
    // The baseline is read after bind, so any change from here on also produces a notification and
    // is not missed.
    routes_ = DumpDefaultRoutes();
    nl_source_ = g_unix_fd_source_new(nl_fd_, G_IO_IN);
    // The unary plus turns the captureless lambda into a plain function pointer; G_SOURCE_CONTINUE
    // keeps the source attached.
    GUnixFDSourceFunc on_readable = +[](gint, GIOCondition, gpointer self) -> gboolean {
      static_cast<LinuxNetworkWatcher*>(self)->OnNetlink();
      return G_SOURCE_CONTINUE;
    };
    g_source_set_callback(nl_source_, G_SOURCE_FUNC(on_readable), this, nullptr);
    g_source_attach(nl_source_, ctx_);
    return true;
  }

  void OnNetlink() {
    alignas(nlmsghdr) char buf[16 * 1024];
    bool relevant = false;
    for (;;) {
      ssize_t n = ::recv(nl_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS means the socket queue overflowed and notifications were dropped. Reading
      // continues, and the overflow alone forces a re-dump.
      if (n < 0 && errno == ENOBUFS) {
        relevant = true;  // messages were lost: read the table again
        continue;
      }
      if (n <= 0) break;
      int len = static_cast<int>(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len);
           nh = NLMSG_NEXT(nh, len)) {
        // Link changes always count, because a link losing carrier makes its routes
        // RTNH_F_LINKDOWN, which DumpDefaultRoutes skips.
        if (nh->nlmsg_type == RTM_NEWLINK || nh->nlmsg_type == RTM_DELLINK) {
          relevant = true;
        } else if (nh->nlmsg_type == RTM_NEWROUTE || nh->nlmsg_type == RTM_DELROUTE) {
          auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
          if (rt->rtm_dst_len == 0) relevant = true;
        }
      }
    }
    // While a timer is armed, further changes join its burst instead of re-arming it.
    if (!relevant || settle_ != nullptr) return;
    // A one-shot timer, armed only by a change: the burst settles before the table is read.
    settle_ = g_timeout_source_new(static_cast<guint>(options_.settle.count()));
    g_source_set_callback(settle_,
                          +[](gpointer self) -> gboolean {
                            static_cast<LinuxNetworkWatcher*>(self)->OnSettled();
                            return G_SOURCE_REMOVE;
                          },
                          this, nullptr);
    g_source_attach(settle_, ctx_);
  }

  void OnSettled() {
    // Drops only this object's reference; the context keeps its own until the callback returns
    // G_SOURCE_REMOVE. Clearing settle_ lets the next change arm a new timer.
    g_source_unref(settle_);
    settle_ = nullptr;
    std::set<std::string> now = DumpDefaultRoutes();
    if (now == routes_) return;
    const bool had = !routes_.empty();
    routes_ = std::move(now);
    if (routes_.empty()) {
      Emit(NetworkEvent::Kind::kUplinkGone, "rtnetlink", "no default route");
    } else {
      Emit(NetworkEvent::Kind::kUplinkChanged, "rtnetlink",
           (had ? "default route changed: " : "default route back: ") + Join(routes_));
    }
  }

  // ---- system bus ----

  void ConnectBus(std::vector<std::string>& watched, std::vector<std::string>& missing) {
    GError* raw = nullptr;
    // Failure here is not fatal to Start; it only lands in `missing`, so rtnetlink alone can still
    // be watched.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
    if (address == nullptr) {
      GErrorPtr err(raw);
      missing.push_back(StrFormat("system bus (%s)", err ? err->message : "no address"));
      return;
    }
    // A private connection, so closing it in Cleanup affects no other user of the system bus.
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    g_free(address);
    if (!bus_) {
      GErrorPtr err(raw);
      missing.push_back(StrFormat("system bus (%s)", err ? err->message : "connect failed"));
      return;
    }
    // Losing or closing this connection must not terminate the process.
    g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    // Subscribed before anything is read, so a change in between is not lost. The sender is
    // the well-known name: the bus delivers only what its owner sends.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_.get(), kLogindName, kLogindIface, "PrepareForSleep", kLogindPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &LinuxNetworkWatcher::OnSleepSignal, this, nullptr));
    // NetworkManager's overall state goes to NmState.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_.get(), kNmName, kNmIface, "StateChanged", kNmPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &LinuxNetworkWatcher::OnNmState, this, nullptr));
    // The arg0 filter keeps only property changes of the NetworkManager interface itself.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_.get(), kNmName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kNmPath,
        kNmIface, G_DBUS_SIGNAL_FLAGS_NONE, &LinuxNetworkWatcher::OnNmProperties, this, nullptr));
    // Subscriptions stay in place either way, so a service that starts later still delivers its
    // signals.
    watched.emplace_back(HasOwner(kLogindName) ? "logind" : "logind (not running yet)");
    if (ReadNm()) {
      watched.emplace_back("NetworkManager");
    } else {
      watched.emplace_back("NetworkManager (not running yet)");
    }
  }

  // Any failure, including a timeout, reads as "no owner".
  bool HasOwner(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        kBusCallTimeoutMs, nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
  }

  // NetworkManager's current state, so the first change is judged against it. Never starts it.
  bool ReadNm() {
    GVariant* r = g_dbus_connection_call_sync(
        bus_.get(), kNmName, kNmPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", kNmIface), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr, nullptr);
    if (r == nullptr) return false;
    GVariant* props = g_variant_get_child_value(r, 0);
    ApplyNmProperties(props, /*initial=*/true);
    g_variant_unref(props);
    g_variant_unref(r);
    return true;
  }

  static void OnSleepSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* params, gpointer self) {
    // Signals with an unexpected signature are dropped instead of being misread.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(params, "(b)", &sleeping);
    static_cast<LinuxNetworkWatcher*>(self)->Emit(
        sleeping ? NetworkEvent::Kind::kSleeping : NetworkEvent::Kind::kWoke, "logind",
        sleeping ? "PrepareForSleep(true)" : "PrepareForSleep(false)");
  }

  static void OnNmState(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer self) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
    guint32 state = 0;
    g_variant_get(params, "(u)", &state);
    static_cast<LinuxNetworkWatcher*>(self)->NmState(state);
  }

  static void OnNmProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* params, gpointer self) {
    // Only the changed-values dictionary is used; invalidated property names are ignored.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    GVariant* changed = g_variant_get_child_value(params, 1);
    static_cast<LinuxNetworkWatcher*>(self)->ApplyNmProperties(changed, /*initial=*/false);
    g_variant_unref(changed);
  }

  void NmState(guint32 state) {
    const guint32 old = nm_state_;
    nm_state_ = state;
    if (state < kNmStateConnectedLocal && old >= kNmStateConnectedLocal) {
      Emit(NetworkEvent::Kind::kUplinkGone, "NetworkManager", StrFormat("state %u", state));
    } else if (state >= kNmStateConnectedGlobal && old < kNmStateConnectedGlobal) {
      Emit(NetworkEvent::Kind::kUplinkChanged, "NetworkManager",
           StrFormat("state %u (was %u)", state, old));
    }
  }

  void ApplyNmProperties(GVariant* dict, bool initial) {
    // Read before Connectivity, so a portal event in the same dictionary reports the new probe.
    if (GVariant* v = g_variant_lookup_value(dict, "ConnectivityCheckUri", G_VARIANT_TYPE_STRING)) {
      portal_probe_ = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
    }
    // State is taken from this dictionary only at start; later changes arrive through StateChanged
    // and NmState.
    if (initial) {
      if (GVariant* v = g_variant_lookup_value(dict, "State", G_VARIANT_TYPE_UINT32)) {
        nm_state_ = g_variant_get_uint32(v);
        g_variant_unref(v);
      }
    }
    if (GVariant* v =
            g_variant_lookup_value(dict, "PrimaryConnection", G_VARIANT_TYPE_OBJECT_PATH)) {
      std::string primary = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      const std::string old = std::exchange(nm_primary_, primary);
      // "/" is none: losing it is the state's business, a new one after another is a switch.
      if (!initial && primary != "/" && old != "/" && !old.empty() && primary != old) {
        Emit(NetworkEvent::Kind::kUplinkChanged, "NetworkManager",
             "primary connection " + primary);
      }
    }
    if (GVariant* v = g_variant_lookup_value(dict, "Connectivity", G_VARIANT_TYPE_UINT32)) {
      const guint32 c = g_variant_get_uint32(v);
      g_variant_unref(v);
      const guint32 old = std::exchange(nm_connectivity_, c);
      // An initial Portal is reported too, so a watcher started behind a portal says so; repeats
      // of the same value stay silent.
      if (c == kNmConnectivityPortal && (initial || old != c)) {
        Emit(NetworkEvent::Kind::kPortal, "NetworkManager",
             portal_probe_.empty() ? kDefaultPortalProbe : portal_probe_);
      } else if (!initial && c == kNmConnectivityFull && old == kNmConnectivityPortal) {
        Emit(NetworkEvent::Kind::kUplinkChanged, "NetworkManager", "portal passed");
      }
    }
  }

  // The handler runs on the watching thread, so a slow handler delays every later event.
  void Emit(NetworkEvent::Kind kind, std::string source, std::string detail) {
    if (stop_.load() || !handler_) return;
    handler_(NetworkEvent{kind, std::move(source), std::move(detail)});
  }

  const NetworkEventHandler handler_;
  const NetworkWatchOptions options_;
  // Created in the constructor and released in the destructor, after the thread has been joined.
  GMainContext* const ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string sources_;  // written before Start returns, read-only afterwards
  // The rest belongs to the watching thread.
  int nl_fd_ = -1;
  GSource* nl_source_ = nullptr;
  // Non-null exactly while a settle timer is pending.
  GSource* settle_ = nullptr;
  // The last dumped set, against which OnSettled judges a change.
  std::set<std::string> routes_;
  GObjectPtr<GDBusConnection> bus_;
  std::vector<guint> subscriptions_;
  // Stays 0 until ReadNm succeeds, so the first StateChanged of a NetworkManager that started late
  // can report a rise.
  guint32 nm_state_ = 0;
  guint32 nm_connectivity_ = 0;
  // Empty until a primary connection is seen; an empty value never triggers a switch event.
  std::string nm_primary_;
  std::string portal_probe_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatcher>> StartNetworkWatcher(NetworkEventHandler handler,
                                                           NetworkWatchOptions options) {
  auto w = std::make_unique<LinuxNetworkWatcher>(std::move(handler), options);
  // On failure, destroying `w` joins a thread whose Run has already cleaned up and returned.
  if (Status st = w->Start(); !st) return Fail(st.error());
  return std::unique_ptr<NetworkWatcher>(std::move(w));
}

}  // namespace lodestel::platform

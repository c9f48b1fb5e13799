// Network watching on Windows: interface and route change notifications (IP Helper) and
// suspend/resume notifications (powrprof), all turned into events by one thread of ours. The
// system's callbacks only record what happened and wake that thread.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/strings.h"
#include "platform/network_watch.h"
#include "platform/windows/system_library.h"

namespace lodestel::platform {

namespace {

// powrprof's subscription, declared here: the user-mode headers of some SDKs lack it.
using SuspendResumeCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
// Passed to powrprof as the registration's recipient, with the callback first and then the context
// it is called with. The watcher keeps one as a member, so its address stays valid while the
// registration lasts.
struct SuspendResumeSubscription {
  SuspendResumeCallback callback;
  PVOID context;
};
constexpr DWORD kDeviceNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK
using RegisterFn = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, PVOID* registration);
using UnregisterFn = DWORD(WINAPI*)(PVOID registration);

// The text is empty for any family other than IPv4 or IPv6, and when inet_ntop fails, because buf
// starts empty.
std::string AddressText(const SOCKADDR_INET& a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a.si_family == AF_INET) {
    ::inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
  } else if (a.si_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The default routes over interfaces that are up, one line each; empty for none. The interfaces'
// state comes from one GetIfTable2 per reading (GetIpInterfaceEntry per route would do too, but
// Wine does not implement it).
std::set<std::string> DefaultRoutes() {
  std::set<std::string> out;
  PMIB_IF_TABLE2 ifs = nullptr;
  if (GetIfTable2(&ifs) != NO_ERROR || ifs == nullptr) return out;
  // A linear search of the interface table by LUID; an interface missing from the table counts as
  // down.
  auto up = [ifs](const NET_LUID& luid) {
    for (ULONG i = 0; i < ifs->NumEntries; ++i) {
      const MIB_IF_ROW2& row = ifs->Table[i];
      if (row.InterfaceLuid.Value == luid.Value) {
        return row.OperStatus == IfOperStatusUp &&
               row.MediaConnectState != MediaConnectStateDisconnected;
      }
    }
    return false;
  };
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(AF_UNSPEC, &table) == NO_ERROR && table != nullptr) {
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& r = table->Table[i];
      if (r.DestinationPrefix.PrefixLength != 0 || !up(r.InterfaceLuid)) continue;
      out.insert(StrFormat("%s via %s if %lu",
                           r.DestinationPrefix.Prefix.si_family == AF_INET6 ? "v6" : "v4",
                           AddressText(r.NextHop).c_str(),
                           static_cast<unsigned long>(r.InterfaceIndex)));
    }
    FreeMibTable(table);
  }
  FreeMibTable(ifs);
  return out;
}

class WinNetworkWatcher final : public NetworkWatcher {
 public:
  WinNetworkWatcher(NetworkEventHandler handler, NetworkWatchOptions options)
      : handler_(std::move(handler)), options_(options) {}

  // Notifications are cancelled and power is unregistered before the thread stops, so no system
  // callback calls Changed or Queue on a watcher being torn down.
  ~WinNetworkWatcher() override {
    // Cancelling waits for callbacks under way, so none runs once these return.
    if (route_handle_ != nullptr) CancelMibChangeNotify2(route_handle_);
    if (iface_handle_ != nullptr) CancelMibChangeNotify2(iface_handle_);
    if (power_registration_ != nullptr && unregister_ != nullptr) unregister_(power_registration_);
    {
      std::lock_guard lock(mu_);
      // Set under mu_ so that Run's wait predicate sees it. The join then waits for any handler
      // call already in progress.
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Status Start() {
    // The baseline is read before any subscription and before the thread exists, so the first
    // change is compared against it.
    routes_ = DefaultRoutes();
    std::string missing;
    // Each source is optional. Example: if routes and power succeed but interfaces fail, sources_
    // becomes "routes, power; not watched: interfaces".
    if (NotifyRouteChange2(AF_UNSPEC, &WinNetworkWatcher::OnRoute, this, FALSE, &route_handle_) ==
        NO_ERROR) {
      sources_ = "routes";
    } else {
      route_handle_ = nullptr;
      missing += "; not watched: routes";
    }
    if (NotifyIpInterfaceChange(AF_UNSPEC, &WinNetworkWatcher::OnInterface, this, FALSE,
                                &iface_handle_) == NO_ERROR) {
      sources_ += sources_.empty() ? "interfaces" : ", interfaces";
    } else {
      iface_handle_ = nullptr;
      missing += "; not watched: interfaces";
    }
    auto reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(
        SystemProc(L"powrprof.dll", "PowerRegisterSuspendResumeNotification")));
    unregister_ = reinterpret_cast<UnregisterFn>(reinterpret_cast<void*>(
        SystemProc(L"powrprof.dll", "PowerUnregisterSuspendResumeNotification")));
    subscription_ = {&WinNetworkWatcher::OnPower, this};
    if (reg != nullptr && unregister_ != nullptr &&
        reg(kDeviceNotifyCallback, &subscription_, &power_registration_) == ERROR_SUCCESS) {
      sources_ += sources_.empty() ? "power" : ", power";
    } else {
      power_registration_ = nullptr;
      missing += "; not watched: power";
    }
    // With no source, nothing is registered and no thread is started, so the destructor finds null
    // handles and a thread that is not joinable.
    if (sources_.empty()) return Fail("netwatch: nothing to watch" + missing);
    sources_ += missing;
    // Callbacks may fire before this line; they only set state under mu_, which Run picks up at
    // its first wait.
    thread_ = std::thread([this] { Run(); });
    return Ok();
  }

  std::string Sources() const override { return sources_; }

 private:
  // Route and interface callbacks ignore the row and the change type: any change only marks the
  // table for a fresh reading.
  static VOID NETIOAPI_API_ OnRoute(PVOID self, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<WinNetworkWatcher*>(self)->Changed();
  }
  static VOID NETIOAPI_API_ OnInterface(PVOID self, PMIB_IPINTERFACE_ROW,
                                        MIB_NOTIFICATION_TYPE) {
    static_cast<WinNetworkWatcher*>(self)->Changed();
  }
  static ULONG CALLBACK OnPower(PVOID self, ULONG type, PVOID) {
    auto* w = static_cast<WinNetworkWatcher*>(self);
    // Only suspend and automatic resume become events; other power notifications are ignored.
    if (type == PBT_APMSUSPEND) {
      w->Queue(NetworkEvent{NetworkEvent::Kind::kSleeping, "windows", "PBT_APMSUSPEND"});
    } else if (type == PBT_APMRESUMEAUTOMATIC) {
      w->Queue(NetworkEvent{NetworkEvent::Kind::kWoke, "windows", "PBT_APMRESUMEAUTOMATIC"});
    }
    return ERROR_SUCCESS;
  }

  void Changed() {
    {
      std::lock_guard lock(mu_);
      changed_ = true;
    }
    cv_.notify_all();
  }
  void Queue(NetworkEvent e) {
    {
      std::lock_guard lock(mu_);
      // Bounded: only the newest few matter.
      if (queue_.size() >= 8) queue_.pop_front();
      queue_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The lock is held except around handler_ and DefaultRoutes, so callbacks can record changes
      // while the handler runs, and the handler never runs under mu_.
      cv_.wait(lock, [&] { return stop_ || changed_ || !queue_.empty(); });
      if (stop_) return;
      while (!queue_.empty()) {
        NetworkEvent e = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        handler_(e);
        lock.lock();
        if (stop_) return;
      }
      if (!changed_) continue;
      // The burst of one change settles before the table is read.
      if (cv_.wait_for(lock, options_.settle, [&] { return stop_; })) return;
      // Cleared before the lock is released, so a change during the reading sets it again and
      // causes another pass.
      changed_ = false;
      lock.unlock();
      std::set<std::string> now = DefaultRoutes();
      if (now != routes_) {
        const bool had = !routes_.empty();
        routes_ = std::move(now);
        std::string detail;
        for (const auto& r : routes_) detail += (detail.empty() ? "" : "; ") + r;
        if (routes_.empty()) {
          handler_(NetworkEvent{NetworkEvent::Kind::kUplinkGone, "windows", "no default route"});
        } else {
          handler_(NetworkEvent{NetworkEvent::Kind::kUplinkChanged, "windows",
                                (had ? "default route changed: " : "default route back: ") +
                                    detail});
        }
      }
      lock.lock();
    }
  }

  const NetworkEventHandler handler_;
  const NetworkWatchOptions options_;
  std::string sources_;
  // Null when the subscription failed; the destructor cancels only handles that are not null.
  HANDLE route_handle_ = nullptr;
  HANDLE iface_handle_ = nullptr;
  PVOID power_registration_ = nullptr;
  UnregisterFn unregister_ = nullptr;
  SuspendResumeSubscription subscription_{};
  std::set<std::string> routes_;  // the thread's once it runs
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                // mu_
  bool changed_ = false;             // mu_
  std::deque<NetworkEvent> queue_;   // mu_
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatcher>> StartNetworkWatcher(NetworkEventHandler handler,
                                                           NetworkWatchOptions options) {
  auto w = std::make_unique<WinNetworkWatcher>(std::move(handler), options);
  // On failure the watcher is destroyed here, with nothing registered and no thread to join.
  if (Status st = w->Start(); !st) return Fail(st.error());
  return std::unique_ptr<NetworkWatcher>(std::move(w));
}

}  // namespace lodestel::platform

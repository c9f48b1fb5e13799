// backend: VPNService, the connection operations the pages call — connect, disconnect, channel
// switch and undo, re-probe, and the preference setters.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/app_state.h"
#include "base/error.h"
#include "base/json_util.h"
#include "net/context.h"
#include "platform/network_watch.h"
#include "platform/supervised_process.h"
#include "proxycore/clash_client.h"
#include "routing/route_info.h"

namespace lodestel::backend {

class Backend;

// Failure messages of the connect task, shown under the dial.
inline constexpr std::string_view kMsgProfileFailed =
    "Не удалось загрузить профиль серверов — проверьте интернет";
inline constexpr std::string_view kMsgConfigGenFailed = "Ошибка генерации конфигурации: ";
inline constexpr std::string_view kMsgConfigWriteFailed =
    "Не удалось сохранить конфигурацию ядра: ";
inline constexpr std::string_view kMsgNoCoreManager = "Диспетчер ядра не инициализирован";
inline constexpr std::string_view kMsgCoreStartFailed = "Ошибка запуска ядра: ";
// The old core could not be stopped within the bounded wait (the error names it).
inline constexpr std::string_view kMsgCoreStopFailed = "Процесс ядра не завершился: ";
inline constexpr std::string_view kMsgCoreNoAnswer = "Ядро не ответило на локальном контроллере";
inline constexpr std::string_view kMsgProxyFailed = "Не удалось включить системный прокси: ";
// TUN mode: what stops the helper from running the core, and what the user can do about it.
inline constexpr std::string_view kMsgTunNotInstalled =
    "Режим TUN недоступен: не установлен помощник lodestel-helper. Переустановите пакет Lodestel "
    "или выберите режим «Прокси».";
inline constexpr std::string_view kMsgTunWindows =
    "Режим TUN в Windows пока недоступен. Выберите режим «Прокси» в настройках.";
inline constexpr std::string_view kMsgTunNotAllowed =
    "Режим TUN не разрешён: система не подтвердила права. Войдите в систему на этом компьютере "
    "(не удалённо) или выберите режим «Прокси».";
inline constexpr std::string_view kMsgTunRefused = "Режим TUN: помощник отклонил настройки ядра: ";
inline constexpr std::string_view kMsgTunFailed = "Режим TUN: помощник не запустил ядро: ";
inline constexpr std::string_view kMsgTunNoAddress = "Режим TUN: нет свободного адреса для туннеля: ";
inline constexpr std::string_view kMsgNoUsableRoute =
    "В профиле серверов нет ни одного исправного маршрута";
inline constexpr std::string_view kMsgRouteSwitchFailed =
    "Ядро не переключилось ни на один маршрут";
// No HTTPS request can be verified: the profile or the core could not be fetched because the
// system has no store of trusted certificates (the ca-certificates package on Debian).
inline constexpr std::string_view kMsgNoCertStore =
    "Нет системного хранилища сертификатов — HTTPS-соединения не проверить. Установите пакет "
    "ca-certificates";

// Crash recovery: the reason shown while the core is started again, after it came back, and when
// it could not be brought back (with what the kill switch did about the system proxy).
inline constexpr std::string_view kReasonCoreRestarting = "Ядро остановилось (%s) — перезапуск…";
inline constexpr std::string_view kReasonCoreRestarted = "Ядро перезапущено после сбоя: %s (%d мс)";
inline constexpr std::string_view kMsgCoreRecoveryFailed =
    "Ядро не удалось перезапустить после сбоя (%s).";
inline constexpr std::string_view kMsgKillSwitchHolds =
    " Kill switch удерживает системный прокси: трафик остановлен, пока вы не отключитесь.";
inline constexpr std::string_view kMsgProxyRestored =
    " Системный прокси возвращён к вашим настройкам.";
inline constexpr std::string_view kWhyCoreHung = "контроллер ядра не отвечает";
inline constexpr std::string_view kWhyRouteNotTaken = "ядро не переключилось на выбранный маршрут";
// The core ended while the connect was switching the system proxy on.
inline constexpr std::string_view kMsgCoreEndedWhileConnecting =
    "Ядро остановилось во время подключения (%s)";
// A route chosen while connected that the core did not take (the route's name, then why), and
// one the running core configuration does not carry (its profile entry was left out).
inline constexpr std::string_view kMsgSwitchRefused =
    "Ядро не переключилось на %s (%s) — остаётся прежний маршрут";
inline constexpr std::string_view kMsgRouteNotCarried =
    "Маршрута %s нет в конфигурации ядра — остаётся прежний маршрут";

// Network changes while connected: the reason while the routes are checked (what changed), while
// there is no network at all, once the route answered in the new network (its name and delay),
// once the connection moved to another route, and when none answered in time (what changed, the
// seconds waited; the kill switch's suffix follows).
inline constexpr std::string_view kReasonNetworkChecking = "Сеть сменилась (%s) — проверка канала…";
inline constexpr std::string_view kReasonNetworkGone =
    "Нет сети — подключение восстановится, когда она появится";
inline constexpr std::string_view kReasonNetworkChecked = "Канал работает в новой сети: %s (%d мс)";
inline constexpr std::string_view kReasonNetworkMoved = "Сеть сменилась — переход на %s (%d мс)";
inline constexpr std::string_view kMsgNetworkRecoveryFailed =
    "Сеть сменилась (%s), но ни один маршрут не ответил за %d с.";
inline constexpr std::string_view kWhyWoke = "выход из сна";
inline constexpr std::string_view kWhyNetworkBack = "сеть вернулась";
inline constexpr std::string_view kWhyUplinkChanged = "новое подключение";

inline constexpr std::string_view kCoreConfigFileName = "sing-box.json";
inline constexpr int kRunningAppsLimit = 48;

// Limits of the connect task.
struct ConnectTimings {
  std::chrono::milliseconds profile_deadline{12000};
  std::chrono::milliseconds provisioning_deadline{120000};
  int api_rounds = 20;
  std::chrono::milliseconds api_ready_deadline{200};
  std::chrono::milliseconds api_round_pause{150};
  // The core's API usually answers within tens of milliseconds of its start: the pause after the
  // first miss is this short and doubles up to api_round_pause; the whole wait stays what
  // api_rounds full pauses give.
  std::chrono::milliseconds api_first_pause{10};
  std::chrono::milliseconds switch_deadline{2000};
  // Pause after each simulated progress event.
  std::chrono::milliseconds simulated_step{100};
};

// Limits of the crash recovery and of the liveness check.
struct RecoveryTimings {
  // At most this many restarts within `window`; one more crash ends in "error".
  int max_restarts = 3;
  std::chrono::milliseconds window{60000};
  // And at most this many within `long_window`, so a core that dies less often than the short
  // window notices (every 20 s, say) still ends in "error" instead of being restarted for ever.
  int max_restarts_long = 6;
  std::chrono::milliseconds long_window{600000};
  // While connected, shown or hidden, GET /version every `liveness_interval` with this deadline;
  // this many failures in a row count as a hung core (about 17 s from a hang to the restart).
  std::chrono::milliseconds liveness_interval{5000};
  std::chrono::milliseconds liveness_deadline{2000};
  int hung_probes = 3;
};

// Limits of the check after a network change.
struct NetworkTimings {
  // Routes that answered none of the checks by then end the connection in "error"; every new
  // change starts this time again.
  std::chrono::milliseconds verify_deadline{15000};
  std::chrono::milliseconds per_probe{1500};
  std::chrono::milliseconds close_deadline{2000};
  // Between two rounds of checks; a new change cuts it short.
  std::chrono::milliseconds retry_pause{300};
};

// The optional-member body of SetDesktopOptions: absent members leave their setting alone.
struct DesktopOptions {
  std::optional<bool> Autostart;
  std::optional<bool> AutoConnect;
  std::optional<bool> KillSwitch;
  std::optional<std::string> TunnelMode;
  std::optional<bool> Notifications;
};

// Limits of the re-probe task.
struct ReprobeTimings {
  std::chrono::milliseconds overall{5000};
  std::chrono::milliseconds per_probe{1500};
  int workers = 12;
};

// How the running core was started, so that a restart starts it the same way.
struct CoreLaunch {
  std::filesystem::path executable;
  std::filesystem::path manifest;
  std::vector<std::string> args;
  // TUN mode: the privileged helper runs the core with this configuration instead.
  bool tun = false;
  std::string config;
};

class VPNService {
 public:
  explicit VPNService(Backend& backend) : b_(backend) {}

  // The current snapshot; changes nothing.
  AppState GetState();
  // Starts a connect in the background unless one runs or the client is connected; returns the
  // snapshot ("connecting") at once.
  AppState Connect();
  AppState Disconnect();
  AppState ForceSwitch();
  AppState UndoLastAutoSwitch();
  // {ok, started, inProgress?, total}
  ordered_json ReprobeAll();

  ordered_json SetExitPreference(const std::string& pref);
  ordered_json SetPinnedServer(const std::string& tag);
  ordered_json SetSplitTunnelApps(const std::vector<std::string>& apps);
  ordered_json SetTheme(const std::string& theme);
  ordered_json SetLowDataMode(bool enabled, bool auto_on_yc);
  ordered_json SetDesktopOptions(const DesktopOptions& options);
  // Names of running desktop programs, at most 48; never fails.
  std::vector<std::string> GetRunningApps();

  // The core ended on its own (from the supervision thread): while connected, a restart begins
  // in the background. Never blocks.
  void CoreExited(const platform::ChildExit& exit);
  // The control API of core `core_id` (see CoreId) stopped answering while connected: it is
  // stopped and started again like a crashed one. Nothing happens for a core already replaced.
  void CoreUnresponsive(std::uint64_t core_id);
  // The same for the core running now.
  void CoreUnresponsive();
  // The identity of the core the connection runs on (0 before any).
  std::uint64_t CoreId();
  // The engine's side of the emergency network reset: the connection ends ("disconnected"), the
  // kill switch's hold is cleared, and outside simulation mode the core is stopped and the system
  // proxy restored (or, without a backup, switched off whoever set it) before this returns.
  void ResetNetwork();

  // A network change or a wake-up (from the network watcher's thread; never blocks). The state
  // goes out again so the network's name follows. While connected: the core's connections are
  // closed and the active route checked through the core, then the next route the connect order
  // gives; none answering within NetworkTimings ends in "error" as a failed restart does. With no
  // network left the dial says so and waits; the core keeps running and the proxy stays put.
  void NetworkChanged(const platform::NetworkEvent& event);

  // Tests shorten these; set before the first Connect.
  ConnectTimings connect_timings;
  ReprobeTimings reprobe_timings;
  RecoveryTimings recovery_timings;
  NetworkTimings network_timings;

 private:
  void connectTask(const net::ContextPtr& ctx, std::uint64_t gen);
  void connectTaskNormal(const net::ContextPtr& ctx, std::uint64_t gen);
  void connectTaskSimulated(const net::ContextPtr& ctx, std::uint64_t gen);
  void connectFailed(std::uint64_t gen, const std::string& message);
  // Gives the system proxy back and logs the outcome with `why`.
  void disableProxy(std::string_view why);
  // Starts the recovery task for core `core_id`, lost while connected with generation `gen`.
  void beginRecovery(std::uint64_t gen, std::uint64_t core_id, std::string why);
  void recoverTask(const net::ContextPtr& parent, std::uint64_t gen, std::uint64_t core_id,
                   const std::string& why);
  // The check after a network change, for connect generation `gen`; see NetworkChanged.
  void networkCheckTask(const net::ContextPtr& parent, std::uint64_t gen);
  // Whether "connecting" is the network's doing (a wait or a check) rather than a connect's.
  bool networkOwnsLocked() const;
  // Records core `pid` as started for `alive`; false when it already ended (its exit came first).
  bool recordCoreStartedLocked(const net::ContextPtr& alive, std::uint32_t pid);
  // Gives the proxy held by the kill switch back, unless a connect or restart owns it by then.
  void releaseHeldProxy();
  // Whether the running core configuration carries `tag` (any tag when none runs).
  bool carriedLocked(const std::string& tag) const;
  // Whether route choices go to a core first (connected, outside simulation mode).
  bool coreSwitchesLocked() const;
  // Waits for the control API of a freshly started core; false when it never answered or the
  // core ended meanwhile (`alive` cancelled; a child of the task's context).
  bool waitCoreReady(const net::ContextPtr& alive, const proxycore::ClashClientPtr& clash);
  // Starts the core as `launch` says: our own child, or through the TUN helper with the kill
  // switch as given. A failure's text is what the user sees.
  Result<std::uint32_t> startCore(const CoreLaunch& launch, bool kill_switch);
  void emitProgress(int step, std::string_view label, double progress);
  // The first eligible route for the stored preference and pin; the caller holds the lock.
  routing::RouteInfo firstRouteLocked();
  // The routes a connect tries, best first, among those the core configuration carries
  // (`present`); the caller holds the lock.
  std::vector<routing::RouteInfo> connectOrderLocked(const std::vector<std::string>& present);
  // The end of a successful connect, under the backend's exclusive lock: the active route with
  // its reason and ping, status "connected", and `last_winner` saved (a save error is ignored).
  void markConnectedLocked(const routing::RouteInfo& route, const std::string& reason);
  void reprobeTask(std::vector<routing::RouteInfo> routes, const net::ContextPtr& parent);
  ordered_json reply(ordered_json j);

  Backend& b_;
};

// Normalisations of the preference setters.
std::string NormalizeExitPreference(std::string_view pref);
std::string NormalizeTheme(std::string_view theme);
std::string NormalizeTunnelMode(std::string_view mode);
std::vector<std::string> NormalizeSplitApps(const std::vector<std::string>& apps);
// A pin that names a server: neither blank nor "auto" (trimmed, any case).
bool IsPinnedServer(std::string_view pin);

}  // namespace lodestel::backend

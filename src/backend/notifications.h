// backend: desktop notifications of what changes while the window is hidden or unfocused — one
// per event, coalesced, and only when the user wants them and is not looking at the window.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace lodestel::backend {

// Shows one notification on the desktop (the platform's notifier in the app, a recorder or a
// notifier on a private bus in tests). Must not block.
using NoticeSink = std::function<void(const std::string& title, const std::string& body)>;

inline constexpr std::string_view kNoticeLostTitle = "Соединение потеряно";
inline constexpr std::string_view kNoticeLostBody = "Ядро остановилось (%s) — восстанавливаем…";
inline constexpr std::string_view kNoticeRestoredTitle = "Соединение восстановлено";
inline constexpr std::string_view kNoticeRestoredBody = "Трафик снова идёт через %s.";
inline constexpr std::string_view kNoticeFailedTitle = "Соединение не восстановлено";
inline constexpr std::string_view kNoticeFailedHeldBody =
    "Kill switch удерживает системный прокси: трафик остановлен, пока вы не отключитесь.";
inline constexpr std::string_view kNoticeFailedRestoredBody =
    "Системный прокси возвращён к вашим настройкам: трафик идёт без VPN.";
inline constexpr std::string_view kNoticeUpdateTitle = "Обновление готово";
inline constexpr std::string_view kNoticeUpdateBody =
    "Версия %s загружена и будет установлена при перезапуске.";
inline constexpr std::string_view kNoticeRouteTitle = "Сеть сменилась";
inline constexpr std::string_view kNoticeRouteBody = "Подключение перешло на %s.";

class Notifications {
 public:
  // Whether a notification may be shown now: the setting, the window's focus, simulation mode.
  using Gate = std::function<bool()>;
  // How long a flapping connection or network stays one notification.
  static constexpr std::chrono::seconds kCoalesceWindow{60};

  explicit Notifications(Gate gate) : gate_(std::move(gate)) {}

  // Null: nothing is shown (no desktop notifier).
  void SetSink(NoticeSink sink);

  // The connection was lost and is being restored. One per loss episode; a loss within the
  // coalescing window of the last one shown starts a quiet episode (nothing, nor its restore).
  void ConnectionLost(std::string_view why);
  // The episode ended with the connection back: shown once, only when its loss was.
  void ConnectionRestored(std::string_view route_name);
  // The episode ended without a connection: always shown (gates permitting), saying whether the
  // kill switch holds the system proxy or the user's proxy settings came back.
  void RecoveryFailed(bool kill_switch_holding);
  // The episode ended by the user's own doing (a disconnect or a new connect overtook the
  // recovery): nothing to tell, and the next loss is a new episode.
  void EpisodeAbandoned();
  // An update was downloaded and is ready; once per version.
  void UpdateReady(std::string_view version);
  // The network changed and the connection moved to another route: the entry point for the
  // network watcher. One per coalescing window.
  void RouteMoved(std::string_view route_name);

 private:
  using Clock = std::chrono::steady_clock;
  // Shows through the sink when the gate allows; true when shown.
  bool show(const std::string& title, const std::string& body);

  const Gate gate_;
  std::mutex mu_;
  NoticeSink sink_;                      // mu_
  bool episode_open_ = false;            // mu_
  bool episode_shown_ = false;           // mu_
  Clock::time_point last_lost_shown_{};  // mu_
  bool lost_shown_ever_ = false;         // mu_
  Clock::time_point last_route_shown_{};  // mu_
  bool route_shown_ever_ = false;        // mu_
  std::string update_shown_;             // mu_
};

}  // namespace lodestel::backend

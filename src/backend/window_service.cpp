/*
 * Turns page requests for window actions into JSON replies. Each window action copies its callback
 * from the backend under the shared lock, lets the lock go, and only then calls it, so a callback
 * that needs the lock itself cannot deadlock. A callback that is not set is skipped, and the reply
 * is still ok. SetCompactMode is the one writer: it changes and saves the settings under the
 * exclusive lock, then applies the layout and emits the state after unlocking.
 */
#include "backend/window_service.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "backend/backend.h"
#include "base/strings.h"

namespace lodestel::backend {
namespace {

ordered_json OkReply() {
  ordered_json j;
  j["ok"] = true;
  return j;
}

// Reads a callback under the shared lock; the caller runs it after the lock is gone so a window
// action can never deadlock against a request that needs the lock.
template <typename Fn>
Fn ReadUnderSharedLock(std::shared_mutex& mu, const Fn& field) {
  std::shared_lock lock(mu);
  return field;
}

}  // namespace

ordered_json WindowService::MinimizeToTray() {
  // The window is marked hidden before the callback runs, even when no tray callback is set.
  b_.SetWindowHidden(true);
  if (auto fn = ReadUnderSharedLock(b_.mu_, b_.on_minimize_tray_)) fn();
  return OkReply();
}

ordered_json WindowService::CloseToTray() {
  b_.SetWindowHidden(true);
  if (auto fn = ReadUnderSharedLock(b_.mu_, b_.on_close_tray_)) fn();
  return OkReply();
}

ordered_json WindowService::MinimizeWindow() {
  if (auto fn = ReadUnderSharedLock(b_.mu_, b_.on_minimize_win_)) fn();
  return OkReply();
}

ordered_json WindowService::ToggleMaximize() {
  if (auto fn = ReadUnderSharedLock(b_.mu_, b_.on_toggle_max_win_)) fn();
  return OkReply();
}

ordered_json WindowService::SetCompactMode(bool compact) {
  std::function<void(bool)> apply;
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.compact_mode = compact;
    // A failed save keeps the new layout for this session; the next save retries.
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
    // The callback is copied while the lock is held and called only after the block closes, for
    // the same deadlock reason as ReadUnderSharedLock.
    apply = b_.on_set_compact_;
  }
  if (apply) apply(compact);
  // emitState and snapshotState run after the lock is released, so the reply's state already
  // carries the new compact_mode.
  b_.emitState();
  ordered_json j = OkReply();
  j["compactMode"] = compact;
  j["state"] = AppStateToJson(b_.snapshotState());
  return j;
}

ordered_json WindowService::ReportFirstPaint() {
  const Backend::BootClock::time_point start = ReadUnderSharedLock(b_.mu_, b_.boot_start_);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Backend::BootClock::now() - start);
  std::int64_t ms = elapsed.count();
  // A difference of 0 ms, for example a first paint in the same millisecond as the boot start,
  // becomes 1, so bootMs is never 0.
  if (ms <= 0) ms = 1;
  b_.boot_ms_.store(ms);
  ordered_json j = OkReply();
  j["bootMs"] = ms;
  return j;
}

ordered_json WindowService::OpenExternal(const std::string& url) {
  const std::string link = Trim(url);
  if (!StartsWith(link, "https://") && !StartsWith(link, "http://")) {
    ordered_json j;
    j["ok"] = false;
    j["error"] = kErrUnsupportedUrlScheme;
    return j;
  }
  // In smoke mode, or when no opener is set, the link counts as opened and nothing is started.
  if (b_.SmokeMode || !b_.link_opener_) return OkReply();
  if (Status st = b_.link_opener_(link); !st) {
    b_.Log().Write("link", "not opened: " + st.error().message());
    ordered_json j;
    j["ok"] = false;
    j["error"] = st.error().message();
    j["url"] = link;
    return j;
  }
  return OkReply();
}

ordered_json WindowService::SavePageState(const json& state) {
  std::string_view error;
  if (!state.is_object()) {
    error = kErrPageStateNotObject;
  } else if (EncodeJson(state).size() > kMaxPageStateBytes) {
    error = kErrPageStateTooLarge;
  } else {
    b_.SavePageState(state);
    return OkReply();
  }
  ordered_json j;
  j["ok"] = false;
  j["error"] = error;
  return j;
}

}  // namespace lodestel::backend

// backend: WindowService, the window operations the pages call (hide to tray, minimise,
// maximise, compact layout, first paint, open a web link). It reaches the window only through
// the callbacks the entry handed to the backend, so it works the same with or without a window.
#pragma once

#include <string>

#include "base/json_util.h"

namespace lodestel::backend {

class Backend;

inline constexpr std::string_view kErrUnsupportedUrlScheme = "unsupported url scheme";
inline constexpr std::string_view kErrPageStateNotObject = "page state: not an object";
inline constexpr std::string_view kErrPageStateTooLarge = "page state: too large";
// The page's own state is a few screens' worth of texts; anything bigger is refused.
inline constexpr size_t kMaxPageStateBytes = 32 * 1024;

class WindowService {
 public:
  explicit WindowService(Backend& backend) : b_(backend) {}

  // Each reply is the JSON object the bridge sends back; all carry "ok".
  ordered_json MinimizeToTray();
  ordered_json CloseToTray();
  ordered_json MinimizeWindow();
  ordered_json ToggleMaximize();
  // Saves compact_mode, resizes the window, emits the state: {ok, compactMode, state}.
  ordered_json SetCompactMode(bool compact);
  // Milliseconds since the boot start (at least 1), stored as bootMs: {ok, bootMs}.
  ordered_json ReportFirstPaint();
  // Opens an http(s) link in the user's browser (nothing is started in simulation mode):
  // {ok: true}, {ok: false, error: "unsupported url scheme"}, or, when the opener could not be
  // started, {ok: false, error, url} with the link as passed on, for the page to offer instead.
  ordered_json OpenExternal(const std::string& url);
  // Keeps what only the page holds for the page of a web view made again (see
  // Backend::SavePageState): {ok: true}, or {ok: false, error} for anything but a JSON object
  // or one over kMaxPageStateBytes encoded.
  ordered_json SavePageState(const json& state);

 private:
  Backend& b_;
};

}  // namespace lodestel::backend

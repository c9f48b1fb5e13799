// shell: what the process entry needs of a desktop web-view shell — the application and its
// event loop, a single-instance lock, one frameless window hosting the pages, a tray icon with a
// menu, and serving the pages' requests through an asset handler. Knows nothing of the backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/context.h"

// <windows.h> makes CreateWindow a macro; the method below has that name.
#ifdef CreateWindow
#undef CreateWindow
#endif

namespace lodestel::shell {

// One request of the page, HTTP-shaped. `path` is decoded and has no query string.
struct AssetRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without the leading '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The shell could not hand over the whole body (too long, or its read failed).
  bool body_cut = false;
};

// Where a handler writes its reply. Status and headers may change until the first Flush (or the
// end of the handler); the body is sent when the handler returns, or piece by piece after each
// Flush when CanFlush() is true.
class AssetReplyWriter {
 public:
  virtual ~AssetReplyWriter() = default;
  virtual void SetStatus(int status) = 0;
  virtual void AddHeader(std::string name, std::string value) = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual bool CanFlush() const = 0;
  // Sends what was written so far; false once the page went away (the handler should stop).
  virtual bool Flush() = 0;
  // Cancelled when the page stops reading a flushed reply or the shell shuts down.
  virtual const net::ContextPtr& Done() const = 0;
};

// Runs on a worker thread of the shell, never on the user-interface thread, so a long operation
// does not freeze the window. Several run at the same time.
using AssetHandler = std::function<void(const AssetRequest&, AssetReplyWriter&)>;

// What a second launch of the program passed on to the running instance.
struct SecondLaunch {
  std::vector<std::string> args;
  std::string working_dir;
  std::string data;
};

struct AppOptions {
  std::string name;
  std::string description;
  std::string icon_png;   // application and window icon
  std::string unique_id;  // single-instance key
  std::function<void(const SecondLaunch&)> on_second_launch;
  // Runs on the user-interface thread when the application quits, before Run returns.
  std::function<void()> on_shutdown;
  std::string webview_data_dir;
  std::string tray_icon_dir;  // where the tray icon images are written for the tray host
  AssetHandler assets;
  // Start-up and web view milestones ("display-open", "web-process-launch", "load-committed",
  // "view-released"...), reported on the user-interface thread as they happen, for measurement.
  std::function<void(std::string_view)> trace;
};

struct WindowOptions {
  std::string title;
  std::string start_path = "/";
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool hidden = false;
  // Seconds the window may stay hidden before its web view and web process are released to save
  // memory; 0 keeps them. Showing the window again makes a new web view, whose page reads the
  // current state afresh.
  int release_hidden_after_s = 0;
  // Runs on the user-interface thread when a released web view is made again, before its page
  // starts loading.
  std::function<void()> on_view_rebuilt;
  // Runs on the user-interface thread when the window gains (true) or loses (false) the
  // keyboard focus.
  std::function<void(bool)> on_focus_changed;
  // Translucent background behind the page.
  unsigned char bg_red = 0, bg_green = 0, bg_blue = 0, bg_alpha = 255;
};

// Every operation may be called from any thread; the shell performs it on its user-interface
// thread. The object lives as long as the shell.
class Window {
 public:
  virtual ~Window() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual void Minimise() = 0;
  virtual void Maximise() = 0;
  virtual void Unmaximise() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void SetMinSize(int width, int height) = 0;
  // The last visibility the user-interface thread applied.
  virtual bool IsVisible() const = 0;
  // Runs on the user-interface thread when the window is asked to close; returning false
  // cancels the close. Not consulted when the application quits.
  virtual void SetCloseHook(std::function<bool()> allow_close) = 0;
  virtual void ExecJS(std::string script) = 0;
};

struct TrayMenuItem {
  std::string label;  // empty for a separator
  std::function<void()> action;
  // The item a tray host's secondary gesture runs where the host delivers no plain click.
  bool default_item = false;

  static TrayMenuItem Separator() { return {}; }
  bool IsSeparator() const { return label.empty(); }
};

struct TrayOptions {
  std::string icon_png;
  std::string tooltip;
  // Runs on the user-interface thread for a plain click on the icon, where the tray host
  // delivers one (AppIndicator hosts do not: they open the menu, and their secondary gesture
  // runs the default item).
  std::function<void()> on_click;
  // Runs on the user-interface thread when the user clicks a notice the tray icon showed.
  std::function<void()> on_notice_click;
  std::vector<TrayMenuItem> menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces the icon; callable from any thread.
  virtual void SetIcon(std::string png) = 0;
  // Shows a short notice from the tray icon (Windows: the notification-area balloon); callable
  // from any thread. False where the tray host has none (AppIndicator hosts: the desktop's
  // notification service serves there).
  virtual bool ShowNotice(const std::string& title, const std::string& body) = 0;
};

class DesktopShell {
 public:
  enum class StartResult { kPrimary, kSecondInstance };

  virtual ~DesktopShell() = default;
  // Takes the single-instance lock and opens the display. kSecondInstance: another instance
  // holds the lock and was told about this launch; the caller should end the process.
  virtual Result<StartResult> Start(const AppOptions& options, std::vector<std::string> args) = 0;
  virtual Window& CreateWindow(const WindowOptions& options) = 0;
  virtual Tray& CreateTray(TrayOptions options) = 0;
  // Runs the event loop until Quit; the shutdown callback has run when this returns.
  virtual Status Run() = 0;
  // Callable from any thread.
  virtual void Quit() = 0;
};

}  // namespace lodestel::shell

// shell (Windows): the page in a WebView2 web view inside the main window. The pages come from the
// shell's asset handler through the web view's resource requests, under an origin that never
// reaches the network; the web view itself is made by Microsoft's WebView2Loader.dll, loaded at
// run time from the program's folder, on top of the installed WebView2 runtime.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/desktop_shell.h"

namespace lodestel::shell {

// Where every page request goes; ".localhost" names resolve to this machine only, so a request
// the handler does not take never leaves it.
inline constexpr wchar_t kWebViewOrigin[] = L"https://lodestel.localhost";

class WebView2Host {
 public:
  struct Options {
    HWND parent = nullptr;
    std::wstring loader_path;  // WebView2Loader.dll
    std::wstring data_dir;     // the web view's profile folder
    std::string start_path = "/";
    AssetHandler assets;
    unsigned char bg_red = 0, bg_green = 0, bg_blue = 0, bg_alpha = 255;
    // Runs `fn` on the user-interface thread (queued when called elsewhere).
    std::function<void(std::function<void()>)> on_ui;
    // User-interface thread: the web view shows the page (true) or could not be made or was lost
    // (false, with what happened).
    std::function<void(bool ok, const std::string& why)> on_state;
    std::function<void(std::string_view)> trace;
  };

  // Loads the loader and starts making the web view; the rest arrives through on_state. Call on
  // the user-interface thread, which must run a message loop.
  static Result<std::unique_ptr<WebView2Host>> Create(Options options);
  // Closes the web view (its processes end) and waits for the running requests.
  ~WebView2Host();

  void Resize();
  void SetVisible(bool visible);
  // Dropped while the web view is not ready: the page reads the state when it loads.
  void ExecuteScript(const std::string& script);

  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  struct State;

 private:
  explicit WebView2Host(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The loader beside this program's executable.
std::wstring DefaultWebView2LoaderPath();

}  // namespace lodestel::shell

// shell (Windows): the desktop shell on Win32 — a frameless window, a notification-area icon
// with its menu, the single-instance lock, and the session's end run as a normal quit. The page
// is hosted by the WebView2 runtime when it is installed; without it the window says so and how
// to get it, while the tray and the engine keep working.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/desktop_shell.h"

namespace lodestel::shell {

std::unique_ptr<DesktopShell> NewWin32Shell();

// What tests read of a running Win32 shell, through its real window and menu handles. Every
// call may come from any thread.
class Win32ShellProbe {
 public:
  virtual ~Win32ShellProbe() = default;
  virtual void* WindowHandle() const = 0;
  virtual void* TrayWindowHandle() const = 0;
  virtual unsigned TrayCallbackMessage() const = 0;
  // True once Shell_NotifyIconW accepted the icon.
  virtual bool TrayShown() const = 0;
  // The menu as the tray shows it (separators as ""), with each item's command id.
  virtual std::vector<std::pair<std::string, unsigned>> TrayMenu() const = 0;
  // The text the window shows instead of the page; empty while a web view hosts the page.
  virtual std::string Notice() const = 0;
};

// What the window shows when the WebView2 runtime is not installed, when WebView2Loader.dll is
// missing or broken, and (followed by the reason) when the web view could not be made.
extern const char kWebViewMissingNotice[];
extern const char kWebViewLoaderMissingNotice[];
extern const char kWebViewFailedNotice[];

// Where the shell loads WebView2Loader.dll from (UTF-8); empty, the default, is the folder of
// the executable. For tests, which bring their own loader.
void SetWebView2LoaderPath(const std::string& path);

}  // namespace lodestel::shell

/*
 * Runs the desktop shell on Windows: a hidden host window that runs queued work and gets tray and
 * session messages, a frameless main window whose page is a WebView2 view, and a tray icon with a
 * popup menu. Start takes the single-instance lock, sets up DPI awareness and COM, registers both
 * window classes and makes the host window. CreateWindow and CreateTray then build the visible
 * parts, and Run pumps messages until Quit posts WM_QUIT. Other threads reach the user-interface
 * thread through OnUi, which queues closures under mu_ and posts kRunQueued. Shutdown work runs
 * once, from the loop's end, session end or a console event.
 */
#include "shell/win32/win32_shell.h"

#include <windows.h>
// after <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "base/win_util.h"
#include "platform/windows/win_handle.h"
#include "shell/win32/single_instance_win.h"
#include "shell/win32/webview2_host.h"

#undef CreateWindow  // <windows.h>'s macro; the shell interface has a method of that name

namespace lodestel::shell {

// Drawn in the window in place of the page when StartView finds no runtime version in the
// registry.
const char kWebViewMissingNotice[] =
    "Для окна Lodestel нужен Microsoft Edge WebView2 Runtime, а он не установлен.\n\n"
    "Скачайте его на странице https://developer.microsoft.com/microsoft-edge/webview2/ "
    "(«Evergreen Bootstrapper»), установите и откройте Lodestel снова.\n\n"
    "Подключение и меню значка в трее работают и без него.";

// Drawn when WebView2Host::Create fails: the loader can't be loaded, lacks its entry point, or
// environment creation fails at once.
const char kWebViewLoaderMissingNotice[] =
    "В папке Lodestel нет исправного файла WebView2Loader.dll, без него окно не открыть. "
    "Установите Lodestel заново.\n\n"
    "Подключение и меню значка в трее работают и без окна.";

// Followed by the reason that on_state reported.
const char kWebViewFailedNotice[] = "WebView2 не смог показать окно Lodestel: ";

namespace {

constexpr wchar_t kHostClass[] = L"LodestelHost";
constexpr wchar_t kWindowClass[] = L"LodestelWindow";
// Posted to the host window to make it drain queue_.
constexpr UINT kRunQueued = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kTrayId = 1;
// Menu command ids are this plus the item's index in options.menu; separators use up an index too.
constexpr UINT kFirstMenuCommand = 1000;
constexpr UINT_PTR kReleaseTimer = 1;
// Resize borders of the frameless window, in device-independent pixels.
constexpr int kResizeBorder = 6;
// DWM attributes of Windows 11 (older SDK headers lack the names).
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr DWORD kDwmSystemBackdropType = 38;
constexpr int kBackdropMainWindow = 2;

// The runtime's client id in EdgeUpdate, where Microsoft documents the installed version ("pv").
constexpr wchar_t kWebView2ClientKey[] =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Any failure to open or read, or a value that is not REG_SZ, gives an empty string.
std::wstring RegistryString(HKEY root, const std::wstring& path, const wchar_t* value,
                            REGSAM view) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &raw) != ERROR_SUCCESS) {
    return {};
  }
  platform::UniqueHKey key(raw);
  // The buffer is zeroed and the size passed to the query leaves one wchar spare, so a value that
  // fills 127 characters still ends in a terminator.
  wchar_t buf[128] = {};
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(key.get(), value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return buf;
}

// The installed WebView2 runtime's version, per machine or per user; empty when there is none.
std::string WebView2RuntimeVersion() {
  struct Place {
    HKEY root;
    const wchar_t* prefix;
    REGSAM view;
  };
  for (const Place& p : {Place{HKEY_LOCAL_MACHINE, L"SOFTWARE\\", KEY_WOW64_32KEY},
                         Place{HKEY_LOCAL_MACHINE, L"SOFTWARE\\", KEY_WOW64_64KEY},
                         Place{HKEY_CURRENT_USER, L"Software\\", 0}}) {
    std::wstring pv =
        RegistryString(p.root, std::wstring(p.prefix) + kWebView2ClientKey, L"pv", p.view);
    if (!pv.empty() && pv != L"0.0.0.0") return WideToUtf8(pv);
  }
  return {};
}

// Returns null for empty or unreadable data; the caller owns any icon returned and destroys it.
HICON IconFromPng(const std::string& png, int size) {
  if (png.empty()) return nullptr;
  // Icon resources may hold PNG data; this reads it without an imaging library of our own.
  return ::CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())),
                                    static_cast<DWORD>(png.size()), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

// Converts device-independent pixels to pixels at `dpi` with rounding, e.g. 6 DIPs at 144 dpi is 9
// px.
int Scale(int dip, UINT dpi) { return ::MulDiv(dip, static_cast<int>(dpi), 96); }

Error LastError(const std::string& what) {
  return Error("shell: " + what + ": " + Win32ErrorText(::GetLastError()));
}

class Win32Shell;

class Win32Window final : public Window {
 public:
  explicit Win32Window(Win32Shell& shell) : shell_(shell) {}
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Minimise() override;
  void Maximise() override;
  void Unmaximise() override;
  void SetSize(int width, int height) override;
  void SetMinSize(int width, int height) override;
  // visible_ is atomic so this can be called from any thread.
  bool IsVisible() const override { return visible_.load(); }
  void SetCloseHook(std::function<bool()> allow_close) override;
  void ExecJS(std::string script) override;

  Win32Shell& shell_;
  // Cleared on WM_DESTROY; every queued window operation checks it first.
  HWND hwnd = nullptr;
  WindowOptions options;
  std::unique_ptr<WebView2Host> view;  // UI thread only
  // Set when the release timer or a failed view drops the web view; Show makes a new one.
  bool released = false;               // UI thread only: the view was let go while hidden
  std::atomic<bool> visible_{false};
  std::function<bool()> close_hook;   // UI thread only
  int min_width = 0, min_height = 0;  // DIPs, UI thread only
  // Paints the client area before the page covers it; deleted in the shell's destructor.
  HBRUSH background = nullptr;
  HICON icon = nullptr;
};

class Win32Tray final : public Tray {
 public:
  explicit Win32Tray(Win32Shell& shell) : shell_(shell) {}
  void SetIcon(std::string png) override;
  bool ShowNotice(const std::string& title, const std::string& body) override;

  Win32Shell& shell_;
  TrayOptions options;
  HMENU menu = nullptr;
  HICON icon = nullptr;
  // True only while NIM_ADD has succeeded; exchange(false) makes the icon's removal happen once.
  std::atomic<bool> shown{false};
};

class Win32Shell final : public DesktopShell, public Win32ShellProbe {
 public:
  ~Win32Shell() override;

  Result<StartResult> Start(const AppOptions& options, std::vector<std::string> args) override;
  Window& CreateWindow(const WindowOptions& options) override;
  Tray& CreateTray(TrayOptions options) override;
  Status Run() override;
  void Quit() override;

  // These accessors expose the handles, the tray menu and the notice for inspection from outside
  // the shell.
  void* WindowHandle() const override { return window_ ? window_->hwnd : nullptr; }
  void* TrayWindowHandle() const override { return host_; }
  unsigned TrayCallbackMessage() const override { return kTrayMessage; }
  bool TrayShown() const override { return tray_ && tray_->shown.load(); }
  std::vector<std::pair<std::string, unsigned>> TrayMenu() const override;
  // Locked because SetNotice may write from a web-view callback while another thread reads.
  std::string Notice() const override {
    std::lock_guard lock(mu_);
    return notice_;
  }

  // Runs `fn` on the user-interface thread: at once when called there, else queued.
  void OnUi(std::function<void()> fn);
  void AddTrayIcon();
  void ShowTrayMenu();
  void RunShutdownOnce();
  void SetNotice(std::string text);
  // Makes the web view that shows the page, or says in the window why there is none.
  void StartView();
  void Trace(std::string_view mark) {
    if (options_.trace) options_.trace(mark);
  }

  static LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT HandleHost(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT HandleWindow(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  AppOptions options_;
  // Compared against the caller's thread in OnUi to choose between running now and queueing.
  DWORD ui_thread_ = 0;
  HWND host_ = nullptr;
  // Zero when registration fails; HandleHost ignores zero so WM_NULL isn't taken for it.
  UINT taskbar_created_ = 0;
  std::unique_ptr<Win32SingleInstance> lock_;
  std::unique_ptr<Win32Window> window_;
  std::unique_ptr<Win32Tray> tray_;
  // Lets WM_CLOSE skip the close hook once quitting.
  std::atomic<bool> quitting_{false};
  std::atomic<bool> shutdown_done_{false};
  // Manual-reset, signalled by RunShutdownOnce; the console handler waits on it.
  platform::UniqueHandle shutdown_event_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::string notice_;                       // guarded by mu_
};

// The shell console events reach. The handler holds the lock while it uses the shell, so the
// destructor, which clears the pointer under the same lock, cannot free it from under it.
std::mutex g_console_mu;
// Set by Start and cleared by the destructor.
Win32Shell* g_console_shell = nullptr;  // guarded by g_console_mu

std::mutex g_loader_mu;
// Read at each StartView, so SetWebView2LoaderPath only affects views made afterwards.
std::wstring g_loader_path;  // guarded by g_loader_mu; empty: beside the executable

std::wstring WebView2LoaderPath() {
  std::lock_guard lock(g_loader_mu);
  return g_loader_path.empty() ? DefaultWebView2LoaderPath() : g_loader_path;
}

// Closing the console, logging off or shutting down ends the process soon after this returns:
// run the normal quit and wait (bounded) for its shutdown to finish first.
BOOL WINAPI ConsoleControl(DWORD type) {
  // Runs on a thread the console starts, not the user-interface thread, so it only queues Quit and
  // waits.
  std::lock_guard lock(g_console_mu);
  Win32Shell* shell = g_console_shell;
  if (shell == nullptr) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Quit only queues work; the wait gives the loop up to 10 seconds to finish its shutdown
      // before this returns and the process is ended.
      shell->Quit();
      ::WaitForSingleObject(shell->shutdown_event_.get(), 10000);
      return TRUE;
    default:
      // Other events are passed on to the next handler.
      return FALSE;
  }
}

Win32Shell::~Win32Shell() {
  {
    // Waits for a console event being handled (bounded: its wait ends when the shutdown ran).
    std::lock_guard lock(g_console_mu);
    // Taking the lock waits out a console handler that is still running, so the pointer is never
    // freed under it.
    if (g_console_shell == this) g_console_shell = nullptr;
  }
  // The web view is closed while its parent window still exists.
  if (window_) window_->view.reset();
  // Handles of the window system belong to the thread that made them: the shell is destroyed on
  // its user-interface thread, after Run.
  if (window_) {
    if (window_->hwnd != nullptr) ::DestroyWindow(window_->hwnd);
    if (window_->icon != nullptr) ::DestroyIcon(window_->icon);
    if (window_->background != nullptr) ::DeleteObject(window_->background);
  }
  if (tray_) {
    // A shell destroyed without Run never removed its icon, so it is removed here; after Run,
    // shown is already false.
    if (tray_->shown.exchange(false)) {  // never run: the icon would stay behind
      NOTIFYICONDATAW n{};
      n.cbSize = sizeof(n);
      n.hWnd = host_;
      n.uID = kTrayId;
      ::Shell_NotifyIconW(NIM_DELETE, &n);
    }
    if (tray_->menu != nullptr) ::DestroyMenu(tray_->menu);
    if (tray_->icon != nullptr) ::DestroyIcon(tray_->icon);
  }
  if (host_ != nullptr) ::DestroyWindow(host_);
}

Result<DesktopShell::StartResult> Win32Shell::Start(const AppOptions& options,
                                                    std::vector<std::string> args) {
  options_ = options;
  ui_thread_ = ::GetCurrentThreadId();
  SecondLaunch launch;
  launch.args = std::move(args);
  wchar_t cwd[MAX_PATH * 4] = {};
  if (::GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd) > 0) {
    launch.working_dir = WideToUtf8(cwd);
  }
  // An error fails Start; a null lock means another instance holds it and, going by
  // on_second_launch, the launch details are passed there.
  auto lock = Win32SingleInstance::Acquire(options.unique_id, launch, options.on_second_launch);
  if (!lock) return Fail(lock.error());
  // The caller learns it is the second instance and should exit without running a loop.
  if (!*lock) return StartResult::kSecondInstance;
  lock_ = std::move(*lock);

  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // WebView2 lives in a single-threaded apartment on the user-interface thread.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Manual-reset and unsignalled, so every waiter sees it once shutdown runs.
  shutdown_event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW host{sizeof(host)};
  host.lpfnWndProc = &Win32Shell::HostProc;
  host.hInstance = instance;
  host.lpszClassName = kHostClass;
  WNDCLASSEXW window{sizeof(window)};
  window.style = CS_HREDRAW | CS_VREDRAW;
  window.lpfnWndProc = &Win32Shell::WindowProc;
  window.hInstance = instance;
  window.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window.lpszClassName = kWindowClass;
  // An already registered class is accepted, so Start may run again in the same process.
  if ((!::RegisterClassExW(&host) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) ||
      (!::RegisterClassExW(&window) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)) {
    return Fail(LastError("register window classes"));
  }
  // A hidden top-level window: it runs queued work, receives the tray's messages and the
  // taskbar's restart broadcast, and hears the session end even while the main window is hidden.
  host_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kHostClass, Utf8ToWide(options.name).c_str(),
                            WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
  if (host_ == nullptr) return Fail(LastError("create the host window (no desktop?)"));
  // The taskbar broadcasts this when it restarts; HandleHost re-adds the icon on it.
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  {
    std::lock_guard lock(g_console_mu);
    g_console_shell = this;
  }
  ::SetConsoleCtrlHandler(&ConsoleControl, TRUE);
  // The console handler is installed only after the pointer is set, so it always has a shell to
  // act on.
  return StartResult::kPrimary;
}

// Replaces any previous window object; the window gets the shell as its creation parameter, and
// HandleWindow reads window_ to reach it.
Window& Win32Shell::CreateWindow(const WindowOptions& o) {
  window_ = std::make_unique<Win32Window>(*this);
  Win32Window& w = *window_;
  w.options = o;
  w.min_width = o.min_width;
  w.min_height = o.min_height;
  w.background = ::CreateSolidBrush(RGB(o.bg_red, o.bg_green, o.bg_blue));
  // The system DPI sizes the first window; WM_DPICHANGED resizes it when it moves to another
  // monitor.
  const UINT dpi = ::GetDpiForSystem();
  // Defaults to 960×640 DIPs, which is 1440×960 pixels at 144 dpi.
  const int width = Scale(o.width > 0 ? o.width : 960, dpi);
  const int height = Scale(o.height > 0 ? o.height : 640, dpi);
  RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Centred in the work area: a 1920-pixel-wide area and a 1440-pixel window give x = 240.
  const int x = work.left + ((work.right - work.left) - width) / 2;
  const int y = work.top + ((work.bottom - work.top) - height) / 2;
  // Created with a standard frame, which WM_NCCALCSIZE then removes so the page draws its own
  // title bar.
  w.hwnd = ::CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, Utf8ToWide(o.title).c_str(),
                             WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), this);
  if (w.hwnd != nullptr) {
    BOOL dark = TRUE;
    ::DwmSetWindowAttribute(w.hwnd, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
    int backdrop = kBackdropMainWindow;
    ::DwmSetWindowAttribute(w.hwnd, kDwmSystemBackdropType, &backdrop, sizeof(backdrop));
    w.icon = IconFromPng(options_.icon_png, Scale(32, dpi));
    if (w.icon != nullptr) {
      ::SendMessageW(w.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(w.icon));
      ::SendMessageW(w.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(w.icon));
    }
    // The view is started before showing so its visibility matches the window.
    StartView();
    if (!o.hidden) {
      ::ShowWindow(w.hwnd, SW_SHOWNORMAL);
      w.visible_ = true;
    }
  }
  // Returns the window object even when window creation failed; every operation then does nothing
  // because hwnd is null.
  return w;
}

// Builds the popup menu and icon at once; adding the icon goes through OnUi, which runs it now
// when called on the user-interface thread.
Tray& Win32Shell::CreateTray(TrayOptions options) {
  tray_ = std::make_unique<Win32Tray>(*this);
  Win32Tray& t = *tray_;
  t.options = std::move(options);
  t.menu = ::CreatePopupMenu();
  for (size_t i = 0; i < t.options.menu.size(); ++i) {
    const auto& item = t.options.menu[i];
    if (item.IsSeparator()) {
      ::AppendMenuW(t.menu, MF_SEPARATOR, 0, nullptr);
    } else {
      // The third item (i = 2) gets id 1002; WM_COMMAND maps it back by subtracting
      // kFirstMenuCommand.
      const UINT id = kFirstMenuCommand + static_cast<UINT>(i);
      ::AppendMenuW(t.menu, MF_STRING, id, Utf8ToWide(item.label).c_str());
      if (item.default_item) ::SetMenuDefaultItem(t.menu, id, FALSE);
    }
  }
  t.icon = IconFromPng(t.options.icon_png, ::GetSystemMetrics(SM_CXSMICON));
  OnUi([this] { AddTrayIcon(); });
  return t;
}

// Also runs when the taskbar restarts; n.uID and hWnd must match the ones used later for
// NIM_MODIFY and NIM_DELETE.
void Win32Shell::AddTrayIcon() {
  if (!tray_ || host_ == nullptr) return;
  NOTIFYICONDATAW n{};
  n.cbSize = sizeof(n);
  n.hWnd = host_;
  n.uID = kTrayId;
  n.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  n.uCallbackMessage = kTrayMessage;
  n.hIcon = tray_->icon;
  // Cut to one less than szTip's size; n was zeroed, so the tip stays terminated.
  const std::wstring tip = Utf8ToWide(tray_->options.tooltip).substr(0, std::size(n.szTip) - 1);
  tip.copy(n.szTip, tip.size());
  tray_->shown = ::Shell_NotifyIconW(NIM_ADD, &n) != FALSE;
}

// An empty text clears the notice; the invalidation makes WM_PAINT draw or erase it.
void Win32Shell::SetNotice(std::string text) {
  {
    std::lock_guard lock(mu_);
    notice_ = std::move(text);
  }
  if (window_ && window_->hwnd != nullptr) ::InvalidateRect(window_->hwnd, nullptr, TRUE);
}

void Win32Shell::StartView() {
  Win32Window& w = *window_;
  // The old view is dropped before anything else, so a retry never leaves two views on one window.
  w.view.reset();
  w.released = false;
  // Hosting the page needs the WebView2 runtime; without it the window explains itself.
  if (WebView2RuntimeVersion().empty()) {
    SetNotice(kWebViewMissingNotice);
    return;
  }
  WebView2Host::Options vo;
  vo.parent = w.hwnd;
  vo.loader_path = WebView2LoaderPath();
  vo.data_dir = Utf8ToWide(options_.webview_data_dir);
  vo.start_path = w.options.start_path;
  vo.assets = options_.assets;
  vo.bg_red = w.options.bg_red;
  vo.bg_green = w.options.bg_green;
  vo.bg_blue = w.options.bg_blue;
  vo.bg_alpha = w.options.bg_alpha;
  vo.on_ui = [this](std::function<void()> fn) { OnUi(std::move(fn)); };
  vo.on_state = [this](bool ok, const std::string& why) {
    // A success clears any earlier notice; a failure shows the fixed prefix followed by the
    // reason.
    SetNotice(ok ? std::string() : kWebViewFailedNotice + why);
    // A web view that could not be made or was lost is made again the next time the window is
    // shown (the tray's "Открыть окно", a second launch).
    if (!ok && window_) window_->released = true;
  };
  vo.trace = options_.trace;
  // A failure here is always described as a missing loader, whatever the underlying error.
  auto view = WebView2Host::Create(std::move(vo));
  if (!view) {
    SetNotice(kWebViewLoaderMissingNotice);
    return;
  }
  w.view = std::move(*view);
  // A window created hidden starts with a hidden view until Show sets visible_.
  w.view->SetVisible(w.visible_.load() || !w.options.hidden);
}

// Runs when the tray icon is right-clicked and shows the menu at the cursor; commands come back as
// WM_COMMAND to the host window.
void Win32Shell::ShowTrayMenu() {
  if (!tray_ || tray_->menu == nullptr) return;
  POINT pt{};
  ::GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if our window is in the foreground.
  ::SetForegroundWindow(host_);
  ::TrackPopupMenuEx(tray_->menu, TPM_RIGHTBUTTON, pt.x, pt.y, host_, nullptr);
  ::PostMessageW(host_, WM_NULL, 0, 0);
}

// Read back from the menu itself; separators come out as an empty label with id 0, and an item
// that can't be read is skipped.
std::vector<std::pair<std::string, unsigned>> Win32Shell::TrayMenu() const {
  std::vector<std::pair<std::string, unsigned>> out;
  if (!tray_ || tray_->menu == nullptr) return out;
  const int count = ::GetMenuItemCount(tray_->menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{sizeof(info)};
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = static_cast<UINT>(std::size(text));
    if (!::GetMenuItemInfoW(tray_->menu, static_cast<UINT>(i), TRUE, &info)) continue;
    if (info.fType & MFT_SEPARATOR) {
      out.emplace_back("", 0);
    } else {
      out.emplace_back(WideToUtf8(text), info.wID);
    }
  }
  return out;
}

// On the user-interface thread fn runs at once, nested inside the caller; elsewhere closures run
// later in the order they were queued.
void Win32Shell::OnUi(std::function<void()> fn) {
  if (::GetCurrentThreadId() == ui_thread_) {
    fn();
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  ::PostMessageW(host_, kRunQueued, 0, 0);
}

// The first caller runs the shutdown and later callers return at once, whichever path (loop end,
// session end) comes first.
void Win32Shell::RunShutdownOnce() {
  if (shutdown_done_.exchange(true)) return;
  if (tray_ && tray_->shown.exchange(false)) {
    NOTIFYICONDATAW n{};
    n.cbSize = sizeof(n);
    n.hWnd = host_;
    n.uID = kTrayId;
    ::Shell_NotifyIconW(NIM_DELETE, &n);
  }
  // on_shutdown runs before the event is set, so the console handler's wait covers it.
  if (options_.on_shutdown) options_.on_shutdown();
  ::SetEvent(shutdown_event_.get());
}

Status Win32Shell::Run() {
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // Zero means WM_QUIT, posted only by Quit.
    if (got == 0) break;
    if (got == -1) return Fail(LastError("message loop"));
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  RunShutdownOnce();
  return Ok();
}

// Safe to call from any thread; the work itself always runs on the user-interface thread.
void Win32Shell::Quit() {
  OnUi([this] {
    // Set first so the window can be destroyed without asking the close hook.
    quitting_ = true;
    // The view goes before its parent window.
    if (window_) window_->view.reset();
    if (window_ && window_->hwnd != nullptr) ::DestroyWindow(window_->hwnd);
    ::PostQuitMessage(0);
  });
}

// Messages that arrive before WM_NCCREATE find no shell stored and go to the default procedure.
LRESULT CALLBACK Win32Shell::HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self != nullptr ? self->HandleHost(hwnd, msg, wp, lp)
                         : ::DefWindowProcW(hwnd, msg, wp, lp);
}

// Handles queued work, tray callbacks, taskbar restarts, menu commands and the end of the session.
LRESULT Win32Shell::HandleHost(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunQueued) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      // The queue is swapped out so closures run without holding mu_; one that queues more posts a
      // new message.
      work.swap(queue_);
    }
    for (auto& fn : work) fn();
    return 0;
  }
  if (msg == kTrayMessage) {
    // The low word of lp carries the mouse or notification event on the tray icon.
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP:
        if (tray_ && tray_->options.on_click) tray_->options.on_click();
        break;
      case NIN_BALLOONUSERCLICK:
        if (tray_ && tray_->options.on_notice_click) tray_->options.on_notice_click();
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        ShowTrayMenu();
        break;
      default:
        break;
    }
    return 0;
  }
  // The zero check stops WM_NULL, which ShowTrayMenu posts, from being taken for a failed
  // registration's zero.
  if (msg == taskbar_created_ && taskbar_created_ != 0) {
    // Explorer restarted: the notification area forgot our icon.
    AddTrayIcon();
    return 0;
  }
  switch (msg) {
    case WM_COMMAND: {
      const UINT id = LOWORD(wp);
      // Ids below 1000 fail the first test, and the unsigned difference keeps higher ids within
      // the menu's items.
      if (tray_ && id >= kFirstMenuCommand && id - kFirstMenuCommand < tray_->options.menu.size()) {
        const auto& item = tray_->options.menu[id - kFirstMenuCommand];
        if (item.action) item.action();
      }
      return 0;
    }
    case WM_QUERYENDSESSION:
      // Lets the session end without delay.
      return TRUE;
    case WM_ENDSESSION:
      // The session ends and the process with it once this returns: the same shutdown as a quit
      // (the system proxy is given back) runs now.
      if (wp != FALSE) {
        // A session that is not really ending (wp false) changes nothing.
        quitting_ = true;
        RunShutdownOnce();
      }
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Both window procedures store and use the Win32Shell, not the window object.
LRESULT CALLBACK Win32Shell::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self != nullptr ? self->HandleWindow(hwnd, msg, wp, lp)
                         : ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT Win32Shell::HandleWindow(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // window_ is set before the window is created, so w is present during creation, though w->hwnd
  // is still null then.
  Win32Window* w = window_.get();
  switch (msg) {
    case WM_NCCALCSIZE:
      // Returning 0 for wp TRUE makes the whole window rectangle client area.
      if (wp == TRUE) {
        // No frame or caption: the page draws its own title bar. A maximised window would
        // overhang the screen by the (invisible) frame, so it is inset by that much.
        if (::IsZoomed(hwnd)) {
          auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
          const UINT dpi = ::GetDpiForWindow(hwnd);
          // The frame is the sizing frame plus padding at the window's DPI; each edge is inset by
          // that amount.
          const int frame = ::GetSystemMetricsForDpi(SM_CXFRAME, dpi) +
                            ::GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
          p->rgrc[0].left += frame;
          p->rgrc[0].right -= frame;
          p->rgrc[0].top += frame;
          p->rgrc[0].bottom -= frame;
        }
        return 0;
      }
      break;
    case WM_NCHITTEST: {
      // A maximised window has no resize edges.
      if (::IsZoomed(hwnd)) return HTCLIENT;
      // Cast through short because screen coordinates can be negative on monitors left of or above
      // the primary one.
      POINT pt{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
      RECT r;
      ::GetWindowRect(hwnd, &r);
      // 6 DIPs is 6 px at 96 dpi and 9 px at 144 dpi.
      const int b = Scale(kResizeBorder, ::GetDpiForWindow(hwnd));
      // The corners are tested before the edges, so a point in both bands resizes diagonally.
      const bool left = pt.x < r.left + b, right = pt.x >= r.right - b;
      const bool top = pt.y < r.top + b, bottom = pt.y >= r.bottom - b;
      if (top && left) return HTTOPLEFT;
      if (top && right) return HTTOPRIGHT;
      if (bottom && left) return HTBOTTOMLEFT;
      if (bottom && right) return HTBOTTOMRIGHT;
      if (left) return HTLEFT;
      if (right) return HTRIGHT;
      if (top) return HTTOP;
      if (bottom) return HTBOTTOM;
      return HTCLIENT;
    }
    case WM_GETMINMAXINFO:
      if (w != nullptr) {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        const UINT dpi = ::GetDpiForWindow(hwnd);
        // Set when the minimum is positive; SetMinSize takes effect at the next size change.
        if (w->min_width > 0) mm->ptMinTrackSize.x = Scale(w->min_width, dpi);
        if (w->min_height > 0) mm->ptMinTrackSize.y = Scale(w->min_height, dpi);
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      // The system's suggested rectangle for the new DPI is applied as it is.
      const auto* r = reinterpret_cast<RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND:
      if (w != nullptr && w->background != nullptr) {
        RECT r;
        ::GetClientRect(hwnd, &r);
        ::FillRect(reinterpret_cast<HDC>(wp), &r, w->background);
        // Returning 1 tells the system the background is erased, which avoids a white flash before
        // the page paints.
        return 1;
      }
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      // Drawn only when there is a notice, in a light colour on the window's background with a
      // 32-DIP margin.
      const std::wstring text = Utf8ToWide(Notice());
      if (!text.empty()) {
        RECT r;
        ::GetClientRect(hwnd, &r);
        const int margin = Scale(32, ::GetDpiForWindow(hwnd));
        ::InflateRect(&r, -margin, -margin);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, RGB(235, 235, 240));
        ::SelectObject(dc, ::GetStockObject(DEFAULT_GUI_FONT));
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
                    DT_WORDBREAK | DT_NOPREFIX);
      }
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SIZE:
      // Keeps the web view's bounds equal to the client area.
      if (w != nullptr && w->view) w->view->Resize();
      break;
    case WM_SHOWWINDOW:
      // Kept in step with the system's show and hide, not only the shell's own calls.
      if (w != nullptr) w->visible_ = wp != FALSE;
      break;
    case WM_ACTIVATE:
      if (w != nullptr && w->options.on_focus_changed) {
        w->options.on_focus_changed(LOWORD(wp) != WA_INACTIVE);
      }
      break;
    case WM_TIMER:
      // One-shot: the timer is killed at once.
      if (wp == kReleaseTimer && w != nullptr) {
        ::KillTimer(hwnd, kReleaseTimer);
        // Hidden long enough: the web view and its processes go; the tray and engine stay.
        if (!w->visible_ && w->view) {
          w->view.reset();
          w->released = true;
          Trace("view-released");
        }
        return 0;
      }
      break;
    case WM_CLOSE:
      // A close hook that returns false keeps the window open.
      if (!quitting_ && w != nullptr && w->close_hook && !w->close_hook()) return 0;
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (w != nullptr) {
        // Closing the window does not end the program: the loop keeps running with the tray, and
        // only Quit posts WM_QUIT.
        w->visible_ = false;
        w->hwnd = nullptr;
      }
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// Makes the window visible, restoring it if minimised, and rebuilds the web view if it was
// released.
void Win32Window::Show() {
  shell_.OnUi([this] {
    if (hwnd == nullptr) return;
    ::KillTimer(hwnd, kReleaseTimer);
    ::ShowWindow(hwnd, ::IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    visible_ = true;
    // The view was released or lost, so a new one is made and its page loads from the start.
    if (released) {
      // A new web view: its page reads the current state when it loads.
      shell_.StartView();
      if (options.on_view_rebuilt) options.on_view_rebuilt();
      shell_.Trace("view-rebuilt");
    }
    if (view) view->SetVisible(true);
  });
}

// Hides the window and, when release_hidden_after_s is positive, arms the timer that drops the web
// view.
void Win32Window::Hide() {
  shell_.OnUi([this] {
    if (hwnd == nullptr) return;
    ::ShowWindow(hwnd, SW_HIDE);
    visible_ = false;
    if (view) view->SetVisible(false);
    if (view && options.release_hidden_after_s > 0) {
      // Capped at a day: 90000 s becomes 86,400,000 ms, while 30 s gives 30,000 ms.
      const UINT ms = options.release_hidden_after_s > 24 * 3600
                          ? 24u * 3600u * 1000u
                          : static_cast<UINT>(options.release_hidden_after_s) * 1000u;
      ::SetTimer(hwnd, kReleaseTimer, ms, nullptr);
    }
  });
}

void Win32Window::Focus() {
  shell_.OnUi([this] {
    if (hwnd == nullptr) return;
    ::SetForegroundWindow(hwnd);
    ::SetFocus(hwnd);
  });
}

void Win32Window::Minimise() {
  shell_.OnUi([this] {
    if (hwnd != nullptr) ::ShowWindow(hwnd, SW_MINIMIZE);
  });
}

void Win32Window::Maximise() {
  shell_.OnUi([this] {
    if (hwnd != nullptr) ::ShowWindow(hwnd, SW_MAXIMIZE);
  });
}

void Win32Window::Unmaximise() {
  shell_.OnUi([this] {
    if (hwnd != nullptr && ::IsZoomed(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
  });
}

void Win32Window::SetSize(int width, int height) {
  // The size is in DIPs and is scaled by the window's current DPI; position and z-order stay.
  shell_.OnUi([this, width, height] {
    if (hwnd == nullptr) return;
    const UINT dpi = ::GetDpiForWindow(hwnd);
    ::SetWindowPos(hwnd, nullptr, 0, 0, Scale(width, dpi), Scale(height, dpi),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

// Only stores the minimum; WM_GETMINMAXINFO applies it on the next resize.
void Win32Window::SetMinSize(int width, int height) {
  shell_.OnUi([this, width, height] {
    min_width = width;
    min_height = height;
  });
}

void Win32Window::SetCloseHook(std::function<bool()> allow_close) {
  // The hook is stored on the user-interface thread, where WM_CLOSE calls it.
  shell_.OnUi([this, hook = std::move(allow_close)]() mutable { close_hook = std::move(hook); });
}

void Win32Window::ExecJS(std::string script) {
  shell_.OnUi([this, script = std::move(script)] {
    // Without a web view the script is dropped: the next page reads the state when it loads.
    if (view) view->ExecuteScript(script);
  });
}

// Replaces the tray icon from PNG data on the user-interface thread.
void Win32Tray::SetIcon(std::string png) {
  shell_.OnUi([this, png = std::move(png)] {
    HICON next = IconFromPng(png, ::GetSystemMetrics(SM_CXSMICON));
    // Unreadable data leaves the current icon in place.
    if (next == nullptr) return;
    NOTIFYICONDATAW n{};
    n.cbSize = sizeof(n);
    n.hWnd = shell_.host_;
    n.uID = kTrayId;
    n.uFlags = NIF_ICON;
    n.hIcon = next;
    // When the icon is not shown, the new icon is only stored; AddTrayIcon uses it next time.
    if (shown) ::Shell_NotifyIconW(NIM_MODIFY, &n);
    // The old icon is destroyed only after the notification area has the new one.
    if (icon != nullptr) ::DestroyIcon(icon);
    icon = next;
  });
}

bool Win32Tray::ShowNotice(const std::string& title, const std::string& body) {
  shell_.OnUi([this, title, body] {
    // No balloon is shown without an icon in the notification area.
    if (!shown) return;
    NOTIFYICONDATAW n{};
    n.cbSize = sizeof(n);
    n.hWnd = shell_.host_;
    n.uID = kTrayId;
    n.uFlags = NIF_INFO;
    n.dwInfoFlags = NIIF_INFO;
    // Title and text are cut to fit their fixed buffers, leaving room for the terminator.
    const std::wstring t = Utf8ToWide(title).substr(0, std::size(n.szInfoTitle) - 1);
    t.copy(n.szInfoTitle, t.size());
    const std::wstring b = Utf8ToWide(body).substr(0, std::size(n.szInfo) - 1);
    b.copy(n.szInfo, b.size());
    ::Shell_NotifyIconW(NIM_MODIFY, &n);
  });
  // Always true, since the work is queued; the call's result is not known here.
  return true;
}

}  // namespace

std::unique_ptr<DesktopShell> NewWin32Shell() { return std::make_unique<Win32Shell>(); }

// An empty path goes back to the loader beside the executable.
void SetWebView2LoaderPath(const std::string& path) {
  std::lock_guard lock(g_loader_mu);
  g_loader_path = Utf8ToWide(path);
}

}  // namespace lodestel::shell

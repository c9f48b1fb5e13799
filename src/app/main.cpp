// The process entry: flags, runtime directory, backend, desktop shell with its window and tray,
// the window actions handed to the backend, and the event loop until the user quits.
#ifdef _WIN32
#include <windows.h>
// after <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/flags.h"
#include "backend/backend.h"
#include "backend/event_hub.h"
#include "backend/tray_icon.h"
#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "bridge/embedded_files.h"
#include "bridge/middleware.h"
#include "bridge/static_files.h"
#include "platform/desktop_notifier.h"
#include "platform/executable.h"
#include "proxycore/provisioning.h"
#include "settings/settings.h"
#include "shell/desktop_shell.h"
#ifdef _WIN32
#include "base/win_util.h"
#include "shell/win32/win32_shell.h"
#else
#include "shell/gtk/gtk_shell.h"
#endif

namespace lodestel::app {
namespace {

using backend::Backend;

constexpr std::string_view kAppName = "Lodestel";
constexpr std::string_view kAppDescription = "Lodestel Native Windows 11 Desktop Client";
constexpr std::string_view kWindowTitle = "Lodestel";
constexpr std::string_view kTrayTooltip = "Lodestel Desktop";
constexpr std::string_view kWebViewDataDir = "webview";
constexpr std::string_view kTrayIconDir = "tray";

struct Layout {
  int width, height, min_width, min_height;
};
constexpr Layout kCompactLayout{430, 580, 400, 520};
constexpr Layout kFullLayout{960, 640, 820, 560};

// Test builds only: when LODESTEL_TEST_STATE_FILE names a file, the entry writes the state
// snapshot there after every bridge call of the page and once more after the shutdown callback,
// so a test driving the real process can read bootMs and see that Shutdown ran. Beside it go the
// process's milestones (`timeline`: [mark, ms since main], `bootEpochMs`: main in Unix
// milliseconds) and the page's own timings (`page`), for the start-up benchmark. A shipped
// program has no such hook.
class TestStateFile {
 public:
  TestStateFile(Backend& b, Backend::BootClock::time_point boot_start,
                std::chrono::system_clock::time_point boot_wall)
      : b_(b), boot_start_(boot_start) {
#if LODESTEL_TEST_HOOKS
    const char* p = std::getenv("LODESTEL_TEST_STATE_FILE");
    if (p && *p) path_ = p;
#endif
    boot_epoch_ms_ =
        std::chrono::duration<double, std::milli>(boot_wall.time_since_epoch()).count();
  }
  bool enabled() const { return !path_.empty(); }
  // Only kept in memory: the next write carries it (no file work in the start-up path).
  void Mark(std::string_view name) {
    if (!enabled()) return;
    double ms =
        std::chrono::duration<double, std::milli>(Backend::BootClock::now() - boot_start_).count();
    std::lock_guard lock(mu_);
    timeline_.push_back(ordered_json::array({std::string(name), ms}));
  }
  void SetPage(json page) {
    std::lock_guard lock(mu_);
    page_ = std::move(page);
  }
  void Write(bool shutdown) {
    if (!enabled()) return;
    ordered_json j;
    j["state"] = backend::AppStateToJson(b_.snapshotState());
    j["windowHidden"] = b_.WindowHidden();
    j["shutdown"] = shutdown;
    std::lock_guard lock(mu_);
    j["bootEpochMs"] = boot_epoch_ms_;
    j["timeline"] = timeline_;
    j["page"] = page_;
    if (done_) return;
    done_ = shutdown;
    (void)AtomicWriteFile(path_, EncodeJson(j), kPermFile);
  }

 private:
  Backend& b_;
  const Backend::BootClock::time_point boot_start_;
  double boot_epoch_ms_ = 0;
  std::string path_;
  std::mutex mu_;
  bool done_ = false;
  ordered_json timeline_ = ordered_json::array();
  json page_;
};

// Test builds only: after the page reports its first paint, it is asked for its own timings
// (navigation, resources, paint entries, marks), which come back to this path.
constexpr std::string_view kTestTimingPath = "/__lodestel_test/timing";
constexpr std::string_view kFirstPaintRoute = "/api/zelq/win/ReportFirstPaint";

std::string PageTimingScript() {
  return StrFormat(R"JS((() => {
  const pick = (e, keys) => Object.fromEntries(keys.map((k) => [k, e[k]]));
  const send = () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const out = {
      timeOrigin: performance.timeOrigin,
      nav: nav ? pick(nav, ['fetchStart', 'requestStart', 'responseStart', 'responseEnd',
                            'domInteractive', 'domContentLoadedEventStart',
                            'domContentLoadedEventEnd', 'loadEventEnd']) : null,
      paint: performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]),
      marks: performance.getEntriesByType('mark').map((e) => [e.name, e.startTime]),
      resources: performance.getEntriesByType('resource').map((e) =>
          [e.name, e.initiatorType, e.startTime, e.responseEnd]),
      fonts: Array.from(document.fonts || []).map((f) => [f.family, f.status]),
    };
    fetch('%s', {method: 'POST', body: JSON.stringify(out)}).catch(() => {});
  };
  setTimeout(send, 0);
})();)JS",
                   std::string(kTestTimingPath).c_str());
}

// Test builds only: LODESTEL_TEST_MIRROR (a base URL) and LODESTEL_TEST_MIRROR_KEY (its Base64
// SPKI public key) replace the build's mirrors and key, so a test can drive the real process in
// normal mode against a loopback mirror.
backend::BackendOptions TestBackendOptions() {
  backend::BackendOptions o;
#if LODESTEL_TEST_HOOKS
  const char* mirror = std::getenv("LODESTEL_TEST_MIRROR");
  const char* key = std::getenv("LODESTEL_TEST_MIRROR_KEY");
  if (mirror && *mirror && key && *key) {
    o.provisioning.mirrors = {mirror};
    o.provisioning.public_key = key;
  }
#endif
  return o;
}

void ApplyTestMirror(Backend& b) {
#if LODESTEL_TEST_HOOKS
  const char* mirror = std::getenv("LODESTEL_TEST_MIRROR");
  const char* key = std::getenv("LODESTEL_TEST_MIRROR_KEY");
  if (mirror && *mirror && key && *key) {
    b.Profiles().Mirrors = {mirror};
    b.Profiles().PubKeySPKIB64 = key;
  }
#else
  (void)b;
#endif
}

// Test builds only: when LODESTEL_TEST_PAGE_FILE names a file, the page is asked twice a second
// what it shows, and the answer is written there as JSON: what the user sees, not the backend
// (the dial's text, the open screen, the search text, the diagnostics verdict). When
// LODESTEL_TEST_PAGE_SCRIPT names a file, a script found there is run in the page once (the file
// is removed): a test acts on the page as a user would. The script alone (no page file) asks the
// page nothing, so a measurement of the shown window's CPU can act on the page without the
// questions' own cost.
constexpr std::string_view kTestPagePath = "/__lodestel_test/page";

class TestPageProbe {
 public:
  TestPageProbe() {
#if LODESTEL_TEST_HOOKS
    const char* p = std::getenv("LODESTEL_TEST_PAGE_FILE");
    if (p && *p) path_ = p;
    const char* script = std::getenv("LODESTEL_TEST_PAGE_SCRIPT");
    if (script && *script) script_path_ = script;
#endif
  }
  ~TestPageProbe() { Stop(); }
  bool enabled() const { return !path_.empty(); }
  void Start(std::atomic<shell::Window*>& window) {
    if (path_.empty() && script_path_.empty()) return;
    thread_ = std::jthread([this, &window](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      while (!st.stop_requested()) {
        if (shell::Window* w = window.load()) {
          std::error_code ec;
          if (!script_path_.empty() && std::filesystem::exists(script_path_, ec)) {
            auto script = ReadFile(script_path_);
            std::filesystem::remove(script_path_, ec);
            if (script) w->ExecJS(*script);
          }
          if (!path_.empty()) {
            w->ExecJS(StrFormat(
              "(() => { const t = (id) => { const e = document.getElementById(id); "
              "return e ? (e.value ?? e.textContent) : ''; }; "
              "const tab = document.querySelector('.tab-view.active'); "
              "fetch('%s', {method: 'POST', body: JSON.stringify({dial: t('dialStateLabel'), "
              "tab: tab ? tab.dataset.tab : '', search: t('splitSearchInput'), "
              "verdict: t('diagVerdictBadge')})}).catch(() => {}); })();",
              std::string(kTestPagePath).c_str()));
          }
        }
        std::unique_lock lock(mu);
        cv.wait_for(lock, st, std::chrono::milliseconds(500), [] { return false; });
      }
    });
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  void Write(const std::string& body) {
    if (enabled()) (void)AtomicWriteFile(path_, body, kPermFile);
  }

 private:
  std::string path_;
  std::string script_path_;
  std::jthread thread_;
};

// Test builds only: LODESTEL_TEST_FRONTEND_DIR names a folder of page files served instead of the
// embedded ones, so one build can measure two versions of the pages side by side.
class TestFrontend {
 public:
  // The folder's files (hidden ones left out), or nothing when the hook is not set.
  Result<bool> Load() {
#if LODESTEL_TEST_HOOKS
    const char* dir = std::getenv("LODESTEL_TEST_FRONTEND_DIR");
    if (dir == nullptr || *dir == '\0') return false;
    const std::filesystem::path root = PathFromUtf8(dir);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string rel = PathToUtf8(std::filesystem::relative(it->path(), root, ec));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      if (rel.empty() || rel[0] == '.' || rel.find("/.") != std::string::npos) continue;
      auto data = ReadFile(it->path());
      if (!data) return Fail(std::move(data).error());
      names_.push_back(rel);
      data_.push_back(std::move(*data));
    }
    if (ec) return Fail("test frontend: " + std::string(dir) + ": " + ec.message());
    for (size_t i = 0; i < names_.size(); ++i) files_.push_back({names_[i], data_[i]});
    std::sort(files_.begin(), files_.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return true;
#else
    return false;
#endif
  }
  std::span<const bridge::EmbeddedFile> files() const { return files_; }

 private:
  // Deques: the views in files_ point into elements that never move.
  std::deque<std::string> names_, data_;
  std::vector<bridge::EmbeddedFile> files_;
};

// Test builds only: LODESTEL_TEST_CONNECT_STEP_MS sets the pause after each simulated connect
// step, so that "connecting" lasts as long as a measurement of it needs.
void ApplyTestConnectStep(Backend& b) {
#if LODESTEL_TEST_HOOKS
  const char* v = std::getenv("LODESTEL_TEST_CONNECT_STEP_MS");
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  const long ms = std::strtol(v, &end, 10);
  if (end != v && *end == '\0' && ms >= 0) {
    b.VPN().connect_timings.simulated_step = std::chrono::milliseconds(ms);
  }
#else
  (void)b;
#endif
}

// The bridge handler behind the shell's asset serving.
shell::AssetHandler AssetsThrough(bridge::Handler handler, TestStateFile* test_state,
                                  TestPageProbe* probe, std::function<void(std::string)> exec_js) {
  return [handler = std::move(handler), test_state, probe, exec_js = std::move(exec_js)](
             const shell::AssetRequest& in, shell::AssetReplyWriter& out) {
    if (probe && probe->enabled() && in.path == kTestPagePath) {
      probe->Write(in.body);
      out.SetStatus(204);
      return;
    }
    if (test_state && test_state->enabled() && in.path == kTestTimingPath) {
      test_state->SetPage(ParseJsonLenient(in.body));
      test_state->Write(false);
      out.SetStatus(204);
      return;
    }
    if (test_state && test_state->enabled() && in.path == "/") test_state->Mark("page-requested");
    bridge::Request req;
    req.method = in.method;
    req.path = in.path;
    req.query = in.query;
    req.headers = in.headers;
    req.body = in.body;
    req.body_cut = in.body_cut;
    req.can_stream = out.CanFlush();
    bridge::Reply rep = handler(req);
    out.SetStatus(rep.status);
    for (auto& [name, value] : rep.headers) out.AddHeader(name, value);
    if (rep.stream) {
      struct Writer final : bridge::StreamWriter {
        shell::AssetReplyWriter& w;
        explicit Writer(shell::AssetReplyWriter& w) : w(w) {}
        bool Write(std::string_view data) override {
          w.Write(data);
          return !w.Done()->Done();
        }
        bool Flush() override { return w.Flush(); }
        const net::ContextPtr& Done() const override { return w.Done(); }
      } writer(out);
      rep.stream(writer);
    } else {
      out.Write(rep.body);
    }
    if (test_state && test_state->enabled() && StartsWith(in.path, bridge::kRpcPrefix)) {
      if (in.path == kFirstPaintRoute) {
        test_state->Mark("first-paint-reported");
        exec_js(PageTimingScript());
      }
      test_state->Write(false);
    }
  };
}

int Run(int argc, char** argv) {
  // 1. The first-paint measure counts from here. The executable's path is taken now, before an
  // update can move the running file aside.
  const auto boot_start = Backend::BootClock::now();
  const auto boot_wall = std::chrono::system_clock::now();
  (void)platform::ExecutablePath();

  // 2. Flags; nothing is created before they are known to be good.
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = PathToUtf8(PathFromUtf8(argc > 0 ? argv[0] : "lodestel").filename());
  FlagParse parsed = ParseFlags(args);
  // Asked for, the usage is the program's output; after a usage error it explains the error.
  if (parsed.outcome == FlagParse::Outcome::kHelp) {
    std::fputs(Usage(program).c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == FlagParse::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), Usage(program).c_str());
    return 2;
  }
  const Flags flags = parsed.flags;
  const bool smoke = flags.ui_smoke || settings::IsIsolatedRuntime();

  // 3-4. Runtime directory and backend.
  const std::string runtime_dir = settings::ResolveRuntimeDir();
  std::unique_ptr<Backend> b = Backend::NewBackend(runtime_dir, smoke, TestBackendOptions());
  ApplyTestMirror(*b);
  b->SetBootStart(boot_start);
  TestStateFile test_state(*b, boot_start, boot_wall);
  test_state.Mark("backend-ready");
  TestPageProbe page_probe;

  ApplyTestConnectStep(*b);
  // Network changes and wake-ups reach the engine from here on; what cannot be watched is logged.
  (void)b->StartNetworkWatch();

  // 5. The embedded page files.
  auto frontend = bridge::FrontendFiles();
  TestFrontend test_frontend;
  if (auto loaded = test_frontend.Load(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  } else if (*loaded) {
    frontend = test_frontend.files();
  }
  bool has_index = false;
  for (const auto& f : frontend) has_index = has_index || f.path == "index.html";
  if (!has_index) {
    std::fprintf(stderr, "embed frontend: %s\n", "index.html is not embedded");
    return 1;
  }

  // 6-8. Single-instance key, web view data folder, application icon.
  const std::string unique_id = UniqueAppID(smoke);
  const std::filesystem::path webview_dir = PathFromUtf8(runtime_dir) / kWebViewDataDir;
  (void)EnsureDir(webview_dir);  // the web view reports its own failure if it cannot start
  const std::string& icon = backend::RenderTrayIconPNG(backend::kStatusDisconnected);

  // Cells shared by the actions below; they live for the whole run.
  std::atomic<shell::Window*> window_holder{nullptr};
  std::atomic<bool> quitting{false};
  std::atomic<bool> maximised{false};
#ifdef _WIN32
  std::unique_ptr<shell::DesktopShell> app = shell::NewWin32Shell();
#else
  std::unique_ptr<shell::DesktopShell> app = shell::NewGtkDesktopShell();
#endif
  shell::Tray* tray = nullptr;

  auto show_window = [&] {
    b->SetWindowHidden(false);
    if (shell::Window* w = window_holder.load()) {
      w->Show();
      w->Focus();
    }
  };
  auto hide_to_tray = [&] {
    b->SetWindowHidden(true);
    if (shell::Window* w = window_holder.load()) w->Hide();
  };
  auto quit = [&] {
    quitting.store(true);
    app->Quit();
  };

  // 9. The shell application.
  shell::AppOptions opts;
  opts.name = kAppName;
  opts.description = kAppDescription;
  opts.icon_png = icon;
  opts.unique_id = unique_id;
  opts.on_second_launch = [&](const shell::SecondLaunch&) {
    if (shell::Window* w = window_holder.load()) {
      b->SetWindowHidden(false);
      w->Show();
      w->Focus();
    }
  };
  opts.on_shutdown = [&] {
    b->Shutdown();
    test_state.Write(true);
  };
  opts.webview_data_dir = PathToUtf8(webview_dir);
  opts.tray_icon_dir = PathToUtf8(PathFromUtf8(runtime_dir) / kTrayIconDir);
  bridge::Handler files = bridge::NewStaticFileServer(frontend);
  opts.assets = AssetsThrough(bridge::NewBridgeMiddleware(*b)(files), &test_state, &page_probe,
                              [&window_holder](std::string script) {
                                if (shell::Window* w = window_holder.load()) {
                                  w->ExecJS(std::move(script));
                                }
                              });
  if (test_state.enabled()) {
    opts.trace = [&test_state](std::string_view mark) {
      test_state.Mark(mark);
      // Later milestones come without a bridge call that would write them.
      if (mark == "view-released" || mark == "working-set-trimmed" || mark == "view-rebuilt") {
        test_state.Write(false);
      }
    };
  }
  auto started = app->Start(opts, args);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  if (*started == shell::DesktopShell::StartResult::kSecondInstance) return 0;

  // A run that ended without its shutdown (killed, crashed, its display gone at logout) left the
  // system proxy on our dead listener: hand the user's settings back. Only in the one instance
  // that runs: a second launch must never touch the proxy of a first one that is connected.
  if (!smoke) {
    Status repaired = b->Proxy().RepairAfterCrash();
    b->Log().Write("proxy", repaired ? "start-up repair done"
                                     : "start-up repair failed: " + repaired.error().message());
    // A core download a kill cut short is tens of megabytes nobody will finish.
    proxycore::RemoveStaleCoreDownloads(PathFromUtf8(b->RuntimeDir));
  }

  // 10. From here on every event also goes into the page.
  b->Events().SetShellEmitter(
      [&](const std::string& name, const ordered_json& data, std::uint64_t seq) {
        shell::Window* w = window_holder.load();
        if (w == nullptr) return;
        if (auto script = backend::BuildShellEmitScript(name, data, seq)) w->ExecJS(*script);
      });

  // 11-12. The window, sized by the saved layout.
  const backend::AppState snap = b->snapshotState();
  const Layout& layout = snap.compactMode ? kCompactLayout : kFullLayout;
  shell::WindowOptions wopts;
  wopts.title = kWindowTitle;
  wopts.start_path = "/";
  wopts.width = layout.width;
  wopts.height = layout.height;
  wopts.min_width = layout.min_width;
  wopts.min_height = layout.min_height;
  wopts.hidden = flags.minimized;
  // A negative value keeps the web view like 0; a huge one is cut to what the timer takes.
  wopts.release_hidden_after_s = static_cast<int>(
      std::clamp<std::int64_t>(b->WebViewReleaseSeconds(), 0, std::numeric_limits<int>::max()));
  // The page of a new web view reports its first paint again: it counts from the show.
  wopts.on_view_rebuilt = [&] { b->SetBootStart(Backend::BootClock::now()); };
  wopts.on_focus_changed = [&](bool focused) { b->SetWindowFocused(focused); };
  wopts.bg_red = 10;
  wopts.bg_green = 10;
  wopts.bg_blue = 12;
  wopts.bg_alpha = 228;
  window_holder.store(&app->CreateWindow(wopts));
  test_state.Mark("window-created");
  page_probe.Start(window_holder);

  // 13. Window actions for the backend.
  auto minimise_window = [&] {
    if (shell::Window* w = window_holder.load()) w->Minimise();
  };
  auto toggle_maximise = [&] {
    shell::Window* w = window_holder.load();
    if (w == nullptr) return;
    if (maximised.exchange(false)) {
      w->Unmaximise();
    } else {
      w->Maximise();
      maximised.store(true);
    }
  };
  auto apply_compact = [&](bool compact) {
    shell::Window* w = window_holder.load();
    if (w == nullptr) return;
    if (maximised.exchange(false)) w->Unmaximise();
    const Layout& l = compact ? kCompactLayout : kFullLayout;
    w->SetMinSize(l.min_width, l.min_height);
    w->SetSize(l.width, l.height);
  };

  // 14. Closing hides to the tray; only quitting closes for real.
  window_holder.load()->SetCloseHook([&] {
    if (quitting.load()) return true;
    hide_to_tray();
    return false;
  });

  // 15-16. Tray icon and menu. The menu's connection items report nothing: the state event
  // brings their outcome to the page and the tray icon.
  shell::TrayOptions topts;
  topts.icon_png = icon;
  topts.tooltip = kTrayTooltip;
  topts.on_notice_click = show_window;
  topts.on_click = [&] {
    shell::Window* w = window_holder.load();
    if (w == nullptr) return;
    if (w->IsVisible()) {
      hide_to_tray();
    } else {
      show_window();
    }
  };
  topts.menu = {
      {"Подключить", [&] { (void)b->VPN().Connect(); }},
      {"Отключить", [&] { (void)b->VPN().Disconnect(); }},
      {"Сменить канал", [&] { (void)b->VPN().ForceSwitch(); }},
      shell::TrayMenuItem::Separator(),
      {"Открыть окно", show_window, /*default_item=*/true},
      {"Выход", quit},
  };
  tray = &app->CreateTray(std::move(topts));

  // Desktop notifications: the desktop's notification service (a click opens the window), else
  // the tray icon's own balloon.
  std::unique_ptr<platform::DesktopNotifier> notifier;
  if (auto n = platform::NewDesktopNotifier(std::string(kAppName), show_window)) {
    notifier = std::move(*n);
  } else {
    b->Log().Write("notify", n.error().message());
  }
  b->Notices().SetSink([&notifier, tray](const std::string& title, const std::string& body) {
    if (notifier) {
      notifier->Show(title, body);
    } else {
      (void)tray->ShowNotice(title, body);
    }
  });

  // 17. Hand the actions over.
  b->SetWindowCallbacks(
      [tray](const std::string& status) { tray->SetIcon(backend::RenderTrayIconPNG(status)); },
      hide_to_tray, hide_to_tray);
  b->SetDesktopWindowCallbacks(minimise_window, toggle_maximise, apply_compact);

  // 18. Auto-connect, never in simulation mode. Connect returns at once and runs the connect
  // sequence as a background task of the backend, which Shutdown cancels and joins.
  if (snap.autoConnect && !smoke) (void)b->VPN().Connect();

  test_state.Mark("loop");
  // 19. The event loop, until "Выход".
  Status run = app->Run();
  page_probe.Stop();
  // Nothing may reach the window or the tray once the shell is gone.
  b->Events().SetShellEmitter(nullptr);
  b->Notices().SetSink(nullptr);
  notifier.reset();
  b->SetWindowCallbacks(nullptr, nullptr, nullptr);
  b->SetDesktopWindowCallbacks(nullptr, nullptr, nullptr);
  window_holder.store(nullptr);
  app.reset();
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace lodestel::app

#ifdef _WIN32
// A windowed program: no console of its own. Its arguments are read as UTF-16 and handed on as
// UTF-8; started from a console (--help, a bad flag), it writes its messages there.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
  }
  int argc = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; wide != nullptr && i < argc; ++i) args.push_back(lodestel::WideToUtf8(wide[i]));
  if (wide != nullptr) ::LocalFree(wide);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return lodestel::app::Run(static_cast<int>(args.size()), argv.data());
}
#else
int main(int argc, char** argv) {
  // A reply stream whose reader went away must fail its write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  return lodestel::app::Run(argc, argv);
}
#endif

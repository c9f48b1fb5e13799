#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro would rewrite our own Status type below.
#undef Status
#endif

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/ui_thread.h"
#include "shell/worker_pool.h"

namespace lodestel::shell {
namespace {

// Enough for any request the pages make; the bridge reads far less of a body.
constexpr gssize kMaxRequestBody = 1 << 20;
// Requests that wait on long operations (diagnostics, downloads) must not hold up the polls.
constexpr size_t kMaxRequestWorkers = 16;
constexpr std::string_view kScriptHandler = "lodestelShell";
constexpr int kResizeBorder = 6;

// Installed in every page before its own scripts: presses on regions marked with the drag
// property move the window, presses on the outer border resize it; the shell does the rest.
std::string FrameScript() {
  return StrFormat(R"JS((() => {
  if (window.__lodestelFrame) return;
  window.__lodestelFrame = true;
  const post = (m) => {
    try { window.webkit.messageHandlers.%s.postMessage(JSON.stringify(m)); } catch (_) {}
  };
  const B = %d;
  const edgeAt = (e) => {
    const v = e.clientY < B ? 'n' : (e.clientY >= window.innerHeight - B ? 's' : '');
    const h = e.clientX < B ? 'w' : (e.clientX >= window.innerWidth - B ? 'e' : '');
    return v + h;
  };
  const interactive = 'button,a,input,select,textarea,label,[contenteditable],[role=button]';
  const isDrag = (t) => {
    const el = t instanceof Element ? t : (t && t.parentElement);
    if (!el || el.closest(interactive)) return false;
    return getComputedStyle(el).getPropertyValue('%s').trim() === 'drag';
  };
  let shown = '';
  const showEdge = (edge) => {
    if (edge === shown) return;
    const root = document.documentElement;
    if (!root) return;
    if (shown) root.classList.remove('lodestel-resize-' + shown);
    if (edge) root.classList.add('lodestel-resize-' + edge);
    shown = edge;
  };
  addEventListener('mousemove', (e) => showEdge(e.buttons === 0 ? edgeAt(e) : ''), true);
  addEventListener('mouseleave', () => showEdge(''), true);
  addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const edge = edgeAt(e);
    if (edge) {
      e.preventDefault();
      e.stopImmediatePropagation();
      post({op: 'resize', edge});
    } else if (isDrag(e.target)) {
      e.preventDefault();
      post({op: 'move'});
    }
  }, true);
})();)JS",
                   std::string(kScriptHandler).c_str(), kResizeBorder,
                   std::string(kDragProperty).c_str());
}

constexpr const char* kFrameStyle = R"CSS(
html.lodestel-resize-n, html.lodestel-resize-n *, html.lodestel-resize-s, html.lodestel-resize-s *
  { cursor: ns-resize !important; }
html.lodestel-resize-e, html.lodestel-resize-e *, html.lodestel-resize-w, html.lodestel-resize-w *
  { cursor: ew-resize !important; }
html.lodestel-resize-ne, html.lodestel-resize-ne *, html.lodestel-resize-sw, html.lodestel-resize-sw *
  { cursor: nesw-resize !important; }
html.lodestel-resize-nw, html.lodestel-resize-nw *, html.lodestel-resize-se, html.lodestel-resize-se *
  { cursor: nwse-resize !important; }
)CSS";

bool ParseEdge(const std::string& s, GdkWindowEdge* edge) {
  static const std::pair<const char*, GdkWindowEdge> kEdges[] = {
      {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
      {"e", GDK_WINDOW_EDGE_EAST},        {"w", GDK_WINDOW_EDGE_WEST},
      {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
      {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& [name, e] : kEdges) {
    if (s == name) {
      *edge = e;
      return true;
    }
  }
  return false;
}

GdkPixbuf* PixbufFromPng(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) g_object_ref(pb);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

// FNV-1a: names each distinct tray image, so the tray host sees a new file when it changes.

// Gives back what a released web view leaves in this process: the free memory of the heap, and
// the pages of the libraries mapped from files (the page cache hands them back on their next
// use). A process that waits in the tray then holds little more than it touches.
void TrimWorkingSet() {
  malloc_trim(0);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[4096];
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char path[4096] = "";
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %4095s", &start, &end, path) < 3) continue;
    // Regular files only: device mappings and anonymous memory stay as they are.
    if (path[0] != '/' || std::strncmp(path, "/dev/", 5) == 0) continue;
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
  std::fclose(maps);
}

class GtkShell;

// The user-interface side of a streamed reply: the pipe the body goes through and the watch
// that notices when WebKit stops reading it. Touched on the user-interface thread only.
struct StreamWatch {
  int fd = -1;  // write end
  guint source = 0;
  net::ContextPtr done;
};

// The reply of one scheme request. Lives on a worker; finishing the WebKit request always
// happens on the user-interface thread.
class SchemeReply final : public AssetReplyWriter {
 public:
  SchemeReply(WebKitURISchemeRequest* req, int shutdown_fd, const net::ContextPtr& parent)
      : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))),
        shutdown_fd_(shutdown_fd),
        done_(net::Context::WithCancel(parent)) {}
  ~SchemeReply() override {
    // Unref on the user-interface thread: the request belongs to it.
    WebKitURISchemeRequest* r = req_;
    RunOnUi([r] { g_object_unref(r); });
  }

  void SetStatus(int status) override {
    if (!started_) status_ = status;
  }
  void AddHeader(std::string name, std::string value) override {
    if (!started_) headers_.emplace_back(std::move(name), std::move(value));
  }
  void Write(std::string_view bytes) override { body_.append(bytes); }
  bool CanFlush() const override { return true; }
  const net::ContextPtr& Done() const override { return done_; }

  bool Flush() override {
    if (closed_ || done_->Done()) return false;
    if (!started_) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        closed_ = true;
        return false;
      }
      fcntl(fds[1], F_SETFL, O_NONBLOCK);
      pipe_w_ = fds[1];
      started_ = true;
      watch_ = std::make_shared<StreamWatch>();
      watch_->fd = pipe_w_;
      watch_->done = done_;
      Respond(g_unix_input_stream_new(fds[0], TRUE), -1, watch_);
    }
    if (!Send(body_)) closed_ = true;
    body_.clear();
    return !closed_;
  }

  // Called once the handler returned.
  void Finish() {
    if (started_) {
      if (!closed_) Send(body_);
      // The fd is closed only after its watch is gone, so the number cannot be reused under it.
      RunOnUi([w = watch_] {
        if (w->source != 0) g_source_remove(w->source);
        w->source = 0;
        close(w->fd);
      });
      return;
    }
    GBytes* bytes = g_bytes_new(body_.data(), body_.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    Respond(in, static_cast<gint64>(body_.size()), nullptr);
  }

 private:
  // Hands status, headers and the body stream to WebKit (takes the stream).
  void Respond(GInputStream* in, gint64 length, std::shared_ptr<StreamWatch> watch) {
    WebKitURISchemeRequest* r = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req_));
    int status = status_;
    auto headers = headers_;
    RunOnUi([r, in, length, status, headers, watch] {
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, length);
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : headers) {
        soup_message_headers_append(h, name.c_str(), value.c_str());
        if (EqualsIgnoreCaseAscii(name, "Content-Type")) {
          std::string mime = Trim(Split(value, ';').front());
          webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
        }
      }
      webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
      webkit_uri_scheme_request_finish_with_response(r, resp);
      g_object_unref(resp);
      g_object_unref(in);
      g_object_unref(r);
      if (watch) {
        // The write end reports an error once WebKit closes the read end.
        auto* keep = new std::shared_ptr<StreamWatch>(watch);
        watch->source = g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, watch->fd, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP),
            [](gint, GIOCondition, gpointer p) -> gboolean {
              auto& w = *static_cast<std::shared_ptr<StreamWatch>*>(p);
              w->source = 0;
              w->done->Cancel();
              return G_SOURCE_REMOVE;
            },
            keep, [](gpointer p) { delete static_cast<std::shared_ptr<StreamWatch>*>(p); });
      }
    });
  }

  // Writes to the stream pipe; fails when the page went away or the shell stops.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(pipe_w_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p[2] = {{pipe_w_, POLLOUT, 0}, {shutdown_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
        if (p[1].revents != 0) return false;
        continue;
      }
      return false;  // EPIPE: the reader is gone
    }
    return true;
  }

  WebKitURISchemeRequest* req_;
  int shutdown_fd_;
  net::ContextPtr done_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool started_ = false;
  bool closed_ = false;
  int pipe_w_ = -1;
  std::shared_ptr<StreamWatch> watch_;
};

AssetRequest ReadRequest(WebKitURISchemeRequest* req) {
  AssetRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (path) {
    char* decoded = g_uri_unescape_string(path, nullptr);
    r.path = decoded ? decoded : path;
    g_free(decoded);
  }
  if (r.path.empty()) r.path = "/";
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (uri) {
    if (GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr)) {
      if (const char* q = g_uri_get_query(u)) r.query = q;
      g_uri_unref(u);
    }
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
    // WebKit hands the body over in memory; reading it here does not wait on anything.
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof(buf), nullptr, nullptr);
      if (n < 0) r.body_cut = true;  // what was read is only a prefix
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
      if (r.body.size() >= static_cast<size_t>(kMaxRequestBody)) {
        r.body.resize(static_cast<size_t>(kMaxRequestBody));
        r.body_cut = true;
        break;
      }
    }
    g_object_unref(body);
  }
  return r;
}

class GtkWindowImpl final : public Window {
 public:
  explicit GtkWindowImpl(GtkShell* shell) : shell_(shell) {}

  void Show() override;
  void Hide() override;
  void Focus() override;
  void Minimise() override;
  void Maximise() override;
  void Unmaximise() override;
  void SetSize(int width, int height) override;
  void SetMinSize(int width, int height) override;
  bool IsVisible() const override { return visible_.load(); }
  void SetCloseHook(std::function<bool()> allow_close) override {
    std::lock_guard lock(mu_);
    close_hook_ = std::move(allow_close);
  }
  void ExecJS(std::string script) override;

  void Build(const WindowOptions& o);
  void Destroy();
  GtkWidget* widget() const { return window_; }

 private:
  // Makes the web view and starts loading the page; the window must exist.
  void BuildView();
  // Drops the web view (its web process ends with it) while the window stays hidden.
  void ReleaseView();
  void OnShown();
  void OnHidden();
  void CancelRelease();
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer self);

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnDraw(GtkWidget* w, cairo_t* cr, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* res,
                              gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                WebKitHitTestResult* hit, gpointer);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self);

  void BeginFrameDrag(const std::string& op, const std::string& edge);

  GtkShell* shell_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  guint release_timer_ = 0;  // counts down while the window is hidden
  guint trim_timer_ = 0;     // after a release
  GdkRGBA background_{};
  std::atomic<bool> visible_{false};
  bool maximised_ = false;  // as the window system reports it
  std::mutex mu_;
  std::function<bool()> close_hook_;
};

class GtkTrayImpl final : public Tray {
 public:
  GtkTrayImpl(std::string icon_dir, std::string id) : icon_dir_(std::move(icon_dir)), id_(id) {}
  void Build(TrayOptions o);
  void SetIcon(std::string png) override;
  // An indicator has no balloon of its own.
  bool ShowNotice(const std::string&, const std::string&) override { return false; }

 private:
  void ApplyIcon(const std::string& png);

  std::string icon_dir_;
  std::string id_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string tooltip_;
  std::vector<std::function<void()>> actions_;
  std::filesystem::path applied_icon_;  // UI thread only
};

class GtkShell final : public DesktopShell {
 public:
  GtkShell() : pool_(kMaxRequestWorkers) { shutdown_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~GtkShell() override {
    StopRequests();
    if (shutdown_fd_ >= 0) close(shutdown_fd_);
    if (context_) g_object_unref(context_);
  }

  Result<StartResult> Start(const AppOptions& options, std::vector<std::string> args) override;
  Window& CreateWindow(const WindowOptions& options) override;
  Tray& CreateTray(TrayOptions options) override;
  Status Run() override;
  void Quit() override;

  // The web context, made afresh when a released web view left none.
  WebKitWebContext* AcquireContext();
  // Drops the context with the last web view, so its network process can end too.
  void DropContext();
  bool quitting() const { return quitting_.load(); }
  void Trace(std::string_view mark) const {
    if (options_.trace) options_.trace(mark);
  }

 private:
  static void OnSchemeRequest(WebKitURISchemeRequest* req, gpointer self);
  void HandleScheme(WebKitURISchemeRequest* req);
  void StopRequests();
  WebKitWebContext* MakeContext();

  AppOptions options_;
  std::unique_ptr<SingleInstance> lock_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<GtkWindowImpl> window_;
  std::unique_ptr<GtkTrayImpl> tray_;
  WorkerPool pool_;
  int shutdown_fd_ = -1;
  // Parent of every reply's context; cancelled when the shell stops serving.
  net::ContextPtr serving_ = net::Context::WithCancel(net::Context::Background());
  std::atomic<bool> quitting_{false};
  bool running_ = false;
};

// ---- window ----

void GtkWindowImpl::Build(const WindowOptions& o) {
  options_ = o;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
  GdkGeometry g{};
  g.min_width = o.min_width;
  g.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  // Translucency needs a visual with alpha; without one (no compositor) the colour is opaque.
  if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, v);
  }
  gtk_widget_set_app_paintable(window_, TRUE);
  background_ =
      GdkRGBA{o.bg_red / 255.0, o.bg_green / 255.0, o.bg_blue / 255.0, o.bg_alpha / 255.0};
  g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
  g_signal_connect_swapped(window_, "show", G_CALLBACK(+[](GtkWindowImpl* s) { s->OnShown(); }),
                           this);
  g_signal_connect_swapped(window_, "hide", G_CALLBACK(+[](GtkWindowImpl* s) { s->OnHidden(); }),
                           this);
  // Whether the user is looking at the window: the toplevel's "is-active" follows the focus.
  g_signal_connect(window_, "notify::is-active",
                   G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                     auto* s = static_cast<GtkWindowImpl*>(self);
                     if (s->options_.on_focus_changed) {
                       s->options_.on_focus_changed(gtk_window_is_active(GTK_WINDOW(w)) != FALSE);
                     }
                   }),
                   this);

  BuildView();
  if (o.hidden) {
    OnHidden();
  } else {
    gtk_widget_show(window_);
  }
}

void GtkWindowImpl::BuildView() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = FrameScript();
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  WebKitUserStyleSheet* css =
      webkit_user_style_sheet_new(kFrameStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(ucm, css);
  webkit_user_style_sheet_unref(css);
  std::string signal = "script-message-received::" + std::string(kScriptHandler);
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(ucm,
                                                              std::string(kScriptHandler).c_str());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages draw 2D canvas only; without GPU compositing the web process starts sooner and
  // holds far less memory.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  WebKitWebContext* ctx = shell_->AcquireContext();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                       "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  shell_->Trace("view-created");
  const std::string& path = options_.start_path;
  std::string start = std::string(kAppOrigin) + (path.empty() ? "/" : path);
  webkit_web_view_load_uri(view_, start.c_str());
}

void GtkWindowImpl::ReleaseView() {
  if (view_ == nullptr || window_ == nullptr) return;
  // The container holds the only reference: the view, its page and its web process go.
  gtk_widget_destroy(GTK_WIDGET(view_));
  view_ = nullptr;
  shell_->DropContext();
  shell_->Trace("view-released");
  // What WebKit frees goes on for a moment after the view (its processes' connections close).
  if (trim_timer_ != 0) g_source_remove(trim_timer_);
  trim_timer_ = g_timeout_add_seconds(
      2,
      [](gpointer self) -> gboolean {
        auto* s = static_cast<GtkWindowImpl*>(self);
        s->trim_timer_ = 0;
        if (s->view_ == nullptr && !s->visible_.load()) {
          TrimWorkingSet();
          s->shell_->Trace("working-set-trimmed");
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWindowImpl::OnShown() {
  visible_.store(true);
  CancelRelease();
  if (view_ == nullptr && window_ != nullptr && !shell_->quitting()) {
    if (options_.on_view_rebuilt) options_.on_view_rebuilt();
    BuildView();
    shell_->Trace("view-rebuilt");
  }
}

void GtkWindowImpl::OnHidden() {
  visible_.store(false);
  if (options_.release_hidden_after_s <= 0 || view_ == nullptr || release_timer_ != 0) return;
  release_timer_ = g_timeout_add_seconds(
      static_cast<guint>(options_.release_hidden_after_s),
      [](gpointer self) -> gboolean {
        auto* s = static_cast<GtkWindowImpl*>(self);
        s->release_timer_ = 0;
        if (!s->visible_.load()) s->ReleaseView();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkWindowImpl::CancelRelease() {
  if (release_timer_ != 0) g_source_remove(release_timer_);
  release_timer_ = 0;
}

void GtkWindowImpl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent e, gpointer self) {
  auto* s = static_cast<GtkWindowImpl*>(self);
  switch (e) {
    case WEBKIT_LOAD_STARTED:
      s->shell_->Trace("load-started");
      break;
    case WEBKIT_LOAD_COMMITTED:
      s->shell_->Trace("load-committed");
      break;
    case WEBKIT_LOAD_FINISHED:
      s->shell_->Trace("load-finished");
      break;
    default:
      break;
  }
}

void GtkWindowImpl::Destroy() {
  CancelRelease();
  if (trim_timer_ != 0) g_source_remove(trim_timer_);
  trim_timer_ = 0;
  if (window_) {
    // Quitting: the hide that destruction brings must not arm a release or make a view.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  window_ = nullptr;
  view_ = nullptr;
  visible_.store(false);
}

gboolean GtkWindowImpl::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* s = static_cast<GtkWindowImpl*>(self);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  gdk_cairo_set_source_rgba(cr, &s->background_);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;  // the web view draws on top
}

gboolean GtkWindowImpl::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<GtkWindowImpl*>(self);
  if (s->shell_->quitting()) return FALSE;
  std::function<bool()> hook;
  {
    std::lock_guard lock(s->mu_);
    hook = s->close_hook_;
  }
  if (hook && !hook()) return TRUE;  // cancelled
  // Closing destroys nothing: the application lives on in the tray until it quits.
  gtk_widget_hide(s->window_);
  return TRUE;
}

gboolean GtkWindowImpl::OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->maximised_ =
      (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean GtkWindowImpl::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d,
                                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);  // one window only; links go through OpenExternal
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* r = webkit_navigation_action_get_request(a);
  const char* uri = webkit_uri_request_get_uri(r);
  std::string prefix = std::string(kAppOrigin) + "/";
  if (uri != nullptr && StartsWith(uri, prefix)) return FALSE;  // default: use
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean GtkWindowImpl::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult* hit, gpointer) {
  // A desktop window has no browser menu; text fields keep copy and paste.
  return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

void GtkWindowImpl::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* res,
                                    gpointer self) {
  JSCValue* v = webkit_javascript_result_get_js_value(res);
  if (!jsc_value_is_string(v)) return;
  char* text = jsc_value_to_string(v);
  json m = ParseJsonLenient(text ? text : "");
  g_free(text);
  if (!m.is_object()) return;
  auto str = [&](const char* k) {
    auto it = m.find(k);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  static_cast<GtkWindowImpl*>(self)->BeginFrameDrag(str("op"), str("edge"));
}

void GtkWindowImpl::BeginFrameDrag(const std::string& op, const std::string& edge) {
  if (window_ == nullptr || !gtk_widget_get_visible(window_)) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_screen_get_root_window(gdk_window_get_screen(gw)), pointer, &x,
                                 &y, &mask);
  // The page's message arrives after the press; a button already released means a click.
  if ((mask & GDK_BUTTON1_MASK) == 0) return;
  if (op == "move") {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "resize" && !maximised_) {
    GdkWindowEdge e;
    if (ParseEdge(edge, &e)) {
      gtk_window_begin_resize_drag(GTK_WINDOW(window_), e, 1, x, y, GDK_CURRENT_TIME);
    }
  }
}

void GtkWindowImpl::Show() {
  RunOnUi([this] {
    if (window_) gtk_widget_show(window_);
  });
}
void GtkWindowImpl::Hide() {
  RunOnUi([this] {
    if (window_) gtk_widget_hide(window_);
  });
}
void GtkWindowImpl::Focus() {
  RunOnUi([this] {
    if (!window_) return;
    guint32 ts = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gw = gtk_widget_get_window(window_);
    // A launcher's request to show the window is a user action; the server time lets the
    // window manager give it the focus.
    if (gw && GDK_IS_X11_WINDOW(gw)) ts = gdk_x11_get_server_time(gw);
#endif
    gtk_window_present_with_time(GTK_WINDOW(window_), ts);
  });
}
void GtkWindowImpl::Minimise() {
  RunOnUi([this] {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
  });
}
void GtkWindowImpl::Maximise() {
  RunOnUi([this] {
    if (window_) gtk_window_maximize(GTK_WINDOW(window_));
  });
}
void GtkWindowImpl::Unmaximise() {
  RunOnUi([this] {
    if (window_) gtk_window_unmaximize(GTK_WINDOW(window_));
  });
}
void GtkWindowImpl::SetSize(int width, int height) {
  RunOnUi([this, width, height] {
    if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height);
  });
}
void GtkWindowImpl::SetMinSize(int width, int height) {
  RunOnUi([this, width, height] {
    if (!window_) return;
    GdkGeometry g{};
    g.min_width = width;
    g.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  });
}
void GtkWindowImpl::ExecJS(std::string script) {
  RunOnUi([this, script = std::move(script)] {
    if (view_) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// ---- tray ----

void GtkTrayImpl::Build(TrayOptions o) {
  tooltip_ = o.tooltip;
  indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, tooltip_.c_str());
  menu_ = gtk_menu_new();
  actions_.reserve(o.menu.size());
  GtkWidget* show_item = nullptr;
  for (auto& item : o.menu) {
    if (item.IsSeparator()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(mi, item.action != nullptr);
    actions_.push_back(std::move(item.action));
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                       auto* f = static_cast<std::function<void()>*>(fn);
                       if (*f) (*f)();
                     }),
                     &actions_.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    if (show_item == nullptr && item.default_item) show_item = mi;
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // Indicator hosts deliver no plain click; their secondary gesture (middle click) runs the
  // default item instead.
  if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
  ApplyIcon(o.icon_png);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkTrayImpl::SetIcon(std::string png) {
  RunOnUi([this, png = std::move(png)] { ApplyIcon(png); });
}

void GtkTrayImpl::ApplyIcon(const std::string& png) {
  if (indicator_ == nullptr || png.empty()) return;
  std::filesystem::path file =
      std::filesystem::path(icon_dir_) /
      StrFormat("tray-%016llx.png", static_cast<unsigned long long>(Fnv1a64(png)));
  // Every state event repeats the status; only a new image reaches the tray host.
  if (file == applied_icon_) return;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (!AtomicWriteFile(file, png, kPermFile)) return;
  }
  app_indicator_set_icon_full(indicator_, file.c_str(), tooltip_.c_str());
  applied_icon_ = file;
}

// ---- shell ----

Result<DesktopShell::StartResult> GtkShell::Start(const AppOptions& options,
                                                  std::vector<std::string> args) {
  options_ = options;
  // Set before the shell starts threads of its own (the environment is not thread-safe).
  // WebKit's own monitor of the system's memory reads /proc every few seconds for the life of
  // the process, also while the window sits in the tray: the single page of this window does not
  // need it (its web process still watches its own size), and the idle process must stay asleep.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // The web view never composites on the GPU (see the web view's settings), yet WebKit probes the
  // GPU's buffer sharing when it makes the web context: a sizeable share of the time from the
  // display to the first request, and memory the window never uses. The pages draw the same.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The pages' scripts are small and their frames are spent drawing, not computing: without the
  // script JIT the web process holds about 8 MB less (its compilers' code and the code they make)
  // for a few percent more CPU while the window is shown, and none while it is hidden.
  g_setenv("JSC_useJIT", "false", FALSE);
  // The thread that starts the shell runs its loop; everything GTK happens here.
  MarkUiThread();
  SecondLaunch me;
  me.args = std::move(args);
  std::error_code ec;
  me.working_dir = std::filesystem::current_path(ec).string();
  auto on_second = options_.on_second_launch;
  auto lock = SingleInstance::Acquire(options_.unique_id, me, [on_second](const SecondLaunch& l) {
    if (on_second) RunOnUi([on_second, l] { on_second(l); });
  });
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return StartResult::kSecondInstance;
  lock_ = std::move(*lock);

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = g_getenv("DISPLAY");
    const char* w = g_getenv("WAYLAND_DISPLAY");
    return Fail(StrFormat(
        "cannot open the display (DISPLAY=%s, WAYLAND_DISPLAY=%s): Lodestel needs a graphical "
        "session; under a headless system run it with xvfb-run",
        d && *d ? d : "unset", w && *w ? w : "unset"));
  }
  g_set_application_name(options_.name.c_str());
  // A session ending or a terminal's interrupt quits the way the tray's quit item does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->Quit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (GdkPixbuf* icon = PixbufFromPng(options_.icon_png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  Trace("display-open");
  // Made now, so the window's web view only has to ask for its web process.
  context_ = MakeContext();
  return StartResult::kPrimary;
}

WebKitWebContext* GtkShell::MakeContext() {
  WebKitWebsiteDataManager* data = nullptr;
  if (!options_.webview_data_dir.empty()) {
    std::string cache = (std::filesystem::path(options_.webview_data_dir) / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", options_.webview_data_dir.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  WebKitWebContext* ctx =
      data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  g_signal_connect_swapped(ctx, "initialize-web-extensions",
                           G_CALLBACK(+[](GtkShell* s) { s->Trace("web-process-launch"); }), this);
  Trace("context-ready");
  return ctx;
}

WebKitWebContext* GtkShell::AcquireContext() {
  if (context_ == nullptr) context_ = MakeContext();
  return context_;
}

void GtkShell::DropContext() {
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
}

Window& GtkShell::CreateWindow(const WindowOptions& options) {
  window_ = std::make_unique<GtkWindowImpl>(this);
  window_->Build(options);
  return *window_;
}

Tray& GtkShell::CreateTray(TrayOptions options) {
  std::string id;
  for (char c : options_.unique_id) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  tray_ = std::make_unique<GtkTrayImpl>(options_.tray_icon_dir, id);
  tray_->Build(std::move(options));
  return *tray_;
}

Status GtkShell::Run() {
  running_ = true;
  gtk_main();
  running_ = false;
  StopRequests();
  return Ok();
}

void GtkShell::Quit() {
  RunOnUi([this] {
    if (quitting_.exchange(true)) return;
    if (window_) window_->Destroy();
    if (options_.on_shutdown) options_.on_shutdown();
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::StopRequests() {
  serving_->Cancel();
  if (shutdown_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!write(shutdown_fd_, &one, sizeof(one));
  }
  // A new launch starts a fresh instance instead of talking to this one while it winds down.
  lock_.reset();
  pool_.Stop();
  // Replies queued for the user-interface thread release their requests here.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

void GtkShell::OnSchemeRequest(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<GtkShell*>(self)->HandleScheme(req);
}

void GtkShell::HandleScheme(WebKitURISchemeRequest* req) {
  const char* host = nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  GUri* u = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (u) host = g_uri_get_host(u);
  bool ours = host != nullptr && std::string_view(host) == "app";
  if (u) g_uri_unref(u);
  if (!ours || !options_.assets || quitting_.load()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto request = std::make_shared<AssetRequest>(ReadRequest(req));
  auto reply = std::make_shared<SchemeReply>(req, shutdown_fd_, serving_);
  AssetHandler handler = options_.assets;
  pool_.Post([request, reply, handler] {
    handler(*request, *reply);
    reply->Finish();
  });
}

}  // namespace

std::unique_ptr<DesktopShell> NewGtkDesktopShell() { return std::make_unique<GtkShell>(); }

}  // namespace lodestel::shell

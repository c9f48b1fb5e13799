// The yardstick for the app's start-up: a bare WebKitGTK window (same size, same translucent
// window, same custom-scheme loading) showing a small static page. It prints the milliseconds
// from main() to the page's first paint, reported the way the app's page reports it (a POST
// through the scheme after the first animation frame). Usage:
//   bare_webview [--data-dir DIR] [--hw never|default] [--root DIR] [--stay]
// With --root the page files come from DIR ("/" serves index.html) and a user script reports the
// first animation frame after the document is parsed, so the app's own page can be timed bare.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Taken during static initialisation, before main() runs, so the reported time includes GTK and
// WebKit start-up.
const auto kStart = std::chrono::steady_clock::now();
// Set by --stay: the window stays open after the paint has been reported.
bool g_stay = false;
// Empty serves the built-in page; set by --root to serve files from that directory.
std::string g_root;

// Injected only with --root, into the top frame at document start: once parsing ends it waits one
// animation frame and posts /paint, as the built-in page's inline script does.
constexpr const char* kReportScript =
    "document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() =>"
    " fetch('/paint', {method: 'POST', body: '{}'})));";

// Content type by file suffix; unknown suffixes, and names shorter than any suffix, get
// application/octet-stream. For "/app.js" the last three characters match ".js".
const char* TypeFor(const std::string& path) {
  auto ends = [&](const char* e) {
    return path.size() >= std::strlen(e) && path.compare(path.size() - std::strlen(e),
                                                         std::string::npos, e) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>bare</title>
<style>
  html, body { margin: 0; height: 100%; background: transparent; color: #e4e4e7;
               font: 14px system-ui, sans-serif; }
  .card { margin: 24px; padding: 16px; border-radius: 16px; background: rgba(24,24,27,.8); }
</style></head>
<body><div class="card"><h1>Lodestel</h1><p>Отключено</p></div>
<script>
  requestAnimationFrame(() => fetch('/paint', {method: 'POST', body: '{}'}));
</script></body></html>)HTML";

// The memory stream owns a g_strdup copy released with g_free, so body may go out of scope once
// this returns; this function's references to the stream and response are dropped after the
// request is finished.
void Respond(WebKitURISchemeRequest* req, const std::string& body, const char* type) {
  GInputStream* in = g_memory_input_stream_new_from_data(g_strdup(body.c_str()),
                                                         static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(in, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(r, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(r, type);
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(in);
}

void OnScheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  // Checked first, so /paint is answered in both modes.
  if (path && std::strcmp(path, "/paint") == 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - kStart)
                  .count();
    std::printf("first_paint_ms=%lld\n", static_cast<long long>(ms));
    std::fflush(stdout);
    Respond(req, "{}", "application/json");
    // The reply is sent before the loop is asked to quit, so the page's fetch is not left pending.
    if (!g_stay) gtk_main_quit();
    return;
  }
  if (!g_root.empty()) {
    // An empty path or "/" maps to /index.html.
    std::string p = path && std::strcmp(path, "/") != 0 ? path : "/index.html";
    gchar* data = nullptr;
    gsize len = 0;
    // Any path containing ".." is refused and answered as not found, the same as a file that
    // cannot be read.
    if (p.find("..") == std::string::npos &&
        g_file_get_contents((g_root + p).c_str(), &data, &len, nullptr)) {
      Respond(req, std::string(data, len), TypeFor(p));
      g_free(data);
    } else {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
    }
    return;
  }
  // Without --root every path other than /paint gets the built-in page.
  Respond(req, kPage, "text/html");
}

// The SOURCE operator replaces the pixels instead of blending, so the window holds exactly this
// dark colour at alpha 228/255; returning FALSE lets the web view draw over it.
gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 10 / 255.0, 10 / 255.0, 12 / 255.0, 228 / 255.0);
  cairo_paint(cr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  // The hardware policy defaults to "never"; unknown flags, and flags whose value is missing, are
  // ignored.
  std::string data_dir, hw = "never";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a == "--hw" && i + 1 < argc) {
      hw = argv[++i];
    } else if (a == "--root" && i + 1 < argc) {
      g_root = argv[++i];
    } else if (a == "--stay") {
      g_stay = true;
    }
  }
  // Returns false instead of aborting when no display can be opened.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bare_webview: cannot open the display\n");
    return 1;
  }
  // Without --data-dir WebKit's default context is used; with it, data goes under DIR and the
  // cache under DIR/cache.
  WebKitWebsiteDataManager* dm =
      data_dir.empty() ? nullptr
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory",
                                                         (data_dir + "/cache").c_str(), nullptr);
  WebKitWebContext* ctx =
      dm ? webkit_web_context_new_with_website_data_manager(dm) : webkit_web_context_new();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, "bare", OnScheme, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Secure and CORS-enabled, so the page's fetch POSTs back to the same scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(sec, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "bare");

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 960, 640);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  // Without an RGBA visual the window is opaque and the alpha in OnDraw has no effect.
  if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
    gtk_widget_set_visual(win, v);
  }
  // App-paintable so OnDraw's fill replaces the theme's background.
  gtk_widget_set_app_paintable(win, TRUE);
  g_signal_connect(win, "draw", G_CALLBACK(OnDraw), nullptr);

  WebKitSettings* s = webkit_settings_new();
  // "default" keeps the library's own policy.
  if (hw == "never") {
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!g_root.empty()) {
    WebKitUserScript* us = webkit_user_script_new(
        kReportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings",
                                            s, "user-content-manager", ucm, nullptr));
  // A transparent view background lets the window's translucent fill show through the page.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_container_add(GTK_CONTAINER(win), view);
  // The path of this URI is "/", which maps to index.html in --root mode.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/");
  gtk_widget_show_all(win);
  // Closing the window also ends the loop, which is the only way out with --stay.
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

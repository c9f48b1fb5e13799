/*
 * Hosts a WebView2 web view inside a parent window and answers every page request under
 * kWebViewOrigin from the shell's asset handler. Create loads the loader library and starts
 * creating the environment. Its completion handler creates the controller, and that handler's
 * completion sets up the view in SetUpView and navigates to the start path. Resource requests are
 * read on the user-interface thread, run on a worker pool, and their buffered replies go back to
 * the user-interface thread through on_ui. Callbacks hold only weak references to the shared
 * State, and Close marks it closed, so a late callback does nothing.
 */
#include "shell/win32/webview2_host.h"

#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/win_util.h"
#include "net/context.h"
#include "shell/win32/com_object.h"
#include "shell/win32/webview2_api.h"
#include "shell/worker_pool.h"

namespace lodestel::shell {

using namespace wv2;

namespace {

// A request body past this is cut (the bridge refuses such bodies anyway).
constexpr ULONG kMaxRequestBody = 1 << 20;
// Requests run beside each other so a slow one (a latency test) does not hold up the polls.
constexpr size_t kRequestThreads = 4;

// Owns one COM reference.
template <class T>
class Com {
 public:
  Com() = default;
  // Adopts p without AddRef, so the caller's reference now belongs to this wrapper; use Share when
  // the pointer is only borrowed.
  explicit Com(T* p) : p_(p) {}  // takes a reference
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  // Takes its argument by value, so copy and move assignment both end in a swap; the old pointer
  // is released when `o` goes out of scope.
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // For pointers the callee only lends, such as event arguments: adds a reference so the wrapper
  // can outlive the call.
  static Com Share(T* p) {
    if (p) p->AddRef();
    return Com(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Releases any held pointer before handing out its address, so an out-parameter call never
  // overwrites a live reference; the reference the callee returns is then owned here.
  T** out() {
    *this = Com();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A COM object of interface I whose Invoke runs `fn`.
template <class I, class... A>
class Handler final : public ComObject<I> {
 public:
  // Returns a raw interface pointer; every caller in this file adopts it straight into a Com.
  template <class F>
  static I* Make(F fn) {
    return new Handler(std::function<HRESULT(A...)>(std::move(fn)));
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  std::function<HRESULT(A...)> fn_;
};

// A string the web view allocated.
std::string TakeString(LPWSTR s) {
  if (s == nullptr) return {};
  // Converted before the free, because the web view's buffer is released with the COM task
  // allocator right after.
  std::string out = WideToUtf8(s);
  ::CoTaskMemFree(s);
  return out;
}

std::string HResultText(HRESULT hr) {
  char code[16];
  // Always eight uppercase hex digits with a 0x prefix; when the system has no message text, the
  // reply is the code alone.
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = Win32ErrorText(static_cast<unsigned long>(hr));
  return text.empty() ? code : text + " (" + code + ")";
}

// Returns -1 for any non-hex character, which makes DecodePath keep the escape as written.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of a path; anything malformed stays as it is.
std::string DecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the '%'. "%41" at i=0 in a 3-character string passes (2 < 3). A
    // trailing "%4" fails and is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoding runs once, so "%252F" becomes "%2F" and not "/".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Codes not listed get a generic phrase by class: 302 gives "OK" and 418 gives "Error".
      return status < 400 ? "OK" : "Error";
  }
}

// The whole reply is handed over once the handler returns: the web view takes a complete
// response stream, so this writer cannot flush.
class BufferedReply final : public AssetReplyWriter {
 public:
  // `done` is the request's own context, derived from the host's, so a close cancels a handler
  // that checks it.
  explicit BufferedReply(net::ContextPtr done) : done_(std::move(done)) {}
  void SetStatus(int status) override { status_ = status; }
  void AddHeader(std::string name, std::string value) override {
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void Write(std::string_view bytes) override { body_.append(bytes); }
  // Reports that this writer cannot flush, so the handler writes everything into body_ and Respond
  // sends it as one stream.
  bool CanFlush() const override { return false; }
  bool Flush() override { return false; }
  const net::ContextPtr& Done() const override { return done_; }

  // Public so Respond can read status, headers and body after the handler returns; the status
  // stays 200 if the handler never sets one.
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;

 private:
  net::ContextPtr done_;
};

}  // namespace

// Lives as long as anything of the web view may still call back; touched on the user-interface
// thread only, except `pool` and `done`, which are safe from any thread.
struct WebView2Host::State {
  // A copy of the options; the callbacks in it are called from the user-interface thread, except
  // `assets`, which runs on the pool.
  Options o;
  // Stays loaded for the process's life: the runtime may still call into it after a close.
  HMODULE loader = nullptr;
  // Created in the environment callback; env is also needed by Respond to build responses, so
  // Respond sends nothing once Close clears it.
  Com<ICoreWebView2Environment> env;
  Com<ICoreWebView2Controller> controller;
  Com<ICoreWebView2> view;
  // Once set it stays set; every callback checks it after locking the weak pointer.
  bool closed = false;
  // Remembers SetVisible calls made before the controller exists; the controller callback applies
  // it.
  bool visible = true;
  WorkerPool pool{kRequestThreads};
  // Cancelled by Close; each request's reply context is derived from it.
  net::ContextPtr done = net::Context::WithCancel(net::Context::Background());

  void Report(bool ok, const std::string& why) {
    if (o.on_state) o.on_state(ok, why);
  }
  void Trace(std::string_view mark) {
    if (o.trace) o.trace(mark);
  }
  // Idempotent. The context is cancelled first so running handlers can stop, then the controller
  // is closed, and only then are the COM references dropped.
  void Close() {
    if (closed) return;
    closed = true;
    done->Cancel();
    if (controller) controller->Close();
    view = {};
    controller = {};
    env = {};
  }
};

namespace {

using StatePtr = std::shared_ptr<WebView2Host::State>;
using WeakState = std::weak_ptr<WebView2Host::State>;

// Builds the handler's request from the web view's request. A getter that fails leaves the field
// empty, and an empty method becomes GET.
AssetRequest ReadRequest(ICoreWebView2WebResourceRequest* req) {
  AssetRequest r;
  LPWSTR raw = nullptr;
  req->get_Method(&raw);
  r.method = TakeString(raw);
  if (r.method.empty()) r.method = "GET";
  raw = nullptr;
  req->get_Uri(&raw);
  std::string uri = TakeString(raw);
  const std::string origin = WideToUtf8(kWebViewOrigin);
  std::string_view rest(uri);
  if (StartsWith(rest, origin)) rest.remove_prefix(origin.size());
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    r.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  r.path = DecodePath(rest);
  // A URI that is the bare origin leaves nothing, and that becomes "/".
  if (r.path.empty()) r.path = "/";

  Com<ICoreWebView2HttpRequestHeaders> headers;
  Com<ICoreWebView2HttpHeadersCollectionIterator> it;
  // Headers are optional: when the collection or iterator can't be had, the request goes on
  // without them.
  if (SUCCEEDED(req->get_Headers(headers.out())) && headers &&
      SUCCEEDED(headers->GetIterator(it.out())) && it) {
    BOOL has = FALSE;
    // Stops on a failed call or when no header is current; a header that can't be read is skipped
    // and the walk moves on.
    while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
      LPWSTR name = nullptr, value = nullptr;
      if (SUCCEEDED(it->GetCurrentHeader(&name, &value))) {
        r.headers.emplace_back(TakeString(name), TakeString(value));
      }
      BOOL next = FALSE;
      // The iterator is advanced explicitly, and a failed or final MoveNext ends the loop.
      if (FAILED(it->MoveNext(&next)) || !next) break;
    }
  }

  Com<IStream> body;
  if (SUCCEEDED(req->get_Content(body.out())) && body) {
    // The body is read in 16 KiB chunks from the stream.
    char buf[16384];
    for (;;) {
      ULONG n = 0;
      const HRESULT hr = body->Read(buf, sizeof(buf), &n);
      if (FAILED(hr)) r.body_cut = true;  // what was read is only a prefix
      if (FAILED(hr) || n == 0) break;
      r.body.append(buf, n);
      // The size is checked after each append, so the last chunk may overshoot and is trimmed back
      // to 1 MiB with body_cut set.
      if (r.body.size() >= kMaxRequestBody) {
        r.body.resize(kMaxRequestBody);
        r.body_cut = true;
        break;
      }
    }
  }
  return r;
}

// User-interface thread: hands a finished reply to the web view and lets the request go on.
void Respond(const WeakState& weak, Com<ICoreWebView2WebResourceRequestedEventArgs> args,
             Com<ICoreWebView2Deferral> deferral, const BufferedReply& reply) {
  // The reply is dropped when the host is gone, closed or has no environment, but the deferral is
  // still completed below.
  if (StatePtr s = weak.lock(); s && !s->closed && s->env) {
    // Headers are joined into one CRLF-separated block, e.g. "Content-Type: text/html\r\n".
    std::wstring headers;
    for (const auto& [name, value] : reply.headers_) {
      headers += Utf8ToWide(name) + L": " + Utf8ToWide(value) + L"\r\n";
    }
    // The memory stream holds its own copy of the body, so the reply can be freed once this
    // returns.
    Com<IStream> stream(::SHCreateMemStream(reinterpret_cast<const BYTE*>(reply.body_.data()),
                                            static_cast<UINT>(reply.body_.size())));
    Com<ICoreWebView2WebResourceResponse> response;
    const std::wstring reason = Utf8ToWide(ReasonPhrase(reply.status_));
    if (stream &&
        SUCCEEDED(s->env->CreateWebResourceResponse(stream.get(), reply.status_, reason.c_str(),
                                                    headers.c_str(), response.out()))) {
      args->put_Response(response.get());
    }
  }
  // Without a response the request fails in the page, which is what a closed view deserves.
  deferral->Complete();
}

// Runs on the user-interface thread as the WebResourceRequested handler. It must return quickly,
// so the asset handler's work moves to the pool.
HRESULT OnResourceRequested(const WeakState& weak, ICoreWebView2WebResourceRequestedEventArgs* a) {
  StatePtr s = weak.lock();
  // With no host or no asset handler, the event is left without a response or deferral.
  if (!s || s->closed || !s->o.assets) return S_OK;
  // `a` is only lent for this call; the pool task needs its own reference.
  Com<ICoreWebView2WebResourceRequestedEventArgs> args =
      Com<ICoreWebView2WebResourceRequestedEventArgs>::Share(a);
  Com<ICoreWebView2WebResourceRequest> request;
  Com<ICoreWebView2Deferral> deferral;
  if (FAILED(args->get_Request(request.out())) || !request ||
      FAILED(args->GetDeferral(deferral.out())) || !deferral) {
    return S_OK;
  }
  AssetRequest in = ReadRequest(request.get());
  if (in.path == "/") s->Trace("page-requested");
  // Copies of what the worker needs, so the pool thread never touches State, which is meant for
  // the user-interface thread.
  auto on_ui = s->o.on_ui;
  auto assets = s->o.assets;
  auto done = s->done;
  const bool posted =
      s->pool.Post([weak, args, deferral, in = std::move(in), on_ui, assets, done]() mutable {
        // The reply is shared because it must outlive this task until the queued Respond runs.
        auto reply = std::make_shared<BufferedReply>(net::Context::WithCancel(done));
        assets(in, *reply);
        on_ui([weak, args, deferral, reply] { Respond(weak, args, deferral, *reply); });
      });
  // A pool that refuses work, as after Stop, ends the request at once with no response.
  if (!posted) deferral->Complete();
  return S_OK;
}

// Called once, after the controller and view exist and before the first navigation, so the
// handlers and filter see the start page's requests.
void SetUpView(const StatePtr& s) {
  WeakState weak = s;
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(s->view->get_Settings(settings.out())) && settings) {
    // The page is the application's own: no browser menus, tools, zoom or status bubble.
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(FALSE);
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
  }
  // Controller2 is queried for; when it is unavailable the default background colour is left as it
  // is.
  Com<ICoreWebView2Controller2> controller2;
  if (SUCCEEDED(s->controller->QueryInterface(ICoreWebView2Controller2::kIid,
                                              reinterpret_cast<void**>(controller2.out()))) &&
      controller2) {
    controller2->put_DefaultBackgroundColor(
        Color{s->o.bg_alpha, s->o.bg_red, s->o.bg_green, s->o.bg_blue});
  }

  // One token is shared and overwritten by every add_ call; no handler is ever removed.
  Token token{};
  // The trailing slash keeps a host that merely begins with the origin's text from matching.
  const std::wstring prefix = std::wstring(kWebViewOrigin) + L"/";
  Com<ICoreWebView2NavigationStartingEventHandler> nav(
      Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationStartingEventArgs*>::
          Make([prefix](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR raw = nullptr;
            args->get_Uri(&raw);
            const std::wstring uri = raw ? raw : L"";
            if (raw) ::CoTaskMemFree(raw);
            // One window showing our own pages; links out go through the page's own route.
            if (uri.compare(0, prefix.size(), prefix) != 0) args->put_Cancel(TRUE);
            return S_OK;
          }));
  s->view->add_NavigationStarting(nav.get(), &token);
  Com<ICoreWebView2NewWindowRequestedEventHandler> popups(
      Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2NewWindowRequestedEventArgs*>::
          Make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marking the request handled without supplying a window means no new window opens.
            args->put_Handled(TRUE);
            return S_OK;
          }));
  s->view->add_NewWindowRequested(popups.get(), &token);
  Com<ICoreWebView2ProcessFailedEventHandler> failed(
      Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
              ICoreWebView2ProcessFailedEventArgs*>::
          Make([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            StatePtr s = weak.lock();
            if (!s || s->closed) return S_OK;
            // Stays -1 if the getter fails, which takes the reload branch.
            int kind = -1;
            args->get_ProcessFailedKind(&kind);
            // After Close, the report makes the window set `released`, so the view is rebuilt the
            // next time it is shown.
            if (kind == kProcessFailedBrowserExited) {
              // The whole web view is gone; the window says so and makes a new one when shown.
              s->Close();
              s->Report(false, "процесс WebView2 завершился");
            } else if (s->view) {
              s->view->Reload();  // a page process died or hung: load the page afresh
            }
            return S_OK;
          }));
  s->view->add_ProcessFailed(failed.get(), &token);
  Com<ICoreWebView2WebResourceRequestedEventHandler> resources(
      Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2WebResourceRequestedEventArgs*>::
          Make([weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return OnResourceRequested(weak, args);
          }));
  s->view->add_WebResourceRequested(resources.get(), &token);
  // Only requests under origin/ reach OnResourceRequested, for every resource context.
  const std::wstring filter = prefix + L"*";
  s->view->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll);
}

}  // namespace

// Falls back to the bare file name when the module path can't be had.
std::wstring DefaultWebView2LoaderPath() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return L"WebView2Loader.dll";
    // n equal to the buffer size means the path was truncated, so the buffer doubles (260, 520,
    // 1040…) and the call is retried.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  const size_t slash = exe.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) +
         L"WebView2Loader.dll";
}

// Succeeds once creation has started; success or failure of the view itself arrives later through
// on_state on the user-interface thread.
Result<std::unique_ptr<WebView2Host>> WebView2Host::Create(Options options) {
  auto s = std::make_shared<State>();
  s->o = std::move(options);
  // A full path only: the loader is never looked up along the search path.
  s->loader = ::LoadLibraryExW(s->o.loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (s->loader == nullptr) {
    return Fail(Error("webview: " + WideToUtf8(s->o.loader_path) + ": " +
                      Win32ErrorText(::GetLastError())));
  }
  // Cast through void* to turn the FARPROC into the function type.
  auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
      ::GetProcAddress(s->loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) {
    return Fail(Error("webview: " + WideToUtf8(s->o.loader_path) +
                      " has no CreateCoreWebView2EnvironmentWithOptions"));
  }
  WeakState weak = s;
  Com<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> on_env(
      Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
              ICoreWebView2Environment*>::Make([weak](HRESULT hr, ICoreWebView2Environment* env) {
        StatePtr s = weak.lock();
        if (!s || s->closed) return S_OK;
        if (FAILED(hr) || env == nullptr) {
          // A success code with no environment is reported as E_POINTER.
          s->Report(false, HResultText(FAILED(hr) ? hr : E_POINTER));
          return S_OK;
        }
        s->env = Com<ICoreWebView2Environment>::Share(env);
        s->Trace("web-process-launch");
        Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> on_controller(
            Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                    ICoreWebView2Controller*>::Make([weak](HRESULT hr, ICoreWebView2Controller* c) {
              StatePtr s = weak.lock();
              if (!s || s->closed) {
                // The host closed while the controller was being made, so the new controller is
                // closed here because nothing else holds it.
                if (c != nullptr && SUCCEEDED(hr)) c->Close();  // made after we gave up
                return S_OK;
              }
              if (FAILED(hr) || c == nullptr) {
                s->Report(false, HResultText(FAILED(hr) ? hr : E_POINTER));
                return S_OK;
              }
              s->controller = Com<ICoreWebView2Controller>::Share(c);
              // The view goes straight into State, so a failure leaves the controller stored but
              // the view empty, and ExecuteScript drops scripts.
              if (FAILED(c->get_CoreWebView2(s->view.out())) || !s->view) {
                s->Report(false, "no web view in the controller");
                return S_OK;
              }
              SetUpView(s);
              RECT r{};
              ::GetClientRect(s->o.parent, &r);
              s->controller->put_Bounds(r);
              s->controller->put_IsVisible(s->visible ? TRUE : FALSE);
              const std::wstring url = std::wstring(kWebViewOrigin) +
                                       Utf8ToWide(s->o.start_path.empty() ? "/" : s->o.start_path);
              s->view->Navigate(url.c_str());
              s->Trace("load-started");
              s->Report(true, {});
              return S_OK;
            }));
        // A synchronous failure is reported here; otherwise the controller handler reports.
        const HRESULT made = env->CreateCoreWebView2Controller(s->o.parent, on_controller.get());
        if (FAILED(made)) s->Report(false, HResultText(made));
        return S_OK;
      }));
  // A null data folder lets the runtime choose its default profile location.
  const HRESULT hr = create(nullptr, s->o.data_dir.empty() ? nullptr : s->o.data_dir.c_str(),
                            nullptr, on_env.get());
  if (FAILED(hr)) return Fail(Error("webview: " + HResultText(hr)));
  // The host holds the only lasting strong reference; callbacks lock their weak copies only for
  // the length of a call.
  return std::unique_ptr<WebView2Host>(new WebView2Host(std::move(s)));
}

// Close comes first, so replies still queued find the state closed or gone and only complete their
// deferrals.
WebView2Host::~WebView2Host() {
  state_->Close();
  // Running requests finish; their replies find the view closed and only end the request.
  state_->pool.Stop();
}

// Before the controller exists there is nothing to size; the controller callback sets its bounds
// itself.
void WebView2Host::Resize() {
  if (!state_->controller) return;
  RECT r{};
  ::GetClientRect(state_->o.parent, &r);
  state_->controller->put_Bounds(r);
}

void WebView2Host::SetVisible(bool visible) {
  state_->visible = visible;
  if (state_->controller) state_->controller->put_IsVisible(visible ? TRUE : FALSE);
}

// The null handler discards the script's result; the call is dropped before the view exists or
// after a close.
void WebView2Host::ExecuteScript(const std::string& script) {
  if (state_->closed || !state_->view) return;
  state_->view->ExecuteScript(Utf8ToWide(script).c_str(), nullptr);
}

}  // namespace lodestel::shell

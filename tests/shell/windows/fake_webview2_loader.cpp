// A stand-in for WebView2Loader.dll and the runtime behind it, for the shell's tests under Wine
// (which has no WebView2): it makes an environment, a controller and a web view that answer
// through the same interfaces, asynchronously on the caller's message loop as the real runtime
// does, and writes down what the shell asked of them. The tests drive "the page" through the
// exported FakeWebView2_* functions: page requests, navigations, pop-ups, a crashed process.
// FAKE_WEBVIEW2_MODE: "env-fails" or "controller-fails" make that step report an error.
#include <windows.h>
// after <windows.h>
#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/win32/com_object.h"
#include "shell/win32/webview2_api.h"

using namespace lodestel::shell::wv2;

namespace {

// Every observable event becomes one line in g_log. The tests read the log from their own thread
// through FakeWebView2_WaitFor and FakeWebView2_Count, so all access goes through g_mu, and each
// append wakes waiters through g_cv.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_log;  // guarded by g_mu

void Log(std::string line) {
  std::lock_guard lock(g_mu);
  g_log.push_back(std::move(line));
  g_cv.notify_all();
}

// Converts a null-terminated UTF-16 string to UTF-8, and a null pointer gives an empty string. The
// size query counts the terminator, so the string holds n-1 bytes and the converter's terminator
// lands in the string's own terminating slot.
std::string Narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The reverse conversion is sized the same way: "abc" measures 4 units and yields a 3-character
// string.
std::wstring Wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? static_cast<size_t>(n - 1) : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}

// The string is allocated with CoTaskMemAlloc, as COM out-parameters require, and the receiver
// frees it with CoTaskMemFree.
LPWSTR CoString(const std::string& s) {
  const std::wstring w = Wide(s);
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = L'\0';
  return out;
}

// Work for the user-interface thread, as the runtime delivers its callbacks.
HWND g_pump = nullptr;
constexpr UINT kRun = WM_APP + 7;

// Runs on the thread that created g_pump. The LPARAM is a heap std::function made by Post, which
// this procedure owns once the message arrives, so it runs it once and deletes it.
LRESULT CALLBACK PumpProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRun) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    delete fn;
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// Queues fn to run later on the pump window's thread, so each callback reaches the shell from its
// message loop and never from inside the call that asked for it.
void Post(std::function<void()> fn) {
  ::PostMessageW(g_pump, kRun, 0,
                 reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

template <class I, class... Bases>
using Object = lodestel::shell::ComObject<I, Bases...>;

// Declares a parameterless interface method that answers E_NOTIMPL, for methods this fake does not
// act on.
#define STUB(name) \
  HRESULT STDMETHODCALLTYPE name() override { return E_NOTIMPL; }

// Holds back the end of a page request: the shell takes a deferral, sets its response and then
// calls Complete.
class Deferral final : public Object<ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> on_complete) : on_complete_(std::move(on_complete)) {}
  // Clearing the callback after the first call makes any further Complete a no-op that still
  // returns S_OK.
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (on_complete_) on_complete_();
    on_complete_ = nullptr;
    return S_OK;
  }

 private:
  std::function<void()> on_complete_;
};

class HeaderIterator final : public Object<ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeaderIterator(std::vector<std::pair<std::string, std::string>> h) : h_(std::move(h)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    // Asking past the end is an error, so a caller checks get_HasCurrentHeader first.
    if (at_ >= h_.size()) return E_INVALIDARG;
    *name = CoString(h_[at_].first);
    *value = CoString(h_[at_].second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    *has = at_ < h_.size();
    return S_OK;
  }
  // With two headers, the first MoveNext reports TRUE and the second FALSE; any later call stays
  // at the end and reports FALSE.
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    if (at_ < h_.size()) ++at_;
    *has_next = at_ < h_.size();
    return S_OK;
  }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
  size_t at_ = 0;
};

// Only iteration is answered, and lookups and edits return E_NOTIMPL. Each GetIterator starts a
// new walk from the first header over its own copy.
class RequestHeaders final : public Object<ICoreWebView2HttpRequestHeaders> {
 public:
  explicit RequestHeaders(std::vector<std::pair<std::string, std::string>> h) : h_(std::move(h)) {}
  STUB(GetHeader)
  STUB(GetHeaders)
  STUB(Contains)
  STUB(SetHeader)
  STUB(RemoveHeader)
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** it) override {
    *it = new HeaderIterator(h_);
    return S_OK;
  }

 private:
  std::vector<std::pair<std::string, std::string>> h_;
};

// The id ties a request to its "response <id> ..." log line.
struct PageRequest {
  int id = 0;
  std::string method, uri, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Each getter hands out a fresh copy of one field, and the setters are not implemented, so the
// request cannot be changed.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(PageRequest r) : r_(std::move(r)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoString(r_.uri);
    return S_OK;
  }
  STUB(put_Uri)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = CoString(r_.method);
    return S_OK;
  }
  STUB(put_Method)
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    // A GET has no body stream at all, as in the runtime.
    *content = r_.body.empty() ? nullptr
                               : ::SHCreateMemStream(reinterpret_cast<const BYTE*>(r_.body.data()),
                                                     static_cast<UINT>(r_.body.size()));
    return S_OK;
  }
  STUB(put_Content)
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    *headers = new RequestHeaders(r_.headers);
    return S_OK;
  }

 private:
  PageRequest r_;
};

// Environment::CreateWebResourceResponse fills these fields, and ResourceArgs reads them back to
// log what the shell answered.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string reason, headers, body;
};

// Event arguments for one page request; the response the shell sets is held with its own reference
// until it is replaced or the arguments are destroyed.
class ResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(PageRequest r) : r_(std::move(r)) {}
  ~ResourceArgs() override {
    if (response_) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    *request = new Request(r_);
    return S_OK;
  }
  STUB(get_Response)
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // Taking the new reference before dropping the old one keeps a response alive when the same
    // one is set twice.
    if (response) response->AddRef();
    if (response_) response_->Release();
    response_ = static_cast<Response*>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    // The extra reference keeps these arguments, and with them r_ and response_, alive until the
    // deferral completes, even after Fetch has released its own reference.
    AddRef();
    *deferral = new Deferral([this] {
      // The page's request ends now, with what the shell set.
      char line[64];
      // With no response set, the line reads, for example, "response 5 none".
      if (response_ == nullptr) {
        std::snprintf(line, sizeof(line), "response %d none", r_.id);
        Log(line);
      } else {
        std::snprintf(line, sizeof(line), "response %d %d ", r_.id, response_->status);
        std::string h = response_->headers;
        // Line breaks are flattened so the response stays on one log line: "A: b\r\nC: d" becomes
        // "A: b| C: d".
        for (auto& c : h) {
          if (c == '\r') c = '|';
          if (c == '\n') c = ' ';
        }
        Log(line + response_->reason + " [" + h + "] " + response_->body);
      }
      Release();
    });
    return S_OK;
  }
  STUB(get_ResourceContext)

 private:
  PageRequest r_;
  Response* response_ = nullptr;
};

// StartNavigation reads cancel_ back after the shell's handler returns.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoString(uri_);
    return S_OK;
  }
  STUB(get_IsUserInitiated)
  STUB(get_IsRedirected)
  STUB(get_RequestHeaders)
  STUB(get_Cancel)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel != FALSE;
    return S_OK;
  }
  STUB(get_NavigationId)
  bool cancel_ = false;

 private:
  std::string uri_;
};

// View::NewWindow reads handled_ back after the handler returns.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = CoString(uri_);
    return S_OK;
  }
  STUB(put_NewWindow)
  STUB(get_NewWindow)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  bool handled_ = false;

 private:
  std::string uri_;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  int kind_;
};

// Logs each switch the shell sets as "setting <name>=1" or "=0". Nothing is stored, and
// View::get_Settings makes a new instance on each call.
class Settings final : public Object<ICoreWebView2Settings> {
 public:
  STUB(get_IsScriptEnabled)
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL on) override { return Set("script", on); }
  STUB(get_IsWebMessageEnabled)
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) override {
    return Set("messages", on);
  }
  STUB(get_AreDefaultScriptDialogsEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL on) override {
    return Set("dialogs", on);
  }
  STUB(get_IsStatusBarEnabled)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override { return Set("status", on); }
  STUB(get_AreDevToolsEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override { return Set("devtools", on); }
  STUB(get_AreDefaultContextMenusEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    return Set("menus", on);
  }
  STUB(get_AreHostObjectsAllowed)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) override {
    return Set("hostobjects", on);
  }
  STUB(get_IsZoomControlEnabled)
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) override { return Set("zoom", on); }
  STUB(get_IsBuiltInErrorPageEnabled)
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL on) override {
    return Set("errorpage", on);
  }

 private:
  HRESULT Set(const char* name, BOOL on) {
    Log(std::string("setting ") + name + "=" + (on ? "1" : "0"));
    return S_OK;
  }
};

class View;
// Points at the newest controller's view and is cleared when that controller closes; posted jobs
// check it for null.
View* g_view = nullptr;  // the live web view; user-interface thread only
// Request numbers are shared by page requests posted from the test thread and document loads
// started on the pump thread, which is why the counter is atomic. The first number is 1.
std::atomic<int> g_next_request{1};

// Keeps one handler per event it supports, replays page activity to those handlers and logs the
// rest of what the shell asks.
class View final : public Object<ICoreWebView2> {
 public:
  ~View() override { DropHandlers(); }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  STUB(get_Source)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::string u = Narrow(uri);
    // This reference keeps the view alive until the posted navigation has run, even if its
    // controller releases it in the meantime.
    AddRef();
    Post([this, u] {
      StartNavigation(u);
      Release();
    });
    return S_OK;
  }
  STUB(NavigateToString)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   Token* token) override {
    return Keep(nav_, h, token);
  }
  STUB(remove_NavigationStarting)
  STUB(add_ContentLoading)
  STUB(remove_ContentLoading)
  STUB(add_SourceChanged)
  STUB(remove_SourceChanged)
  STUB(add_HistoryChanged)
  STUB(remove_HistoryChanged)
  STUB(add_NavigationCompleted)
  STUB(remove_NavigationCompleted)
  STUB(add_FrameNavigationStarting)
  STUB(remove_FrameNavigationStarting)
  STUB(add_FrameNavigationCompleted)
  STUB(remove_FrameNavigationCompleted)
  STUB(add_ScriptDialogOpening)
  STUB(remove_ScriptDialogOpening)
  STUB(add_PermissionRequested)
  STUB(remove_PermissionRequested)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              Token* token) override {
    return Keep(failed_, h, token);
  }
  STUB(remove_ProcessFailed)
  STUB(AddScriptToExecuteOnDocumentCreated)
  STUB(RemoveScriptToExecuteOnDocumentCreated)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler*) override {
    // Only logs the script; the completion handler is never called.
    Log("script " + Narrow(script));
    return S_OK;
  }
  STUB(CapturePreview)
  HRESULT STDMETHODCALLTYPE Reload() override {
    Log("reload");
    return S_OK;
  }
  STUB(PostWebMessageAsJson)
  STUB(PostWebMessageAsString)
  STUB(add_WebMessageReceived)
  STUB(remove_WebMessageReceived)
  STUB(CallDevToolsProtocolMethod)
  STUB(get_BrowserProcessId)
  STUB(get_CanGoBack)
  STUB(get_CanGoForward)
  STUB(GoBack)
  STUB(GoForward)
  STUB(GetDevToolsProtocolEventReceiver)
  STUB(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   Token* token) override {
    return Keep(new_window_, h, token);
  }
  STUB(remove_NewWindowRequested)
  STUB(add_DocumentTitleChanged)
  STUB(remove_DocumentTitleChanged)
  STUB(get_DocumentTitle)
  STUB(AddHostObjectToScript)
  STUB(RemoveHostObjectFromScript)
  STUB(OpenDevToolsWindow)
  STUB(add_ContainsFullScreenElementChanged)
  STUB(remove_ContainsFullScreenElementChanged)
  STUB(get_ContainsFullScreenElement)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, Token* token) override {
    return Keep(resources_, h, token);
  }
  STUB(remove_WebResourceRequested)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    // Only the last filter added is kept, and Fetch treats it as a prefix pattern.
    filter_ = Narrow(uri);
    Log("filter " + filter_ + " " + std::to_string(context));
    return S_OK;
  }
  STUB(RemoveWebResourceRequestedFilter)
  STUB(add_WindowCloseRequested)
  STUB(remove_WindowCloseRequested)

  // As the page would: a navigation, then the document's request when it is allowed.
  void StartNavigation(const std::string& uri) {
    // Without a navigation handler nothing can cancel, so the document is always fetched.
    bool cancel = false;
    if (nav_) {
      auto* args = new NavigationArgs(uri);
      nav_->Invoke(this, args);
      cancel = args->cancel_;
      args->Release();
    }
    Log("navigate " + uri + " cancel=" + (cancel ? "1" : "0"));
    // The document load is a GET with no headers or body, under the next request number.
    if (!cancel) Fetch({g_next_request++, "GET", uri, "", {}});
  }
  void Fetch(PageRequest r) {
    const bool filtered = !filter_.empty() && filter_.back() == '*' &&
                          r.uri.compare(0, filter_.size() - 1, filter_, 0, filter_.size() - 1) == 0;
    // An unmatched request, or a view with no resource handler, never reaches the shell and is
    // logged as "response <id> unfiltered".
    if (!filtered || !resources_) {
      Log("response " + std::to_string(r.id) + " unfiltered");
      return;
    }
    auto* args = new ResourceArgs(std::move(r));
    resources_->Invoke(this, args);
    args->Release();
  }
  void NewWindow(const std::string& uri) {
    // Without a handler, or when the handler leaves Handled unset, the log shows handled=0.
    bool handled = false;
    if (new_window_) {
      auto* args = new NewWindowArgs(uri);
      new_window_->Invoke(this, args);
      handled = args->handled_;
      args->Release();
    }
    Log("newwindow " + uri + " handled=" + (handled ? "1" : "0"));
  }
  void ProcessFailed(int kind) {
    // With no handler registered, the crash leaves no trace, not even a log line.
    if (!failed_) return;
    auto* args = new ProcessFailedArgs(kind);
    failed_->Invoke(this, args);
    args->Release();
  }

 private:
  // Stores h in slot and returns a token; taking the new reference before releasing the old one
  // keeps a handler that is registered twice alive. The remove_ methods are stubs, so a handler
  // leaves only when it is replaced or through DropHandlers.
  template <class H>
  HRESULT Keep(H*& slot, H* h, Token* token) {
    if (h) h->AddRef();
    if (slot) slot->Release();
    slot = h;
    // Tokens count up from 1 across all four events of this view.
    token->value = ++registrations_;
    return S_OK;
  }
  ICoreWebView2NavigationStartingEventHandler* nav_ = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* new_window_ = nullptr;
  ICoreWebView2ProcessFailedEventHandler* failed_ = nullptr;
  ICoreWebView2WebResourceRequestedEventHandler* resources_ = nullptr;
  std::int64_t registrations_ = 0;
  std::string filter_;

 public:
  // Releases all four handlers and nulls the slots, so a later call, such as the destructor's
  // after Close, releases nothing twice.
  void DropHandlers() {
    for (IUnknown** h :
         {reinterpret_cast<IUnknown**>(&nav_), reinterpret_cast<IUnknown**>(&new_window_),
          reinterpret_cast<IUnknown**>(&failed_), reinterpret_cast<IUnknown**>(&resources_)}) {
      if (*h) (*h)->Release();
      *h = nullptr;
    }
  }
};

// The count after each construction is the number shown in the "controller <n>" and "closed <n>"
// lines.
std::atomic<int> g_controllers{0};

class Controller final : public Object<ICoreWebView2Controller2, ICoreWebView2Controller> {
 public:
  // Each controller makes its own view the live one, so the newest controller's view receives the
  // page activity.
  Controller() : number_(++g_controllers), view_(new View()) { g_view = view_; }
  ~Controller() override {
    if (view_) view_->Release();
  }
  STUB(get_IsVisible)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    Log(std::string("visible ") + (visible ? "1" : "0"));
    return S_OK;
  }
  STUB(get_Bounds)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    Log("bounds " + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  STUB(get_ZoomFactor)
  STUB(put_ZoomFactor)
  STUB(add_ZoomFactorChanged)
  STUB(remove_ZoomFactorChanged)
  STUB(SetBoundsAndZoomFactor)
  STUB(MoveFocus)
  STUB(add_MoveFocusRequested)
  STUB(remove_MoveFocusRequested)
  STUB(add_GotFocus)
  STUB(remove_GotFocus)
  STUB(add_LostFocus)
  STUB(remove_LostFocus)
  STUB(add_AcceleratorKeyPressed)
  STUB(remove_AcceleratorKeyPressed)
  STUB(get_ParentWindow)
  STUB(put_ParentWindow)
  STUB(NotifyParentWindowPositionChanged)
  HRESULT STDMETHODCALLTYPE Close() override {
    Log("closed " + std::to_string(number_));
    // Closing an older controller leaves a newer controller's view live.
    if (g_view == view_) g_view = nullptr;
    // The runtime lets go of the page's handlers when its view closes.
    if (view_) view_->DropHandlers();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    // The out parameter gets its own reference, as COM requires of getters.
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  STUB(get_DefaultBackgroundColor)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color c) override {
    Log("background " + std::to_string(c.a) + " " + std::to_string(c.r) + " " +
        std::to_string(c.g) + " " + std::to_string(c.b));
    return S_OK;
  }

 private:
  int number_;
  View* view_;
};

// True only when FAKE_WEBVIEW2_MODE equals want exactly; the variable is read on every call.
bool Mode(const char* want) {
  const char* m = std::getenv("FAKE_WEBVIEW2_MODE");
  return m != nullptr && std::string(m) == want;
}

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Both arguments are required, and invalid ones fail at once, before any callback.
    if (parent == nullptr || handler == nullptr) return E_INVALIDARG;
    // This reference keeps the handler alive until the posted job has invoked it.
    handler->AddRef();
    Post([handler] {
      // The mode is checked when the job runs, not when the call was made.
      if (Mode("controller-fails")) {
        Log("controller failed");
        handler->Invoke(E_ACCESSDENIED, nullptr);
      } else {
        auto* c = new Controller();
        Log("controller " + std::to_string(g_controllers.load()));
        handler->Invoke(S_OK, c);
        // After this release the fake keeps no reference of its own, so keeping the controller is
        // up to the shell.
        c->Release();
      }
      handler->Release();
    });
    return S_OK;
  }
  // Copies status, reason and headers, and drains content in 4096-byte reads until a read fails or
  // returns no bytes. A null content gives an empty body.
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    auto* r = new Response();
    r->status = status;
    r->reason = Narrow(reason);
    r->headers = Narrow(headers);
    if (content) {
      char buf[4096];
      ULONG n = 0;
      while (SUCCEEDED(content->Read(buf, sizeof(buf), &n)) && n > 0) r->body.append(buf, n);
    }
    *response = r;
    return S_OK;
  }
  STUB(get_BrowserVersionString)
  STUB(add_NewBrowserVersionAvailable)
  STUB(remove_NewBrowserVersionAvailable)
};

}  // namespace

extern "C" {

// The first call creates a hidden message-only window on the calling thread. All later callbacks
// then run on that thread's message loop, which must keep pumping for anything to arrive.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, IUnknown*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  if (g_pump == nullptr) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &PumpProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FakeWebView2Pump";
    ::RegisterClassW(&wc);
    g_pump = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, nullptr);
  }
  // The browser path and the options are ignored; only the user data folder is logged.
  Log("create " + Narrow(user_data_folder));
  handler->AddRef();
  Post([handler] {
    if (Mode("env-fails")) {
      Log("env failed");
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    } else {
      auto* env = new Environment();
      handler->Invoke(S_OK, env);
      env->Release();
    }
    handler->Release();
  });
  return S_OK;
}

// A request of the page; `headers` holds "Name: value" lines. Returns the request's number,
// which its "response <n> ..." line carries.
__declspec(dllexport) int FakeWebView2_Request(const char* method, const char* uri,
                                               const char* headers, const char* body) {
  // method and uri must not be null, and a null headers or body counts as empty.
  PageRequest r{g_next_request++, method, uri, body ? body : "", {}};
  std::string h = headers ? headers : "";
  size_t start = 0;
  // Splits headers at '\n' and each line at its first ": ". Lines without one are dropped, and a
  // '\r' before the '\n' stays part of the value, so "A: 1\nB: 2" gives two pairs.
  while (start < h.size()) {
    size_t end = h.find('\n', start);
    if (end == std::string::npos) end = h.size();
    const std::string line = h.substr(start, end - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos)
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    start = end + 1;
  }
  // The number is taken before posting, so the caller can wait for its response line right away.
  const int id = r.id;
  Post([r = std::move(r)]() mutable {
    // A request that arrives after the last view closed is logged as "response <id> noview".
    if (g_view == nullptr) {
      Log("response " + std::to_string(r.id) + " noview");
      return;
    }
    g_view->Fetch(std::move(r));
  });
  return id;
}

// These three replay page events on the pump thread; with no live view they do nothing and log
// nothing.
__declspec(dllexport) void FakeWebView2_Navigate(const char* uri) {
  std::string u = uri;
  Post([u] {
    if (g_view) g_view->StartNavigation(u);
  });
}

__declspec(dllexport) void FakeWebView2_NewWindow(const char* uri) {
  std::string u = uri;
  Post([u] {
    if (g_view) g_view->NewWindow(u);
  });
}

__declspec(dllexport) void FakeWebView2_ProcessFailed(int kind) {
  Post([kind] {
    if (g_view) g_view->ProcessFailed(kind);
  });
}

// Waits (at most timeout_ms) for a line that starts with `prefix`, skipping the first `skip`
// such lines; copies it to `out`. 1 when found.
__declspec(dllexport) int FakeWebView2_WaitFor(const char* prefix, int skip, int timeout_ms,
                                               char* out, int out_size) {
  const std::string p = prefix;
  std::unique_lock lock(g_mu);
  std::string found;
  // The predicate rescans the whole log on every wake, so lines logged before the call count too.
  // With "response 1 ..." and "response 2 ..." logged, prefix "response" with skip 1 finds the
  // second line, and a timeout returns 0.
  const bool ok = g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int seen = 0;
    for (const auto& line : g_log) {
      if (line.compare(0, p.size(), p) == 0 && seen++ == skip) {
        found = line;
        return true;
      }
    }
    return false;
  });
  // The copy is cut to out_size-1 bytes and is always null-terminated.
  if (ok && out != nullptr && out_size > 0) {
    std::snprintf(out, static_cast<size_t>(out_size), "%s", found.c_str());
  }
  return ok ? 1 : 0;
}

__declspec(dllexport) int FakeWebView2_Count(const char* prefix) {
  const std::string p = prefix;
  std::lock_guard lock(g_mu);
  int n = 0;
  for (const auto& line : g_log) n += line.compare(0, p.size(), p) == 0 ? 1 : 0;
  return n;
}

}  // extern "C"

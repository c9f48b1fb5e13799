// shell (Windows): the few WebView2 interfaces the window uses, declared from Microsoft's
// published interface definitions (WebView2.idl, release 1.0). A COM caller reaches methods by
// their slot in the table, so every interface lists all of its methods in the published order;
// the ones we never call are declared without their parameters, which does not change a slot.
#pragma once

#include <windows.h>
// after <windows.h>
#include <objidl.h>

#include <cstdint>

namespace lodestel::shell::wv2 {

// Passed by pointer to the add_ methods below. Its one 64-bit member gives it the size and layout
// of std::int64_t.
struct Token {
  std::int64_t value;
};

// Passed by value to put_DefaultBackgroundColor, so the member order fixes the four-byte layout:
// alpha, then red, green and blue, one byte each.
struct Color {
  BYTE a, r, g, b;
};

// Plain ints rather than enum types, matching the int parameter of AddWebResourceRequestedFilter
// and the int that get_ProcessFailedKind fills.
constexpr int kResourceContextAll = 0;
constexpr int kProcessFailedBrowserExited = 0;

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" as a GUID, at compile time.
constexpr GUID MakeGuid(const char (&s)[39]) {
  // Maps a hex digit of either case to 0 to 15; 'b' and 'B' both give 11. The parameter's size of
  // 39 is 38 characters plus the terminator, so a literal of another length does not compile.
  auto hex = [](char c) -> unsigned {
    return c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                                  : static_cast<unsigned>(c - 'A' + 10);
  };
  // Reads `digits` hex digits starting at index `at`, most significant first: "1f" gives 1 * 16 +
  // 15 = 31.
  auto num = [&](int at, int digits) {
    unsigned long long v = 0;
    for (int i = 0; i < digits; ++i) v = v * 16 + hex(s[at + i]);
    return v;
  };
  // Index 0 is the brace and 9, 14, 19 and 24 are hyphens, so the groups start at 1, 10, 15, 20
  // and 25.
  GUID g{};
  g.Data1 = static_cast<unsigned long>(num(1, 8));
  g.Data2 = static_cast<unsigned short>(num(10, 4));
  g.Data3 = static_cast<unsigned short>(num(15, 4));
  g.Data4[0] = static_cast<unsigned char>(num(20, 2));
  g.Data4[1] = static_cast<unsigned char>(num(22, 2));
  // The last group's twelve digits fill Data4[2] through Data4[7], two digits per byte, after the
  // fourth group's four digits filled Data4[0] and Data4[1].
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(num(25 + 2 * i, 2));
  return g;
}

// Declares a pure virtual placeholder with no parameters. It only keeps its place in the table;
// the real method takes arguments, so calling the placeholder would pass the wrong ones.
#define LODESTEL_WV2_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

// Declared early because the handler and argument interfaces take pointers to them before their
// definitions.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

struct ICoreWebView2Deferral : IUnknown {
  // Every interface carries kIid, built at compile time. ComObject's QueryInterface compares the
  // requested IID with it.
  static constexpr GUID kIid = MakeGuid("{c10e7f7b-b585-46f0-a623-8befbf3e4ee0}");
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

// Walked with get_HasCurrentHeader, GetCurrentHeader and MoveNext; all three are real
// declarations, in table order from slot 3.
struct ICoreWebView2HttpHeadersCollectionIterator : IUnknown {
  static constexpr GUID kIid = MakeGuid("{0702fc30-f43b-47bb-ab52-a42cb552ad9f}");
  virtual HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) = 0;
};

// Only GetIterator is declared with parameters. The five placeholders before it put it at slot 8,
// counting IUnknown's three methods as slots 0 to 2.
struct ICoreWebView2HttpRequestHeaders : IUnknown {
  static constexpr GUID kIid = MakeGuid("{e86cac0e-5523-465c-b536-8fb9fc8c8c60}");
  LODESTEL_WV2_SLOT(GetHeader);
  LODESTEL_WV2_SLOT(GetHeaders);
  LODESTEL_WV2_SLOT(Contains);
  LODESTEL_WV2_SLOT(SetHeader);
  LODESTEL_WV2_SLOT(RemoveHeader);
  virtual HRESULT STDMETHODCALLTYPE
  GetIterator(ICoreWebView2HttpHeadersCollectionIterator** it) = 0;
};

// Getters alternate with placeholder setters, which puts get_Headers at slot 9.
struct ICoreWebView2WebResourceRequest : IUnknown {
  static constexpr GUID kIid = MakeGuid("{97055cd4-512c-4264-8b5f-e3f446cea6a5}");
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  LODESTEL_WV2_SLOT(put_Uri);
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  LODESTEL_WV2_SLOT(put_Method);
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  LODESTEL_WV2_SLOT(put_Content);
  virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

// No methods are declared. It is only made by CreateWebResourceResponse and handed to
// put_Response, which needs just IUnknown's slots.
struct ICoreWebView2WebResourceResponse : IUnknown {
  static constexpr GUID kIid = MakeGuid("{aafcc94f-fa27-48fd-97df-830ef75aaec9}");
};

// put_Response sits at slot 5 and GetDeferral at slot 6, after get_Request and the get_Response
// placeholder.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  static constexpr GUID kIid = MakeGuid("{453e667f-12c7-49d4-be6d-ddbe7956f57a}");
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  LODESTEL_WV2_SLOT(get_Response);
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
  LODESTEL_WV2_SLOT(get_ResourceContext);
};

// An event handler interface: whoever implements it supplies Invoke at slot 3, its only slot after
// IUnknown's.
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  static constexpr GUID kIid = MakeGuid("{ab00b74c-15f1-4646-80e8-e76341d25d71}");
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// Four placeholders and get_Cancel come before put_Cancel, which puts it at slot 8.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  static constexpr GUID kIid = MakeGuid("{5b495469-e119-438a-9b18-7604f25f2e49}");
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  LODESTEL_WV2_SLOT(get_IsUserInitiated);
  LODESTEL_WV2_SLOT(get_IsRedirected);
  LODESTEL_WV2_SLOT(get_RequestHeaders);
  LODESTEL_WV2_SLOT(get_Cancel);
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  LODESTEL_WV2_SLOT(get_NavigationId);
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr GUID kIid = MakeGuid("{9adbe429-f36d-432b-9ddc-f8881fbd76e3}");
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// put_Handled is slot 6, after get_Uri and the two NewWindow placeholders.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  static constexpr GUID kIid = MakeGuid("{34acb11c-fc37-4418-9132-f9c21d1eafb9}");
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  LODESTEL_WV2_SLOT(put_NewWindow);
  LODESTEL_WV2_SLOT(get_NewWindow);
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr GUID kIid = MakeGuid("{d4c185fe-c81c-4989-97af-2d3fa7ab5651}");
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  static constexpr GUID kIid = MakeGuid("{8155a9a4-1474-4a86-8cae-151b0fa6b8ca}");
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  static constexpr GUID kIid = MakeGuid("{79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1}");
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// Invoke receives the script's error code and its result text together.
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  static constexpr GUID kIid = MakeGuid("{49511172-cc67-4bca-9923-137112f4c4cc}");
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_json) = 0;
};

// Each setting is a get_/put_ pair in that order, so the nine put_ methods fall on the even slots
// 4 through 20.
struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID kIid = MakeGuid("{e562e4f0-d7fa-43ac-8d71-c05150499f00}");
  LODESTEL_WV2_SLOT(get_IsScriptEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_IsWebMessageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_AreDefaultScriptDialogsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_IsStatusBarEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_AreDevToolsEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_AreHostObjectsAllowed);
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_IsZoomControlEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) = 0;
  LODESTEL_WV2_SLOT(get_IsBuiltInErrorPageEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL on) = 0;
};

// 58 methods after IUnknown's three.
struct ICoreWebView2 : IUnknown {
  static constexpr GUID kIid = MakeGuid("{76eceacb-0462-4d94-ac83-423a6793775e}");
  // The trailing numbers are table slots, with IUnknown's QueryInterface, AddRef and Release as 0
  // to 2. Inserting or dropping any declaration shifts every slot after it.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;  // 3
  LODESTEL_WV2_SLOT(get_Source);
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;  // 5
  LODESTEL_WV2_SLOT(NavigateToString);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(  // 7
      ICoreWebView2NavigationStartingEventHandler* handler, Token* token) = 0;
  LODESTEL_WV2_SLOT(remove_NavigationStarting);
  LODESTEL_WV2_SLOT(add_ContentLoading);
  LODESTEL_WV2_SLOT(remove_ContentLoading);
  LODESTEL_WV2_SLOT(add_SourceChanged);
  LODESTEL_WV2_SLOT(remove_SourceChanged);
  LODESTEL_WV2_SLOT(add_HistoryChanged);
  LODESTEL_WV2_SLOT(remove_HistoryChanged);
  LODESTEL_WV2_SLOT(add_NavigationCompleted);  // 15
  LODESTEL_WV2_SLOT(remove_NavigationCompleted);
  LODESTEL_WV2_SLOT(add_FrameNavigationStarting);
  LODESTEL_WV2_SLOT(remove_FrameNavigationStarting);
  LODESTEL_WV2_SLOT(add_FrameNavigationCompleted);
  LODESTEL_WV2_SLOT(remove_FrameNavigationCompleted);
  LODESTEL_WV2_SLOT(add_ScriptDialogOpening);
  LODESTEL_WV2_SLOT(remove_ScriptDialogOpening);
  LODESTEL_WV2_SLOT(add_PermissionRequested);
  LODESTEL_WV2_SLOT(remove_PermissionRequested);
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(  // 25
      ICoreWebView2ProcessFailedEventHandler* handler, Token* token) = 0;
  LODESTEL_WV2_SLOT(remove_ProcessFailed);
  LODESTEL_WV2_SLOT(AddScriptToExecuteOnDocumentCreated);
  LODESTEL_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  // Runs asynchronously: the HRESULT only reports whether the call was accepted, and the outcome
  // reaches the handler's Invoke.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(  // 29
      LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  LODESTEL_WV2_SLOT(CapturePreview);
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;  // 31
  LODESTEL_WV2_SLOT(PostWebMessageAsJson);
  LODESTEL_WV2_SLOT(PostWebMessageAsString);
  LODESTEL_WV2_SLOT(add_WebMessageReceived);
  LODESTEL_WV2_SLOT(remove_WebMessageReceived);
  LODESTEL_WV2_SLOT(CallDevToolsProtocolMethod);
  LODESTEL_WV2_SLOT(get_BrowserProcessId);
  LODESTEL_WV2_SLOT(get_CanGoBack);
  LODESTEL_WV2_SLOT(get_CanGoForward);
  LODESTEL_WV2_SLOT(GoBack);
  LODESTEL_WV2_SLOT(GoForward);
  LODESTEL_WV2_SLOT(GetDevToolsProtocolEventReceiver);
  LODESTEL_WV2_SLOT(Stop);
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(  // 44
      ICoreWebView2NewWindowRequestedEventHandler* handler, Token* token) = 0;
  LODESTEL_WV2_SLOT(remove_NewWindowRequested);
  LODESTEL_WV2_SLOT(add_DocumentTitleChanged);
  LODESTEL_WV2_SLOT(remove_DocumentTitleChanged);
  LODESTEL_WV2_SLOT(get_DocumentTitle);
  LODESTEL_WV2_SLOT(AddHostObjectToScript);
  LODESTEL_WV2_SLOT(RemoveHostObjectFromScript);
  LODESTEL_WV2_SLOT(OpenDevToolsWindow);
  LODESTEL_WV2_SLOT(add_ContainsFullScreenElementChanged);
  LODESTEL_WV2_SLOT(remove_ContainsFullScreenElementChanged);
  LODESTEL_WV2_SLOT(get_ContainsFullScreenElement);
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(  // 55
      ICoreWebView2WebResourceRequestedEventHandler* handler, Token* token) = 0;
  LODESTEL_WV2_SLOT(remove_WebResourceRequested);
  // Takes a URI filter and a resource context such as kResourceContextAll. It sits at slot 57,
  // between the add_/remove_ pair for the same event and the RemoveWebResourceRequestedFilter
  // placeholder.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                  int resource_context) = 0;
  LODESTEL_WV2_SLOT(RemoveWebResourceRequestedFilter);
  LODESTEL_WV2_SLOT(add_WindowCloseRequested);
  LODESTEL_WV2_SLOT(remove_WindowCloseRequested);  // 60
};

struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID kIid = MakeGuid("{4d00c0d1-9434-4eb6-8078-8697a560334f}");
  LODESTEL_WV2_SLOT(get_IsVisible);
  // put_IsVisible is slot 4 and put_Bounds is slot 6; put_Bounds takes the RECT by value.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  LODESTEL_WV2_SLOT(get_Bounds);
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  LODESTEL_WV2_SLOT(get_ZoomFactor);
  LODESTEL_WV2_SLOT(put_ZoomFactor);
  LODESTEL_WV2_SLOT(add_ZoomFactorChanged);
  LODESTEL_WV2_SLOT(remove_ZoomFactorChanged);
  LODESTEL_WV2_SLOT(SetBoundsAndZoomFactor);
  LODESTEL_WV2_SLOT(MoveFocus);
  LODESTEL_WV2_SLOT(add_MoveFocusRequested);
  LODESTEL_WV2_SLOT(remove_MoveFocusRequested);
  LODESTEL_WV2_SLOT(add_GotFocus);
  LODESTEL_WV2_SLOT(remove_GotFocus);
  LODESTEL_WV2_SLOT(add_LostFocus);
  LODESTEL_WV2_SLOT(remove_LostFocus);
  LODESTEL_WV2_SLOT(add_AcceleratorKeyPressed);
  LODESTEL_WV2_SLOT(remove_AcceleratorKeyPressed);
  LODESTEL_WV2_SLOT(get_ParentWindow);
  LODESTEL_WV2_SLOT(put_ParentWindow);
  // These three close the table at slots 23, 24 and 25, after twenty placeholders and setters.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Derives from ICoreWebView2Controller, so its two methods follow the parent's 26 slots and
// put_DefaultBackgroundColor lands at slot 27. An object is asked for this interface through
// QueryInterface with its own kIid.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  static constexpr GUID kIid = MakeGuid("{c979903e-d4ca-4228-92eb-47ee3fa96eab}");
  LODESTEL_WV2_SLOT(get_DefaultBackgroundColor);
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID kIid = MakeGuid("{6c4819f3-c9b7-4260-8127-c9f5bde7f68c}");
  // Invoke receives the creation's result code together with the controller.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* result) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID kIid = MakeGuid("{b96d755e-0319-4e92-a296-23436f46a1fc}");
  // CreateCoreWebView2Controller is slot 3 and CreateWebResourceResponse is slot 4. The second
  // takes the body stream, status code, reason phrase and header text, and writes the new response
  // through its last parameter.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) = 0;
  LODESTEL_WV2_SLOT(get_BrowserVersionString);
  LODESTEL_WV2_SLOT(add_NewBrowserVersionAvailable);
  LODESTEL_WV2_SLOT(remove_NewBrowserVersionAvailable);
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  static constexpr GUID kIid = MakeGuid("{4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}");
  // Invoke receives the creation's result code together with the environment, which the later
  // controller and response calls go through.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* result) = 0;
};

#undef LODESTEL_WV2_SLOT

// WebView2Loader.dll's entry: browser folder (null: the installed runtime), user data folder,
// options (null), and the handler that receives the environment.
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace lodestel::shell::wv2

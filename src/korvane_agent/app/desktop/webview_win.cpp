// The native window on Windows: WebView2 in a Win32 window titled "Tarvelle", run by this thread's
// message loop. WebView2's SDK header ships with the SDK, not with the compiler: a build without it
// has no native window and the launcher falls back to the browser.
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/platform.h"
#include "korvane_agent/app/desktop/pieces.h"

#if __has_include(<WebView2.h>)
#include <WebView2.h>
// When the SDK header is found, the full WebView2 window below is compiled; otherwise only the
// stub at the end, which reports the window as missing.
#define KORVANE_HAS_WEBVIEW2 1
#else
#define KORVANE_HAS_WEBVIEW2 0
#endif

namespace korvane_agent::desktop {

using launcher::WindowOutcome;

#if KORVANE_HAS_WEBVIEW2

namespace {

const core::log::Logger g_log("korvane-agent.window");
// The class name under which the window procedure is registered and every window is created; it
// happens to match the window title.
constexpr const wchar_t* WINDOW_CLASS = L"Tarvelle";

// Formats an HRESULT as eight hex digits after the step's name, so hresult_text("CoInitializeEx",
// 0x80004005) gives "CoInitializeEx failed (0x80004005)"; the 16-byte buffer holds the 10
// characters plus the terminator.
std::string hresult_text(const char* what, HRESULT result) {
    char code[16];
    snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return std::string(what) + " failed (" + code + ")";
}

// A COM object answering one WebView2 callback interface (`Iid` names it) with a lambda. WebView2
// holds it by reference count, so it deletes itself when the last reference goes.
template <class Interface, const IID* Iid, class Fn, class... Args>
class Callback final : public Interface {
public:
    explicit Callback(Fn fn) : m_fn(std::move(fn)) {}

    // Answers IUnknown and the one handler interface named by Iid, adding a reference on success
    // as COM requires of every interface handed out; anything else gets a null pointer and
    // E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *Iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refs); }
    // The count is read into a local before the delete, so nothing touches the object after it is
    // freed.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&m_refs);
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // Args must match the interface's Invoke parameters exactly, or this does not override and the
    // template fails to compile.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_fn(args...); }

private:
    // Starts at one: that is the creator's reference, which Handed owns and gives up.
    LONG m_refs = 1;
    Fn m_fn;
};

// The creator's reference to a new callback, given up at the end of the statement that hands the
// callback to WebView2 (which takes references of its own).
template <class Interface>
class Handed {
public:
    // Takes over the callback's initial reference; because make_callback returns a temporary, the
    // destructor releases it at the end of the full statement that passes it to WebView2.
    explicit Handed(Interface* callback) : m_callback(callback) {}
    ~Handed() { m_callback->Release(); }
    // Copying is forbidden so the one reference is never released twice; make_callback's prvalue
    // return needs no copy under C++17's guaranteed elision.
    Handed(const Handed&) = delete;
    Handed& operator=(const Handed&) = delete;
    operator Interface*() const { return m_callback; }

private:
    Interface* m_callback;
};

// Args comes before Fn so callers spell out the Invoke parameters while Fn, the lambda's type, is
// deduced from the argument.
template <class Interface, const IID* Iid, class... Args, class Fn>
Handed<Interface> make_callback(Fn fn) {
    return Handed<Interface>(new Callback<Interface, Iid, Fn, Args...>(std::move(fn)));
}

// What the window procedure and the callbacks share; lives on show_webview's stack while the
// message loop runs.
struct WindowState {
    const core::Host* host = nullptr;
    HWND window = nullptr;
    // Both COM pointers carry a reference of this code's own, taken when the controller arrives
    // and released after the message loop ends.
    ICoreWebView2Controller* controller = nullptr;
    ICoreWebView2* view = nullptr;
    // Becomes true at the first completed navigation; until then a process failure ends the window
    // instead of reloading.
    bool loaded = false;
    std::string failure;
};

// Does nothing until the controller exists, so a WM_SIZE that arrives earlier is ignored and the
// controller callback sizes the view itself.
void fit_view(WindowState& state) {
    if (state.controller != nullptr) {
        RECT bounds;
        GetClientRect(state.window, &bounds);
        state.controller->put_Bounds(bounds);
    }
}

// Ends the window with a failure: the launcher falls back to the browser.
void fail(WindowState& state, std::string text) {
    // Destroying the window posts WM_QUIT through WM_DESTROY, so the message loop ends and
    // show_webview returns failed with this text.
    state.failure = std::move(text);
    DestroyWindow(state.window);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null for messages sent during CreateWindowExW, before show_webview stores the state pointer;
    // only WM_SIZE reads it, and it checks.
    auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        // Keeps the player from dragging the window below the launcher's minimum, 900 by 600.
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            limits->ptMinTrackSize.x = launcher::WINDOW_MIN_WIDTH;
            limits->ptMinTrackSize.y = launcher::WINDOW_MIN_HEIGHT;
            return 0;
        }
        case WM_SIZE:
            if (state != nullptr) {
                fit_view(*state);
            }
            return 0;
        // Posting quit is what ends show_webview's GetMessageW loop, whether the player closed the
        // window or fail() destroyed it.
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

void attach_view(WindowState& state) {
    ICoreWebView2* view = state.view;
    // One token serves all three registrations because none is ever removed; the handlers live as
    // long as the view.
    EventRegistrationToken token;
    // Links that ask for a new window (the 2D replay) go to the player's browser.
    view->add_NewWindowRequested(
        make_callback<ICoreWebView2NewWindowRequestedEventHandler, &IID_ICoreWebView2NewWindowRequestedEventHandler,
                      ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
            [&state](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                LPWSTR uri = nullptr;
                // The URI is allocated by WebView2 with the COM task allocator and freed here once
                // narrowed; Handled is set even without a URI, so WebView2 never opens a window of
                // its own.
                if (SUCCEEDED(args->get_Uri(&uri)) && uri != nullptr) {
                    const std::string target = core::narrow(uri);
                    CoTaskMemFree(uri);
                    g_log.info("окно: ссылка в новом окне открыта в браузере: " + target);
                    if (!state.host->open(target)) {
                        g_log.warning("окно: не удалось открыть ссылку в браузере: " + target);
                    }
                }
                args->put_Handled(TRUE);
                return S_OK;
            }),
        &token);
    // The event's arguments are not read: the first completed navigation marks the page loaded and
    // is logged, and later ones do nothing.
    view->add_NavigationCompleted(
        make_callback<ICoreWebView2NavigationCompletedEventHandler, &IID_ICoreWebView2NavigationCompletedEventHandler,
                      ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
            [&state](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
                if (!state.loaded) {
                    state.loaded = true;
                    LPWSTR uri = nullptr;
                    std::string address;
                    if (SUCCEEDED(sender->get_Source(&uri)) && uri != nullptr) {
                        address = core::narrow(uri);
                        CoTaskMemFree(uri);
                    }
                    g_log.info("окно: интерфейс загружен: " + address);
                }
                return S_OK;
            }),
        &token);
    view->add_ProcessFailed(
        make_callback<ICoreWebView2ProcessFailedEventHandler, &IID_ICoreWebView2ProcessFailedEventHandler,
                      ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
            [&state](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
                // Before the first load the window is given up for the launcher's fallback; after
                // it, the same view is reloaded.
                if (!state.loaded) {
                    fail(state, "процесс WebView2 завершился до показа страницы");
                } else {
                    g_log.error("окно: процесс WebView2 завершился — загружаю заново");
                    state.view->Reload();
                }
                return S_OK;
            }),
        &token);
}

}  // namespace

WindowOutcome show_webview(const core::Host& host, const std::string& url, const std::filesystem::path& profile_dir) {
    // WebView2 needs a single-threaded apartment; RPC_E_CHANGED_MODE means the thread was already
    // initialized another way, which is tolerated, while any other failure ends the attempt.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
        return {WindowOutcome::Kind::failed, hresult_text("CoInitializeEx", com)};
    }
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW, spelled wide
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&window_class);  // fails harmlessly when a previous call registered it

    WindowState state;
    state.host = &host;
    const std::wstring title = core::widen(launcher::WINDOW_TITLE);
    state.window =
        CreateWindowExW(0, WINDOW_CLASS, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        launcher::WINDOW_WIDTH, launcher::WINDOW_HEIGHT, nullptr, nullptr, instance, nullptr);
    if (state.window == nullptr) {
        return {WindowOutcome::Kind::failed, "CreateWindowExW failed with error " + std::to_string(GetLastError())};
    }
    // From here window_procedure can reach the state; the state stays on this stack until the loop
    // below has ended.
    SetWindowLongPtrW(state.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));

    // The lambdas capture address by reference, so it must live on this stack until the
    // asynchronous controller callback has used it.
    const std::wstring address = core::widen(url);
    const std::wstring profile = profile_dir.wstring();
    // Creation is asynchronous: the environment callback, then the controller callback, then
    // Navigate all run later on this thread while the message loop dispatches.
    const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
        nullptr, profile.c_str(), nullptr,
        make_callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                      &IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                      ICoreWebView2Environment*>(
            [&state, &address](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                if (FAILED(result) || environment == nullptr) {
                    fail(state, hresult_text("WebView2 environment", result));
                    return S_OK;
                }
                environment->CreateCoreWebView2Controller(
                    state.window, make_callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                                &IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                                ICoreWebView2Controller*>(
                                      [&state, &address](HRESULT made, ICoreWebView2Controller* controller) -> HRESULT {
                                          if (FAILED(made) || controller == nullptr) {
                                              fail(state, hresult_text("WebView2 controller", made));
                                              return S_OK;
                                          }
                                          // The controller passed to the callback is only
                                          // borrowed, so a reference is added here and released
                                          // after the loop; get_CoreWebView2 likewise returns a
                                          // referenced view.
                                          controller->AddRef();
                                          state.controller = controller;
                                          controller->get_CoreWebView2(&state.view);
                                          fit_view(state);
                                          attach_view(state);
                                          // Navigation starts only after the handlers are
                                          // attached, so the first completion is seen by
                                          // NavigationCompleted.
                                          state.view->Navigate(address.c_str());
                                          return S_OK;
                                      }));
                return S_OK;
            }));
    // When the call itself fails no callback will come, so the window is torn down here rather
    // than left waiting.
    if (FAILED(started)) {
        DestroyWindow(state.window);
        // The runtime is not installed: the component is there in the program but cannot start.
        return {WindowOutcome::Kind::failed, hresult_text("CreateCoreWebView2EnvironmentWithOptions", started)};
    }
    ShowWindow(state.window, SW_SHOWNORMAL);
    UpdateWindow(state.window);

    MSG message;
    // GetMessageW returns 0 on WM_QUIT and -1 on error; requiring a positive result ends the loop
    // on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (state.view != nullptr) {
        state.view->Release();
    }
    if (state.controller != nullptr) {
        // The controller is closed before its last reference goes, shutting the browser content
        // down explicitly.
        state.controller->Close();
        state.controller->Release();
    }
    // Only a successful initialization, S_OK or S_FALSE, is balanced; RPC_E_CHANGED_MODE added no
    // count to undo.
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    // A failure recorded by fail() at any stage turns the outcome into failed; otherwise the
    // player closed the window.
    if (!state.failure.empty()) {
        return {WindowOutcome::Kind::failed, state.failure};
    }
    return {WindowOutcome::Kind::closed, ""};
}

#else

// Reports missing, not failed, since no web-view component is built into this program.
WindowOutcome show_webview(const core::Host&, const std::string&, const std::filesystem::path&) {
    return {WindowOutcome::Kind::missing, "WebView2 SDK not built in"};
}

#endif

}  // namespace korvane_agent::desktop

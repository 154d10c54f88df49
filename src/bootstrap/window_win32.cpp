// The window with the native Win32 controls: nothing to ship beside the
// executable, and it looks like every other Windows program.

#include "bootstrap/window.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace ostrelin::bootstrap {

namespace {

// Builds the bootstrap window from native controls and drives the ticks from its message loop.
// toolkit must register the window class before open creates a NativeWindow, whose address travels
// through CreateWindowExW into the window's user data, where procedure finds it and passes each
// message to handle. run arms a timer, and a tick that returns true arms it again; wake posts a
// message that restarts ticks that have ended. WM_DESTROY clears window_, which status, progress
// and hide test before touching a control.
constexpr const wchar_t* CLASS_NAME = L"OstrelinFRWindow";
constexpr int WIDTH = 510; // client area, in pixels at 96 dpi
constexpr int HEIGHT = 190;
constexpr int PADDING = 24;
constexpr int SPACING = 12;
// Where the status line wraps: at 96 dpi slightly less than the 510 - 2 * 24 = 462 pixels between
// the paddings.
constexpr int WRAP = 455;
constexpr int BAR_HEIGHT = 20;
constexpr UINT TICK_MS = 100;
constexpr UINT_PTR TICK_TIMER = 1;
constexpr UINT WAKE = WM_APP + 1;

// The first conversion only asks for the length, the second fills the string. Empty text returns
// early because MultiByteToWideChar treats a length of 0 as an error.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// The system's reason, for the log.
[[noreturn]] void failed(const char* what) {
    // Reads the thread's last error, so call this straight after the failing call, before another
    // one can replace it.
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// A GDI font, deleted by its destructor.
class Font {
  public:
    Font() = default;
    explicit Font(const LOGFONTW& description) : font_(CreateFontIndirectW(&description)) {}
    ~Font() {
        if (font_) DeleteObject(font_);
    }
    Font(Font&& other) noexcept : font_(std::exchange(other.font_, nullptr)) {}
    // The swap leaves the old font with the temporary, whose destructor deletes it.
    Font& operator=(Font&& other) noexcept {
        std::swap(font_, other.font_);
        return *this;
    }
    HFONT get() const { return font_; }

  private:
    HFONT font_ = nullptr;
};

class NativeWindow : public Window {
  public:
    explicit NativeWindow(const std::string& status) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU |
                      WS_MINIMIZEBOX; // neither resized nor maximised
        // Messages reach handle during this call, before window_ is set, which is why handle takes
        // the window as a parameter. The size is provisional: scale sets the real one.
        window_ = CreateWindowExW(0, CLASS_NAME, wide("Ostrelin FR — Quenvar").c_str(), style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, WIDTH, HEIGHT, nullptr, nullptr,
                                  instance, this);
        if (!window_) failed("cannot create the window");
        handle_ = window_;
        heading_ = CreateWindowExW(0, L"STATIC", L"OSTRELIN FR",
                                   WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0, 0, 0,
                                   window_, nullptr, instance, nullptr);
        // SS_EDITCONTROL and SS_NOPREFIX match the flags measure draws with, so the measured
        // height fits what is shown.
        status_ = CreateWindowExW(0, L"STATIC", wide(status).c_str(),
                                  WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, 0,
                                  0, 0, 0, window_, nullptr, instance, nullptr);
        bar_ = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                               window_, nullptr, instance, nullptr);
        SendMessageW(bar_, PBM_SETRANGE32, 0, 100);

        // Needs all the controls to exist, as it sets their fonts and places them. Done before the
        // window is shown, so it first appears centred at its final size.
        scale(GetDpiForWindow(window_), nullptr);
        ShowWindow(window_, SW_SHOWNORMAL);
        // Paints now, since no message loop runs yet.
        UpdateWindow(window_);
    }

    ~NativeWindow() override {
        if (window_) DestroyWindow(window_);
    }

    void status(const std::string& text) override {
        if (!window_) return;
        SetWindowTextW(status_, wide(text).c_str());
        // The new text may take more or fewer lines, which moves the bar.
        layout();
    }

    void progress(double percent) override {
        if (!window_) return;
        // Out of range values are clamped and the rest rounded: 130 gives 100, 41.5 gives 42.
        auto position = static_cast<WPARAM>(std::lround(std::clamp(percent, 0.0, 100.0)));
        SendMessageW(bar_, PBM_SETPOS, position, 0);
    }

    void hide() override {
        if (window_) ShowWindow(window_, SW_HIDE);
    }

    void destroy() override {
        if (window_) DestroyWindow(window_);
    }

    void error(const std::string& message) override {
        // After the window is destroyed window_ is null, and the box appears without an owner.
        MessageBoxW(window_, wide(message).c_str(), wide(TITLE).c_str(), MB_OK | MB_ICONERROR);
    }

    void run(std::function<bool()> tick) override {
        if (!window_) return;
        tick_ = std::move(tick);
        // Set before the loop, so that a WAKE handled before the first timer does not run a tick
        // early.
        ticking_ = true;
        SetTimer(window_, TICK_TIMER, TICK_MS, nullptr);
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error, and both end the loop, as does a
        // dispatched message that destroyed the window.
        while (window_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    void wake() override {
        // A destroyed window's handle refuses the message.
        PostMessageW(handle_, WAKE, 0, 0);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<NativeWindow*>(
                reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        // Null for the few messages that come before WM_NCCREATE; those get the default handling.
        auto* self = reinterpret_cast<NativeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) return self->handle(window, message, wparam, lparam);
        return DefWindowProcW(window, message, wparam, lparam);
    }

  private:
    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
        case WM_TIMER:
            if (wparam != TICK_TIMER) break;
            // One-shot: the next tick is 100 ms after this one ends.
            KillTimer(window, TICK_TIMER);
            tick();
            return 0;
        case WAKE:
            // While ticks go on the timer brings the next one. A wake still queued when a tick
            // returns false starts them again.
            if (!ticking_) tick();
            return 0;
        case WM_CTLCOLORSTATIC:
            // Without this the labels would be drawn on the grey of dialogs, not the window's own
            // background. The system owns the brush, so it is never deleted.
            SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        case WM_DPICHANGED:
            scale(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
            return 0;
        // Reached from destroy, from the destructor and from the user closing the window, so this
        // one place clears window_ for them all.
        case WM_DESTROY:
            window_ = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            break;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    void tick() {
        // window_ is tested last because tick_ itself may destroy the window, and then no timer
        // may be set.
        ticking_ = tick_ && tick_() && window_;
        if (ticking_) SetTimer(window_, TICK_TIMER, TICK_MS, nullptr);
    }

    // Scales a length given at 96 dpi: at 144 dpi, 24 becomes 36.
    int px(int value) const { return MulDiv(value, static_cast<int>(dpi_), 96); }

    // Fonts and the frame for the monitor's dpi; suggested is the system's new
    // frame after a move to another monitor.
    void scale(UINT dpi, const RECT* suggested) {
        dpi_ = dpi ? dpi : 96;
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_);
        text_font_ = Font(metrics.lfMessageFont);
        LOGFONTW heading{};
        // A negative height asks for the characters' height without the internal leading; at 96
        // dpi it is -27.
        heading.lfHeight = -MulDiv(20, static_cast<int>(dpi_), 72); // 20 points
        heading.lfWeight = FW_BOLD;
        heading.lfCharSet = DEFAULT_CHARSET;
        heading.lfQuality = CLEARTYPE_QUALITY;
        lstrcpynW(heading.lfFaceName, L"Segoe UI", LF_FACESIZE);
        heading_font_ = Font(heading);
        // The controls only borrow the fonts, so the members must keep them alive.
        SendMessageW(heading_, WM_SETFONT, reinterpret_cast<WPARAM>(heading_font_.get()), FALSE);
        SendMessageW(status_, WM_SETFONT, reinterpret_cast<WPARAM>(text_font_.get()), FALSE);

        RECT frame{0, 0, px(WIDTH), px(HEIGHT)};
        DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE));
        // Grows the client area, 765 by 285 at 144 dpi, by the title bar and borders.
        AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi_);
        int width = frame.right - frame.left, height = frame.bottom - frame.top;
        // Only the position is taken from the suggested frame; the size is the one computed above.
        if (suggested)
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, width, height,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        else
            SetWindowPos(window_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                         (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER);
        layout();
    }

    // Height of text in font when wrapped at width.
    int measure(HWND control, HFONT font, int width) const {
        int length = GetWindowTextLengthW(control);
        // One more for the terminator GetWindowTextW writes, cut off again below.
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        GetWindowTextW(control, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(length));
        // An empty status line keeps the height of one line, so the bar does not jump when text
        // arrives.
        if (text.empty()) text = L" ";
        HDC context = GetDC(control);
        HGDIOBJ old = SelectObject(context, font);
        RECT box{0, 0, width, 0};
        // DT_CALCRECT draws nothing and only extends the box's bottom to fit the text.
        DrawTextW(context, text.c_str(), static_cast<int>(text.size()), &box,
                  DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
        SelectObject(context, old);
        ReleaseDC(control, context);
        return box.bottom - box.top;
    }

    // Top to bottom inside the padding: heading, status line, bar.
    void layout() {
        RECT client;
        GetClientRect(window_, &client);
        int left = px(PADDING), inner = client.right - 2 * px(PADDING), y = px(PADDING);
        int heading = measure(heading_, heading_font_.get(), inner);
        MoveWindow(heading_, left, y, inner, heading, TRUE);
        y += heading + px(SPACING);
        int wrap = std::min(px(WRAP), inner);
        int status = measure(status_, text_font_.get(), wrap);
        MoveWindow(status_, left, y, wrap, status, TRUE);
        y += status + px(SPACING);
        MoveWindow(bar_, left, y, inner, px(BAR_HEIGHT), TRUE);
    }

    HWND window_ = nullptr;
    // The window's handle for other threads, which never changes.
    HWND handle_ = nullptr;
    bool ticking_ = false;
    HWND heading_ = nullptr;
    HWND status_ = nullptr;
    HWND bar_ = nullptr;
    UINT dpi_ = 96;
    // Deleted after the destructor's body has destroyed the window, so no control outlives its
    // font.
    Font heading_font_;
    Font text_font_;
    std::function<bool()> tick_;
};

} // namespace

// A second call in the same process throws, since the class name is already registered.
void toolkit(int&, char**) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &NativeWindow::procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    type.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
    type.lpszClassName = CLASS_NAME;
    if (!RegisterClassExW(&type)) failed("cannot register the window class");
}

void information(const std::string& message) {
    MessageBoxW(nullptr, wide(message).c_str(), wide(TITLE).c_str(), MB_OK | MB_ICONINFORMATION);
}

void error(const std::string& message) {
    MessageBoxW(nullptr, wide(message).c_str(), wide(TITLE).c_str(), MB_OK | MB_ICONERROR);
}

std::unique_ptr<Window> open(const std::string& status) {
    return std::make_unique<NativeWindow>(status);
}

} // namespace ostrelin::bootstrap

#include "app/win32/Unit1.h"

#include "app/win32/MessageDialog.h"
#include "app/win32/resource.h"
#include "core/ExchangeDetails.h"
#include "core/WinText.h"
#include "serial/Transcript.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

serial::ComPort PortHandle;

namespace {

constexpr const wchar_t* kClassName = L"TForm1";
// A frame and caption with the system menu and minimize box: the layout is
// fixed, so there is nothing to maximize.
constexpr DWORD kFormStyle = WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX;
constexpr int kFirstControlId = 101; // clear of IDOK and IDCANCEL, which IsDialogMessage sends
// Posted by the worker thread when its operation has ended.
constexpr UINT kOperationDone = WM_APP + 1;
// The system menu's About entry (its low four bits must be clear).
constexpr UINT kAboutCommand = 0x0110;

int indexOf(std::string_view name)
{
    for (std::size_t i = 0; i < std::size(layout::kForm1Controls); ++i)
        if (name == layout::kForm1Controls[i].name)
            return static_cast<int>(i);
    return -1;
}

struct WindowClass {
    const wchar_t* className;
    DWORD style;
    DWORD exStyle;
};

WindowClass windowClassFor(layout::ControlKind kind)
{
    switch (kind) {
    case layout::ControlKind::Label:
        return {L"STATIC", SS_LEFT | SS_NOPREFIX, 0};
    case layout::ControlKind::Edit:
        return {L"EDIT", ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE};
    case layout::ControlKind::Button:
        return {L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0};
    case layout::ControlKind::GroupBox:
        return {L"BUTTON", BS_GROUPBOX, 0};
    }
    return {L"STATIC", 0, 0};
}

// The design's MS Sans Serif is a bitmap font on Windows: jagged at 125 % and
// up. Its TrueType twin has the same metrics at 8 points and 96 DPI, so the
// layout stays as it is there, and it scales cleanly at every DPI.
constexpr const char* kFontFace = "Microsoft Sans Serif";

// The outer size whose client area is `client` with this window's frame at
// `dpi` (AdjustWindowRectExForDpi where Windows has it: Windows 10 1607 on).
SIZE outerSizeFor(HWND window, SIZE client, int dpi)
{
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = reinterpret_cast<AdjustForDpiFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("user32.dll"), "AdjustWindowRectExForDpi")));
    const auto style = static_cast<DWORD>(::GetWindowLongW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(::GetWindowLongW(window, GWL_EXSTYLE));
    RECT rect{0, 0, client.cx, client.cy};
    const BOOL adjusted = adjustForDpi != nullptr ? adjustForDpi(&rect, style, FALSE, exStyle, static_cast<UINT>(dpi))
                                                  : ::AdjustWindowRectEx(&rect, style, FALSE, exStyle);
    if (!adjusted)
        return {layout::scaled(layout::kForm1.outerWidth, dpi), layout::scaled(layout::kForm1.outerHeight, dpi)};
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// The label's size at `dpi`: as designed, or larger when the font needs more room.
SIZE labelSize(const layout::Control& row, HFONT font, int dpi)
{
    SIZE size{layout::scaled(row.width, dpi), layout::scaled(row.height, dpi)};
    if (HDC dc = ::GetDC(nullptr)) {
        const HGDIOBJ previous = ::SelectObject(dc, font);
        SIZE text{};
        const std::string_view caption(row.text);
        if (::GetTextExtentPoint32A(dc, caption.data(), static_cast<int>(caption.size()), &text)) {
            size.cx = std::max(size.cx, text.cx);
            size.cy = std::max(size.cy, text.cy);
        }
        ::SelectObject(dc, previous);
        ::ReleaseDC(nullptr, dc);
    }
    return size;
}

HFONT createFormFont(int dpi)
{
    const layout::Form& form = layout::kForm1;
    return ::CreateFontA(-::MulDiv(form.fontPoints, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         VARIABLE_PITCH | FF_SWISS, kFontFace);
}

// The project's icon at the size Windows asks for; the stock one when the
// program has none (the test programs).
HICON loadIcon(HINSTANCE instance, int metricX, int metricY)
{
    if (HANDLE icon = ::LoadImageA(instance, MAKEINTRESOURCEA(IDI_PROJECT1), IMAGE_ICON, ::GetSystemMetrics(metricX),
                                   ::GetSystemMetrics(metricY), LR_DEFAULTCOLOR | LR_SHARED))
        return static_cast<HICON>(icon);
    return ::LoadIcon(nullptr, IDI_APPLICATION);
}

void pauseWithSleep(std::chrono::milliseconds pause)
{
    ::Sleep(static_cast<DWORD>(pause.count()));
}

// The box's Details: what `transcript` noted, or nothing (no Details button)
// when nothing went over the line.
std::string detailsOf(const serial::Transcript& transcript)
{
    return transcript.entries().empty() ? std::string() : core::exchangeDetails(transcript);
}

} // namespace

TForm1::TForm1(serial::ComPort& port)
    : m_port(port)
{
}

TForm1::~TForm1()
{
    // An operation still running (the window was closed meanwhile) uses the
    // port: wait for it, at most its time-outs.
    if (m_worker.joinable())
        m_worker.join();
    if (m_form != nullptr && ::IsWindow(m_form))
        ::DestroyWindow(m_form);
    if (m_font != nullptr)
        ::DeleteObject(m_font);
}

int TForm1::controlId(std::string_view name)
{
    const int index = indexOf(name);
    return index < 0 ? 0 : kFirstControlId + index;
}

HWND TForm1::control(std::string_view name) const
{
    const int index = indexOf(name);
    return index < 0 || static_cast<std::size_t>(index) >= m_controls.size() ? nullptr : m_controls[static_cast<std::size_t>(index)];
}

bool TForm1::create(HINSTANCE instance, int dpi)
{
    // The version 6 controls of the manifest, with visual styles; should
    // this fail the classic controls still serve.
    const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    if (!::InitCommonControlsEx(&controls))
        ::SetLastError(0);

    // A Unicode window with Unicode controls: what is typed reaches the
    // boxes as typed, never best-fitted to the ANSI code page on the way.
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    if (!::GetClassInfoExW(instance, kClassName, &windowClass)) {
        windowClass.cbSize = sizeof windowClass;
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &TForm1::windowProc;
        windowClass.hInstance = instance;
        windowClass.hIcon = loadIcon(instance, SM_CXICON, SM_CYICON);
        windowClass.hIconSm = loadIcon(instance, SM_CXSMICON, SM_CYSMICON);
        windowClass.hCursor = ::LoadCursor(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kClassName;
        if (::RegisterClassExW(&windowClass) == 0)
            return false;
    }

    const layout::Form& form = layout::kForm1;
    m_form = ::CreateWindowExW(0, kClassName, core::win::wideFromUtf8(form.caption).c_str(), kFormStyle, form.left, form.top, form.outerWidth,
                               form.outerHeight, nullptr, nullptr, instance, this);
    if (m_form == nullptr)
        return false;
    return createControls(instance) && applyDpi(dpi > 0 ? dpi : MessageDialog::dpiOfWindow(m_form), nullptr);
}

bool TForm1::createControls(HINSTANCE instance)
{
    // In table order, which is the Z order and with it the Tab order that
    // IsDialogMessage follows. Placed and given their font by applyDpi().
    for (const layout::Control& row : layout::kForm1Controls) {
        const WindowClass kind = windowClassFor(row.kind);
        HWND window = ::CreateWindowExW(kind.exStyle, kind.className, core::win::wideFromUtf8(row.text).c_str(),
                                        WS_CHILD | WS_VISIBLE | kind.style,
                                        0, 0, 0, 0, m_form,
                                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlId(row.name))), instance,
                                        nullptr);
        if (window == nullptr)
            return false;
        if (row.kind == layout::ControlKind::Edit) {
            // An edit box stops at 30000 characters by default; the data has no such limit.
            ::SendMessageW(window, EM_SETLIMITTEXT, 0, 0);
        }
        m_controls.push_back(window);
    }
    // The ports are read when the list is first opened, not here.
    m_portList.attach(control("Edit1"), [folders = m_port.folders()] { return serial::listPorts(folders); });
    addPortTooltip(instance);
    // The version, without a control more on the form: an entry of the
    // window's system menu (and F1).
    if (HMENU menu = ::GetSystemMenu(m_form, FALSE)) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(menu, MF_STRING, kAboutCommand, L"About Project1...\tF1");
    }
    return true;
}

void TForm1::addPortTooltip(HINSTANCE instance)
{
    // The box is 41 pixels wide by design: the tooltip shows its whole text.
    m_tooltip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_form, nullptr, instance,
                                  nullptr);
    if (m_tooltip == nullptr)
        return; // the box still works; only the hint is missing
    TTTOOLINFOW tool{};
    tool.cbSize = TTTOOLINFOW_V1_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = m_form;
    tool.uId = reinterpret_cast<UINT_PTR>(control("Edit1"));
    tool.lpszText = LPSTR_TEXTCALLBACKW;
    ::SendMessageW(m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    // Long texts wrap instead of running off the screen.
    ::SendMessageW(m_tooltip, TTM_SETMAXTIPWIDTH, 0, 400);
}

bool TForm1::applyDpi(int dpi, const RECT* suggested)
{
    HFONT font = createFormFont(dpi);
    if (font == nullptr)
        return false;
    const layout::Form& form = layout::kForm1;
    // The place stays where it was; the client area is the layout's, scaled,
    // and the frame takes what it takes (its metrics differ between Windows
    // versions, themes and settings).
    const SIZE client{layout::scaled(form.clientWidth, dpi), layout::scaled(form.clientHeight, dpi)};
    RECT outer{};
    if (suggested != nullptr) {
        outer = *suggested;
    } else {
        if (!::GetWindowRect(m_form, &outer))
            outer = {form.left, form.top, 0, 0};
        const SIZE size = outerSizeFor(m_form, client, dpi);
        outer.right = outer.left + size.cx;
        outer.bottom = outer.top + size.cy;
    }
    if (!::SetWindowPos(m_form, nullptr, outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top,
                        SWP_NOZORDER | SWP_NOACTIVATE)) {
        ::DeleteObject(font);
        return false;
    }
    // Should the frame still take more (or less) than it said, the difference goes on the outer size.
    RECT got{};
    if (suggested == nullptr && ::GetClientRect(m_form, &got) && (got.right != client.cx || got.bottom != client.cy))
        ::SetWindowPos(m_form, nullptr, 0, 0, outer.right - outer.left + client.cx - got.right,
                       outer.bottom - outer.top + client.cy - got.bottom, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    for (std::size_t i = 0; i < m_controls.size() && i < std::size(layout::kForm1Controls); ++i) {
        const layout::Control& row = layout::kForm1Controls[i];
        const layout::Point at = layout::formPosition(row);
        const SIZE size = row.kind == layout::ControlKind::Label
                              ? labelSize(row, font, dpi)
                              : SIZE{layout::scaled(row.width, dpi), layout::scaled(row.height, dpi)};
        ::SendMessageW(m_controls[i], WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        ::MoveWindow(m_controls[i], layout::scaled(at.x, dpi), layout::scaled(at.y, dpi), size.cx, size.cy, FALSE);
    }
    if (m_font != nullptr)
        ::DeleteObject(m_font);
    m_font = font;
    m_dpi = dpi;
    ::InvalidateRect(m_form, nullptr, TRUE);
    return true;
}

bool TForm1::handleDialogKey(MSG& message)
{
    if (m_form == nullptr)
        return false;
    // F1: the version, as a window's Help key gives it.
    if (message.message == WM_KEYDOWN && message.wParam == VK_F1 && (message.hwnd == m_form || ::IsChild(m_form, message.hwnd))) {
        showAbout();
        return true;
    }
    return m_portList.handleKey(message) || ::IsDialogMessageW(m_form, &message);
}

std::wstring TForm1::wideText(std::string_view name) const
{
    HWND window = control(name);
    if (window == nullptr)
        return {};
    const int length = ::GetWindowTextLengthW(window);
    if (length <= 0)
        return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

core::win::AnsiText TForm1::typed(std::string_view name) const
{
    return core::win::ansiFromWide(wideText(name));
}

std::string TForm1::text(std::string_view name) const
{
    return typed(name).bytes;
}

void TForm1::Button1Click()
{
    // Read here: the worker thread must not touch the window.
    core::win::AnsiText port = typed("Edit1");
    if (port.missing) {
        // Refused before anything is opened.
        perform([missing = *port.missing] {
            return Message{MessageKind::Error, Messages::kCantOpenPort, Reasons::noByte(missing, "COM port:")};
        });
        return;
    }
    m_opened.reset();
    perform([this, typed = std::move(port.bytes)] {
        Message m = openPortMessage(m_port, typed);
        // Read by the window only after the worker is joined.
        if (m_port.isOpen())
            m_opened = Opened{typed, m_port.devicePath()};
        return m;
    });
}

void TForm1::Button2Click()
{
    core::win::AnsiText data = typed("Edit2");
    if (data.missing) {
        // Refused before anything is sent: never another character in its place.
        perform([missing = *data.missing] {
            return Message{MessageKind::Error, Messages::kCharacterNotSent, Reasons::noByte(missing, "Data:")};
        });
        return;
    }
    perform([this, typed = std::move(data.bytes)] {
        // Recorded around the port, so the exchange itself is as ever; read
        // by the window only after the worker is joined.
        serial::Transcript transcript(m_port);
        Message m = setDataMessage(transcript, typed);
        m_details = detailsOf(transcript);
        return m;
    });
}

void TForm1::showAbout()
{
    if (m_running || m_form == nullptr)
        return;
    MessageDialog::show(m_form, MessageKind::Information, std::string("Project1 ") + PROJECT1_VERSION,
                        "Stores a short text in the module on a serial port and reads it back.");
}

std::wstring TForm1::portTipText() const
{
    // As the Qt window: the whole text, and what it opened while it is unchanged.
    std::wstring tip = wideText("Edit1");
    if (m_opened && !m_running && core::win::ansiFromWide(tip).bytes == m_opened->typed)
        tip += L"\nOpen: " + core::win::shownWide(m_opened->device);
    return tip;
}

void TForm1::Button3Click()
{
    perform([this] {
        serial::Transcript transcript(m_port);
        Message m = getDataMessage(transcript, pauseWithSleep);
        m_details = detailsOf(transcript);
        return m;
    });
}

Message TForm1::runOperation(const Operation& operation)
{
    return operation();
}

void TForm1::setButtonsEnabled(bool enabled)
{
    for (const char* name : {"Button1", "Button2", "Button3"})
        if (HWND button = control(name))
            ::EnableWindow(button, enabled ? TRUE : FALSE);
}

void TForm1::perform(Operation operation)
{
    // Operations never overlap: a click that slips in meanwhile starts nothing.
    if (m_running || m_form == nullptr)
        return;
    m_running = true;
    m_waiting = true;
    // Disabling the focused button leaves the focus nowhere; it comes back afterwards.
    HWND focus = ::GetFocus();
    m_focusBefore = focus != nullptr && ::IsChild(m_form, focus) ? focus : nullptr;
    setButtonsEnabled(false);
    ::SetCursor(::LoadCursor(nullptr, IDC_WAIT));
    m_details.clear();
    try {
        m_worker = std::thread([this, form = m_form, operation = std::move(operation)] {
            // Exceptions must not escape the thread: whatever escapes becomes
            // an Error message and the window carries on.
            try {
                m_result = runOperation(operation);
            } catch (const std::exception& e) {
                m_result = {MessageKind::Error, e.what()};
            } catch (...) {
                m_result = {MessageKind::Error, Messages::kUnexpectedError};
            }
            // Fails only when the window is gone; its destructor joins us.
            ::PostMessageA(form, kOperationDone, 0, 0);
        });
    } catch (const std::system_error& e) {
        m_result = {MessageKind::Error, e.what()};
        finishOperation();
    }
}

void TForm1::finishOperation()
{
    if (m_worker.joinable())
        m_worker.join();
    m_waiting = false;
    ::SetCursor(::LoadCursor(nullptr, IDC_ARROW));
    if (m_result.kind == MessageKind::Error)
        std::fputs(logLineFor(m_result).c_str(), stderr);
    MessageDialog::show(m_form, m_result.kind, m_result.text, m_result.reason, m_details);
    setButtonsEnabled(true);
    if (m_focusBefore != nullptr && ::IsWindow(m_focusBefore))
        ::SetFocus(m_focusBefore);
    m_running = false;
}

LRESULT CALLBACK TForm1::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* form = static_cast<TForm1*>(create->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
        form->m_form = window;
    }
    auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr)
        return ::DefWindowProcW(window, message, wParam, lParam);
    return form->onMessage(message, wParam, lParam);
}

LRESULT TForm1::onMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == controlId("Edit1")) {
            if (HIWORD(wParam) == EN_CHANGE)
                m_portList.textChanged();
            else if (HIWORD(wParam) == EN_KILLFOCUS)
                m_portList.hide();
            return 0;
        }
        if (LOWORD(wParam) == IDOK) {
            // Enter, from IsDialogMessage: the button beside the box runs
            // (Open for COM port:, Set Data for Data:), a focused button
            // runs itself. No button is drawn as the default, since which
            // one Enter runs depends on the box.
            enterPressed();
            return 0;
        }
        if (HIWORD(wParam) == BN_CLICKED) {
            const int id = LOWORD(wParam);
            if (id == controlId("Button1"))
                Button1Click();
            else if (id == controlId("Button2"))
                Button2Click();
            else if (id == controlId("Button3"))
                Button3Click();
            return 0;
        }
        break;
    case WM_ACTIVATE:
        // Focus comes back to the control that had it, as in a dialog.
        if (LOWORD(wParam) == WA_INACTIVE) {
            m_portList.hide();
            HWND focus = ::GetFocus();
            if (focus != nullptr && ::IsChild(m_form, focus))
                m_lastFocus = focus;
        }
        break;
    case WM_SETFOCUS: {
        HWND target = m_lastFocus != nullptr && ::IsWindow(m_lastFocus) ? m_lastFocus : control("Edit1");
        if (target != nullptr) {
            // As a dialog does: a box that gets the focus this way has its
            // whole text selected, so the first key replaces the starting "0".
            if (target == control("Edit1") || target == control("Edit2"))
                ::SendMessageW(target, EM_SETSEL, 0, -1);
            ::SetFocus(target);
        }
        return 0;
    }
    case WM_MOVE:
        // The list stays under the box only while the window stays put.
        m_portList.hide();
        break;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(m_font);
    case WM_DPICHANGED:
        // Moved to a monitor of another DPI: the layout follows, into the
        // rectangle Windows suggests.
        applyDpi(LOWORD(wParam), reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_SETCURSOR:
        // Over the window and its (disabled) controls while the worker runs;
        // the frame keeps its sizing cursors.
        if (m_waiting && (LOWORD(lParam) == HTCLIENT || LOWORD(lParam) == static_cast<WORD>(HTERROR))) {
            ::SetCursor(::LoadCursor(nullptr, IDC_WAIT));
            return TRUE;
        }
        break;
    case kOperationDone:
        finishOperation();
        return 0;
    case WM_ENDSESSION:
        // The session ends, and the process with it once this returns: let
        // go of the port now, as an exit would (a running operation first).
        if (wParam != FALSE) {
            if (m_worker.joinable())
                m_worker.join();
            m_port.close();
        }
        return 0;
    case WM_DESTROY:
        if (m_quitOnDestroy)
            ::PostQuitMessage(0);
        break;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == kAboutCommand) {
            showAbout();
            return 0;
        }
        break;
    case WM_NOTIFY: {
        // The COM port box's tooltip: its whole text, which the narrow box may cut.
        auto* tip = reinterpret_cast<NMTTDISPINFOW*>(lParam);
        if (tip != nullptr && tip->hdr.code == TTN_GETDISPINFOW && tip->hdr.hwndFrom == m_tooltip) {
            m_tipText = portTipText();
            tip->lpszText = m_tipText.data();
            tip->szText[0] = L'\0';
            tip->hinst = nullptr;
            return 0;
        }
        break;
    }
    case WM_NCDESTROY: {
        ::SetWindowLongPtrW(m_form, GWLP_USERDATA, 0);
        const LRESULT result = ::DefWindowProcW(m_form, message, wParam, lParam);
        m_form = nullptr;
        m_controls.clear();
        return result;
    }
    default:
        break;
    }
    return ::DefWindowProcW(m_form, message, wParam, lParam);
}

void TForm1::enterPressed()
{
    if (m_running)
        return;
    HWND focus = ::GetFocus();
    if (focus == control("Edit1"))
        Button1Click();
    else if (focus == control("Edit2"))
        Button2Click();
    else if (focus == control("Button1") || focus == control("Button2") || focus == control("Button3"))
        ::SendMessageW(focus, BM_CLICK, 0, 0);
}

#include "app/win32/MessageDialog.h"

#include "core/WinText.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <vector>

namespace MessageDialog {

namespace {

// The control IDs MessageBoxA gives its icon and its text, so whatever reads
// one box reads the other too.
constexpr WORD kIconId = 20;
constexpr WORD kTextId = 0xFFFF;

// A dialog template built in memory: WORDs, strings as UTF-16, items on
// DWORD boundaries.
class DialogTemplate {
public:
    void word(WORD value) { m_words.push_back(value); }
    void dword(DWORD value)
    {
        word(LOWORD(value));
        word(HIWORD(value));
    }
    void text(const char* ascii)
    {
        for (; *ascii != '\0'; ++ascii)
            word(static_cast<WORD>(static_cast<unsigned char>(*ascii)));
        word(0);
    }
    void alignToDword()
    {
        if (m_words.size() % 2 != 0)
            word(0);
    }
    void item(DWORD style, WORD id, WORD atomClass, const char* title, DWORD exStyle = 0, bool visible = true)
    {
        alignToDword();
        dword(style | WS_CHILD | (visible ? WS_VISIBLE : 0));
        dword(exStyle);
        for (int i = 0; i < 4; ++i)
            word(0); // x, y, cx, cy: laid out in pixels at WM_INITDIALOG
        word(id);
        word(0xFFFF);
        word(atomClass);
        text(title);
        word(0); // no creation data
    }
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(m_words.data()); }

private:
    std::vector<WORD> m_words;
};

struct TextBox {
    MessageKind kind;
    const std::wstring* text;
    const std::wstring* details; // empty: no Details button
    HWND owner;
    HFONT detailsFont = nullptr;  // monospace, made at WM_INITDIALOG
    int collapsedHeight = 0;      // the box's outer height with the details hidden
    int detailsExtra = 0;         // what showing them adds to it
};

int lineHeightOf(HWND edit)
{
    int height = 13;
    if (HDC dc = ::GetDC(edit)) {
        const HGDIOBJ previous = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(edit, WM_GETFONT, 0, 0)));
        TEXTMETRICA metrics{};
        if (::GetTextMetricsA(dc, &metrics))
            height = metrics.tmHeight;
        ::SelectObject(dc, previous);
        ::ReleaseDC(edit, dc);
    }
    return height;
}

// A multi-line edit control breaks lines at CR LF only.
std::wstring withCrLf(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') {
            out += L"\r\n";
            ++i;
        } else if (text[i] == L'\n' || text[i] == L'\r') {
            out += L"\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

// Puts `text` into `edit` at `width` and returns the height that shows all
// of its lines as the control wraps them, at most `maxHeight`, beyond which
// the control scrolls. A scroll bar only when there is something to scroll:
// the lines were counted with it, so without it they still fit.
int fill(HWND edit, int width, const std::wstring& text, int maxHeight, int pad)
{
    // The text goes in only once the control has the width it will have.
    ::MoveWindow(edit, 0, 0, width, std::max(maxHeight, 1), FALSE);
    ::SetWindowTextW(edit, withCrLf(text).c_str());
    RECT outer{};
    RECT client{};
    ::GetWindowRect(edit, &outer);
    ::GetClientRect(edit, &client);
    const int border = (outer.bottom - outer.top) - client.bottom;
    const auto lines = static_cast<int>(::SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    const int wholeHeight = std::max(lines, 1) * lineHeightOf(edit) + pad + border;
    const int height = std::min(wholeHeight, maxHeight);
    if (wholeHeight <= height)
        ::ShowScrollBar(edit, SB_VERT, FALSE);
    return height;
}

// The Details button's two captions; the button is as wide as the longer needs.
constexpr const wchar_t* kShowCaption = L"&Details";
constexpr const wchar_t* kHideCaption = L"Hide &Details";

// The width `caption` takes in `window`'s font, its "&" not counted.
int captionWidth(HWND window, std::wstring_view caption)
{
    std::wstring shown;
    for (const wchar_t c : caption)
        if (c != L'&')
            shown += c;
    int width = 0;
    if (HDC dc = ::GetDC(window)) {
        const HGDIOBJ previous = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(window, WM_GETFONT, 0, 0)));
        SIZE size{};
        if (::GetTextExtentPoint32W(dc, shown.c_str(), static_cast<int>(shown.size()), &size))
            width = size.cx;
        ::SelectObject(dc, previous);
        ::ReleaseDC(window, dc);
    }
    return width;
}

RECT workAreaFor(HWND window)
{
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoA(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    return monitor.rcWork;
}

// Sizes the box to its text: the text's lines as the edit control wraps
// them, up to half the work area, beyond which the edit scrolls. The details
// go under the buttons, shown or not: up to a third of the work area, and
// never so tall that the box with them would leave it.
void layOut(HWND box, TextBox& params)
{
    HWND owner = params.owner;
    const int dpi = dpiOfWindow(box);
    const auto scaled = [dpi](int pixelsAt96) { return ::MulDiv(pixelsAt96, dpi, 96); };
    const RECT work = workAreaFor(owner != nullptr ? owner : box);
    const int workWidth = work.right - work.left;
    const int workHeight = work.bottom - work.top;

    HWND icon = ::GetDlgItem(box, kIconId);
    HWND edit = ::GetDlgItem(box, kTextId);
    HWND ok = ::GetDlgItem(box, IDOK);
    HWND detailsButton = ::GetDlgItem(box, kDetailsButtonId);
    HWND details = ::GetDlgItem(box, kDetailsId);
    const int margin = scaled(11);
    const int iconSize = ::GetSystemMetrics(SM_CXICON);
    const int buttonWidth = scaled(75);
    const int buttonHeight = scaled(23);
    const int editWidth = std::min(scaled(420), workWidth * 3 / 5);

    const int editHeight = fill(edit, editWidth, *params.text, workHeight / 2, scaled(4));
    const int textLeft = margin + iconSize + margin;
    const int clientWidth = textLeft + editWidth + margin;
    const int buttonTop = margin + std::max(iconSize, editHeight) + margin;
    const int clientHeight = buttonTop + buttonHeight + margin;
    ::MoveWindow(icon, margin, margin, iconSize, iconSize, FALSE);
    // A text shorter than the icon beside its middle, as MessageBoxW has it.
    ::MoveWindow(edit, textLeft, margin + std::max(0, (iconSize - editHeight) / 2), editWidth, editHeight, FALSE);
    ::MoveWindow(ok, clientWidth - margin - buttonWidth, buttonTop, buttonWidth, buttonHeight, FALSE);

    RECT outer{0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectEx(&outer, static_cast<DWORD>(::GetWindowLongW(box, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongW(box, GWL_EXSTYLE)));
    const int width = std::min<int>(outer.right - outer.left, workWidth);
    const int height = std::min<int>(outer.bottom - outer.top, workHeight);

    params.detailsExtra = 0;
    if (detailsButton != nullptr && details != nullptr) {
        const int detailsWidth = std::max(buttonWidth, scaled(16) + std::max(captionWidth(detailsButton, kShowCaption),
                                                                             captionWidth(detailsButton, kHideCaption)));
        ::MoveWindow(detailsButton, margin, buttonTop, detailsWidth, buttonHeight, FALSE);
        const int room = workHeight - height - margin;
        const int detailsHeight = fill(details, clientWidth - 2 * margin, *params.details,
                                       std::max(3 * lineHeightOf(details), std::min(workHeight / 3, room)), scaled(4));
        ::MoveWindow(details, margin, clientHeight, clientWidth - 2 * margin, detailsHeight, FALSE);
        params.detailsExtra = detailsHeight + margin;
    }
    params.collapsedHeight = height;

    // Centred over the owner, as MessageBoxA is, and kept on the work area.
    RECT over = work;
    if (owner != nullptr)
        ::GetWindowRect(owner, &over);
    const int left = std::clamp<int>((over.left + over.right - width) / 2, work.left, work.right - width);
    const int top = std::clamp<int>((over.top + over.bottom - height) / 2, work.top, work.bottom - height);
    ::SetWindowPos(box, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The details' font: the box's own size, monospace, so the hex columns line up.
HFONT monospaceLike(HWND box)
{
    LOGFONTW font{};
    const auto boxFont = reinterpret_cast<HFONT>(::SendMessageW(box, WM_GETFONT, 0, 0));
    if (boxFont == nullptr || ::GetObjectW(boxFont, sizeof font, &font) != static_cast<int>(sizeof font))
        return nullptr;
    font.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    font.lfOutPrecision = OUT_TT_PRECIS;
    std::fill(std::begin(font.lfFaceName), std::end(font.lfFaceName), L'\0');
    const wchar_t face[] = L"Courier New";
    std::copy(std::begin(face), std::end(face), font.lfFaceName);
    return ::CreateFontIndirectW(&font);
}

// Shows or hides the details: the box grows under its buttons, or shrinks
// back, and stays on the work area.
void showDetails(HWND box, const TextBox& params, bool shown)
{
    HWND details = ::GetDlgItem(box, kDetailsId);
    HWND button = ::GetDlgItem(box, kDetailsButtonId);
    if (details == nullptr || button == nullptr)
        return;
    // The focus never stays in a control that goes away.
    if (!shown && ::GetFocus() == details)
        ::SendMessageW(box, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(button), TRUE);
    ::ShowWindow(details, shown ? SW_SHOW : SW_HIDE);
    ::SetWindowTextW(button, shown ? kHideCaption : kShowCaption);
    RECT frame{};
    ::GetWindowRect(box, &frame);
    const RECT work = workAreaFor(box);
    const int height = params.collapsedHeight + (shown ? params.detailsExtra : 0);
    const int top = std::max<int>(work.top, std::min<int>(frame.top, work.bottom - height));
    ::SetWindowPos(box, nullptr, frame.left, top, frame.right - frame.left, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK textBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* params = reinterpret_cast<TextBox*>(::GetWindowLongPtrW(box, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        params = reinterpret_cast<TextBox*>(lParam);
        ::SetWindowLongPtrW(box, DWLP_USER, lParam);
        const LPCWSTR iconName = MAKEINTRESOURCEW(params->kind == MessageKind::Error ? 32513 : 32516); // IDI_ERROR, IDI_INFORMATION
        ::SendDlgItemMessageW(box, kIconId, STM_SETICON, reinterpret_cast<WPARAM>(::LoadIconW(nullptr, iconName)), 0);
        if (HWND details = ::GetDlgItem(box, kDetailsId)) {
            params->detailsFont = monospaceLike(box);
            if (params->detailsFont != nullptr)
                ::SendMessageW(details, WM_SETFONT, reinterpret_cast<WPARAM>(params->detailsFont), FALSE);
            // An exchange may be long: no limit of 30000 characters.
            ::SendMessageW(details, EM_SETLIMITTEXT, 0, 0);
        }
        layOut(box, *params);
        ::MessageBeep(params->kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION);
        // OK has the focus, as in MessageBoxA; Tab selects the whole text for Ctrl+C.
        ::SetFocus(::GetDlgItem(box, IDOK));
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            ::EndDialog(box, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == kDetailsButtonId && HIWORD(wParam) == BN_CLICKED && params != nullptr) {
            showDetails(box, *params, !::IsWindowVisible(::GetDlgItem(box, kDetailsId)));
            return TRUE;
        }
        break;
    case WM_CTLCOLORSTATIC:
        // The details on the window colour, set apart from the message
        // (a read-only edit control is otherwise drawn like the dialog).
        if (reinterpret_cast<HWND>(lParam) == ::GetDlgItem(box, kDetailsId)) {
            const auto dc = reinterpret_cast<HDC>(wParam);
            ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
            ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    default:
        break;
    }
    return FALSE;
}

// The message in a box of our own: MessageBoxA's title, icon and OK
// button, the text in a read-only multi-line edit control that wraps at any
// character where there is no space and scrolls; with details, a Details
// button left of OK and the details' own edit control under the buttons.
void showInTextBox(HWND owner, MessageKind kind, const std::wstring& text, const std::wstring& details)
{
    const bool withDetails = !details.empty();
    DialogTemplate box;
    box.dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    box.dword(0);                  // extended style
    box.word(withDetails ? 5 : 3); // items
    for (int i = 0; i < 4; ++i)
        box.word(0); // x, y, cx, cy: laid out at WM_INITDIALOG
    box.word(0);     // no menu
    box.word(0);     // the standard dialog class
    box.text(dialogTitle(kind));
    box.word(8); // points
    box.text("MS Shell Dlg");
    // In the Tab order: the text, OK, Details, the details.
    box.item(SS_ICON, kIconId, 0x0082, "");
    box.item(ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, kTextId, 0x0081, "");
    box.item(BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK, 0x0080, "OK");
    if (withDetails) {
        box.item(BS_PUSHBUTTON | WS_TABSTOP, kDetailsButtonId, 0x0080, "&Details");
        box.item(ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, kDetailsId, 0x0081, "",
                 WS_EX_CLIENTEDGE, false);
    }
    TextBox params{kind, &text, &details, owner};
    const INT_PTR result = ::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), box.get(), owner, &textBoxProc,
                                                     reinterpret_cast<LPARAM>(&params));
    if (params.detailsFont != nullptr)
        ::DeleteObject(params.detailsFont);
    if (result == -1) {
        // The message must still reach the person, cut or not.
        ::MessageBoxW(owner, text.c_str(), core::win::wideFromUtf8(dialogTitle(kind)).c_str(), styleFor(kind));
    }
}

DetailsHook& detailsHook()
{
    static DetailsHook hook;
    return hook;
}

} // namespace

void setHook(Hook hook) { messageHook<std::string>() = std::move(hook); }

void setDetailsHook(DetailsHook hook) { detailsHook() = std::move(hook); }

std::wstring shownDetails(const std::string& details)
{
    return core::win::shownWide(details);
}

UINT styleFor(MessageKind kind)
{
    return (kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK;
}

bool fitsMessageBox(std::string_view text)
{
    // MessageBoxA breaks lines at spaces only, and grows without scrolling.
    constexpr std::size_t kLongestRun = 40;
    constexpr std::size_t kLongestText = 400;
    if (text.size() > kLongestText)
        return false;
    std::size_t run = 0;
    for (const char c : text) {
        run = std::isspace(static_cast<unsigned char>(c)) ? 0 : run + 1;
        if (run > kLongestRun)
            return false;
    }
    return true;
}

std::string boxText(const std::string& text, const std::string& reason)
{
    return reason.empty() ? text : text + "\n\n" + reason;
}

std::wstring shownText(const std::string& text, const std::string& reason)
{
    // Each part by the one rule: the module's text and a reason that names
    // a character (UTF-8) alike.
    const std::wstring shown = core::win::shownWide(text);
    return reason.empty() ? shown : shown + L"\n\n" + core::win::shownWide(reason);
}

void show(HWND owner, MessageKind kind, const std::string& text, const std::string& reason, const std::string& details)
{
    // Copies, so a hook that replaces itself does not pull the rug from under us.
    const DetailsHook told = detailsHook();
    if (const auto wideHook = messageHook<std::wstring>()) {
        wideHook(kind, shownText(text, reason));
        if (told)
            told(shownDetails(details));
        return;
    }
    if (const Hook hook = messageHook<std::string>()) {
        hook(kind, text);
        if (told)
            told(shownDetails(details));
        return;
    }
    const std::wstring shown = shownText(text, reason);
    // MessageBoxW takes no button more: details need the box of our own.
    if (details.empty() && fitsMessageBox(boxText(text, reason)))
        ::MessageBoxW(owner, shown.c_str(), core::win::wideFromUtf8(dialogTitle(kind)).c_str(), styleFor(kind));
    else
        showInTextBox(owner, kind, shown, shownDetails(details));
}

int dpiOfWindow(HWND window)
{
    // GetDpiForWindow (Windows 10) knows the monitor's own DPI; older
    // systems have one DPI for every screen.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow != nullptr)
        if (const UINT dpi = getDpiForWindow(window); dpi != 0)
            return static_cast<int>(dpi);
    int dpi = 96;
    if (HDC dc = ::GetDC(nullptr)) {
        dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
        ::ReleaseDC(nullptr, dc);
    }
    return dpi > 0 ? dpi : 96;
}

} // namespace MessageDialog

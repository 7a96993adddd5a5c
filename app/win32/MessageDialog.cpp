#include "app/win32/MessageDialog.h"

#include "core/WinText.h"

#include <algorithm>
#include <cctype>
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
    void item(DWORD style, WORD id, WORD atomClass, const char* title)
    {
        alignToDword();
        dword(style | WS_CHILD | WS_VISIBLE);
        dword(0); // extended style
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
    HWND owner;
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

// Sizes the box to its text: the text's lines as the edit control wraps
// them, up to half the work area, beyond which the edit scrolls.
void layOut(HWND box, HWND owner, const std::wstring& text)
{
    const int dpi = dpiOfWindow(box);
    const auto scaled = [dpi](int pixelsAt96) { return ::MulDiv(pixelsAt96, dpi, 96); };
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoA(::MonitorFromWindow(owner != nullptr ? owner : box, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT work = monitor.rcWork;
    const int workWidth = work.right - work.left;
    const int workHeight = work.bottom - work.top;

    HWND icon = ::GetDlgItem(box, kIconId);
    HWND edit = ::GetDlgItem(box, kTextId);
    HWND ok = ::GetDlgItem(box, IDOK);
    const int margin = scaled(11);
    const int iconSize = ::GetSystemMetrics(SM_CXICON);
    const int buttonWidth = scaled(75);
    const int buttonHeight = scaled(23);
    const int editWidth = std::min(scaled(420), workWidth * 3 / 5);
    const int lineHeight = lineHeightOf(edit);

    // Let the edit control wrap the text at the width it will have, then count:
    // the text goes in only once the control has that width.
    ::MoveWindow(edit, 0, 0, editWidth, workHeight, FALSE);
    ::SetWindowTextW(edit, withCrLf(text).c_str());
    const auto lines = static_cast<int>(::SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    const int wholeHeight = std::max(lines, 1) * lineHeight + scaled(4);
    const int editHeight = std::min(wholeHeight, workHeight / 2);
    // A scroll bar only when there is something to scroll: the lines were
    // counted with it, so without it they still fit.
    if (wholeHeight <= editHeight)
        ::ShowScrollBar(edit, SB_VERT, FALSE);

    const int textLeft = margin + iconSize + margin;
    const int clientWidth = textLeft + editWidth + margin;
    const int clientHeight = margin + std::max(iconSize, editHeight) + margin + buttonHeight + margin;
    ::MoveWindow(icon, margin, margin, iconSize, iconSize, FALSE);
    ::MoveWindow(edit, textLeft, margin, editWidth, editHeight, FALSE);
    ::MoveWindow(ok, clientWidth - margin - buttonWidth, clientHeight - margin - buttonHeight, buttonWidth,
                 buttonHeight, FALSE);

    RECT outer{0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectEx(&outer, static_cast<DWORD>(::GetWindowLongW(box, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongW(box, GWL_EXSTYLE)));
    const int width = std::min<int>(outer.right - outer.left, workWidth);
    const int height = std::min<int>(outer.bottom - outer.top, workHeight);
    // Centred over the owner, as MessageBoxA is, and kept on the work area.
    RECT over = work;
    if (owner != nullptr)
        ::GetWindowRect(owner, &over);
    const int left = std::clamp<int>((over.left + over.right - width) / 2, work.left, work.right - width);
    const int top = std::clamp<int>((over.top + over.bottom - height) / 2, work.top, work.bottom - height);
    ::SetWindowPos(box, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK textBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        const auto* params = reinterpret_cast<const TextBox*>(lParam);
        const LPCWSTR iconName = MAKEINTRESOURCEW(params->kind == MessageKind::Error ? 32513 : 32516); // IDI_ERROR, IDI_INFORMATION
        ::SendDlgItemMessageW(box, kIconId, STM_SETICON, reinterpret_cast<WPARAM>(::LoadIconW(nullptr, iconName)), 0);
        layOut(box, params->owner, *params->text);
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
        break;
    default:
        break;
    }
    return FALSE;
}

// The message in a box of our own: MessageBoxA's title, icon and single OK
// button, the text in a read-only multi-line edit control that wraps at any
// character where there is no space and scrolls.
void showInTextBox(HWND owner, MessageKind kind, const std::wstring& text)
{
    DialogTemplate box;
    box.dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    box.dword(0); // extended style
    box.word(3);  // items
    for (int i = 0; i < 4; ++i)
        box.word(0); // x, y, cx, cy: laid out at WM_INITDIALOG
    box.word(0);     // no menu
    box.word(0);     // the standard dialog class
    box.text(dialogTitle(kind));
    box.word(8); // points
    box.text("MS Shell Dlg");
    box.item(SS_ICON, kIconId, 0x0082, "");
    box.item(ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, kTextId, 0x0081, "");
    box.item(BS_DEFPUSHBUTTON | WS_TABSTOP, IDOK, 0x0080, "OK");
    TextBox params{kind, &text, owner};
    if (::DialogBoxIndirectParamW(::GetModuleHandleW(nullptr), box.get(), owner, &textBoxProc,
                                  reinterpret_cast<LPARAM>(&params)) == -1) {
        // The message must still reach the person, cut or not.
        ::MessageBoxW(owner, text.c_str(), core::win::wideFromUtf8(dialogTitle(kind)).c_str(), styleFor(kind));
    }
}

} // namespace

void setHook(Hook hook) { messageHook<std::string>() = std::move(hook); }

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

void show(HWND owner, MessageKind kind, const std::string& text, const std::string& reason)
{
    // A copy, so a hook that replaces itself does not pull the rug from under us.
    if (const auto wideHook = messageHook<std::wstring>()) {
        wideHook(kind, shownText(text, reason));
        return;
    }
    if (const Hook hook = messageHook<std::string>()) {
        hook(kind, text);
        return;
    }
    const std::wstring shown = shownText(text, reason);
    if (fitsMessageBox(boxText(text, reason)))
        ::MessageBoxW(owner, shown.c_str(), core::win::wideFromUtf8(dialogTitle(kind)).c_str(), styleFor(kind));
    else
        showInTextBox(owner, kind, shown);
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

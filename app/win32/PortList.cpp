/*
 * Keeps a popup list of serial ports under an edit box and filters it by what is typed. Typing and
 * Down on a closed list take the same path: refresh() reads the ports, making the list window on
 * first use, then showMatching() fills, sizes and shows it, or hides it. Enter and a click meet in
 * choose(), which writes the port's text back into the box. Row n of the list is m_shown[n], an
 * index into m_ports, so a refresh() must be followed by showMatching(). attach() comes first,
 * since refresh() takes the owner window and font from its box.
 */
#include "app/win32/PortList.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr int kMaxVisibleItems = 12;
constexpr const wchar_t* kNoPortsHint =
    L"No serial ports found: plug in the adapter, or type its COM number (the Device Manager lists them).";

std::wstring widened(const std::string& text)
{
    // Windows gives the names in the ANSI code page.
    if (text.empty())
        return {};
    // With no buffer this call only measures. The explicit length leaves the terminator out of the
    // count, so the string gets exactly the converted characters.
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// Goes byte by byte; the unsigned cast is needed because tolower is undefined for the negative
// values that bytes above 0x7F have where char is signed.
std::string lowered(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // The second search cannot fail once the first has found something. For " COM3 " first is 1
    // and last is 4, so 4 characters are kept.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string editText(HWND edit)
{
    const int length = ::GetWindowTextLengthA(edit);
    if (length <= 0)
        return {};
    // One character more for the terminator GetWindowTextA writes; the resize then cuts the text
    // to the count really copied.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    text.resize(static_cast<std::size_t>(std::max(0, ::GetWindowTextA(edit, text.data(), length + 1))));
    return text;
}

} // namespace

PortList::~PortList()
{
    // The list is owned by the box's top-level window and is destroyed with it, so the handle may
    // already be dead here.
    if (m_list != nullptr && ::IsWindow(m_list))
        ::DestroyWindow(m_list);
}

void PortList::attach(HWND edit, Source source)
{
    m_edit = edit;
    m_source = std::move(source);
}

std::wstring PortList::entryText(const serial::PortInfo& port)
{
    const std::string description = port.description();
    // Drops the four characters of the device prefix: "\\.\COM12" is listed as "COM12".
    std::wstring text = widened(port.fullName().starts_with("\\\\.\\") ? port.fullName().substr(4) : port.fullName());
    if (!description.empty())
        text += L" \u2014 " + widened(description);
    return text;
}

std::vector<std::wstring> PortList::shownEntries() const
{
    std::vector<std::wstring> entries;
    for (const int index : m_shown)
        entries.push_back(entryText(m_ports[static_cast<std::size_t>(index)]));
    return entries;
}

void PortList::refresh()
{
    ++m_fills;
    // From here until showMatching() runs, m_shown still holds indexes of the previous fill.
    m_ports.clear();
    if (m_source) {
        for (serial::PortInfo& port : m_source()) {
            // Open refuses a console: the list offers only what it can take.
            if (!port.console)
                m_ports.push_back(std::move(port));
        }
    }
    if (m_list == nullptr) {
        // A top-level list that never becomes active: the box keeps the focus.
        m_list = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, L"LISTBOX", L"",
                                   WS_POPUP | WS_BORDER | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 0, 0, 0, 0,
                                   ::GetAncestor(m_edit, GA_ROOT), nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (m_list == nullptr)
            return;
        ::SetWindowLongPtrW(m_list, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // The object pointer is stored before this, because listProc needs it as soon as messages
        // arrive there. The old procedure is kept for what listProc does not handle itself.
        m_listDefault = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrW(m_list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PortList::listProc)));
    }
    ::SendMessageW(m_list, WM_SETFONT, static_cast<WPARAM>(::SendMessageW(m_edit, WM_GETFONT, 0, 0)), FALSE);
}

void PortList::showMatching(const std::string& filter)
{
    if (m_list == nullptr)
        return;
    const std::string wanted = lowered(trimmed(filter));
    m_shown.clear();
    ::SendMessageW(m_list, LB_RESETCONTENT, 0, 0);
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        const serial::PortInfo& port = m_ports[i];
        // Both sides are lowercased, so "usb" finds a port through "USB Serial Port" in its
        // description, not just through its name.
        const std::string haystack = lowered(port.typeText + " " + port.fullName() + " " + port.description());
        if (!wanted.empty() && haystack.find(wanted) == std::string::npos)
            continue;
        // The list has no sort style, so the string lands at the end and row numbers stay equal to
        // positions in m_shown.
        m_shown.push_back(static_cast<int>(i));
        ::SendMessageW(m_list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entryText(port).c_str()));
    }
    m_hint = m_shown.empty() && m_ports.empty() && wanted.empty();
    if (m_hint) {
        // Asked for the list (Down) with no port at all: say so, and what to
        // do, rather than show nothing.
        ::SendMessageW(m_list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kNoPortsHint));
    } else if (m_shown.empty()) {
        ::ShowWindow(m_list, SW_HIDE);
        return;
    }
    // Under the box, as wide as the longest entry, at most 12 rows high.
    RECT box{};
    ::GetWindowRect(m_edit, &box);
    int width = box.right - box.left;
    if (HDC dc = ::GetDC(m_list)) {
        const HGDIOBJ previous = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(m_list, WM_GETFONT, 0, 0)));
        std::vector<std::wstring> texts;
        for (const int index : m_shown)
            texts.push_back(entryText(m_ports[static_cast<std::size_t>(index)]));
        if (m_hint)
            texts.push_back(kNoPortsHint);
        for (const std::wstring& text : texts) {
            SIZE size{};
            if (::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size))
                width = std::max<int>(width, size.cx + 8);
        }
        ::SelectObject(dc, previous);
        ::ReleaseDC(m_list, dc);
    }
    // Between 1 and 12 rows: the hint (nothing in m_shown) gives 1, 5 ports give 5, and 40 give 12
    // with a scroll bar.
    const auto rows = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(m_shown.size(), 1), kMaxVisibleItems));
    const int itemHeight = static_cast<int>(::SendMessageW(m_list, LB_GETITEMHEIGHT, 0, 0));
    const int border = 2 * ::GetSystemMetrics(SM_CYBORDER);
    const bool scrolls = m_shown.size() > kMaxVisibleItems;
    width += border + (scrolls ? ::GetSystemMetrics(SM_CXVSCROLL) : 0);
    ::ShowScrollBar(m_list, SB_VERT, scrolls ? TRUE : FALSE);
    ::SetWindowPos(m_list, HWND_TOPMOST, box.left, box.bottom, width, rows * itemHeight + border,
                   SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void PortList::textChanged()
{
    // Only what the person types into the box opens the list.
    if (m_choosing || m_edit == nullptr || ::GetFocus() != m_edit)
        return;
    refresh();
    showMatching(editText(m_edit));
}

void PortList::hide()
{
    if (m_list != nullptr)
        ::ShowWindow(m_list, SW_HIDE);
}

void PortList::choose(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_shown.size())
        return;
    const serial::PortInfo& port = m_ports[static_cast<std::size_t>(m_shown[static_cast<std::size_t>(index)])];
    hide();
    // Setting the text sends EN_CHANGE before the call returns. Without the flag, textChanged()
    // would open the list again and clear m_ports, which `port` still refers to.
    m_choosing = true;
    ::SetWindowTextA(m_edit, port.typeText.c_str());
    m_choosing = false;
    const auto end = static_cast<WPARAM>(port.typeText.size());
    ::SendMessageA(m_edit, EM_SETSEL, end, static_cast<LPARAM>(end));
}

bool PortList::handleKey(const MSG& message)
{
    if (m_edit == nullptr || message.hwnd != m_edit || message.message != WM_KEYDOWN)
        return false;
    const bool shown = visible();
    // -1 is also what the list box returns for no selection, so the first Down lands on row 0.
    // With the hint shown m_shown is empty, and Down yields -1, which selects nothing.
    const auto selected = shown ? static_cast<int>(::SendMessageW(m_list, LB_GETCURSEL, 0, 0)) : -1;
    switch (message.wParam) {
    case VK_DOWN:
        if (!shown) {
            refresh();
            showMatching({});
        } else {
            ::SendMessageW(m_list, LB_SETCURSEL, static_cast<WPARAM>(std::min<int>(selected + 1, static_cast<int>(m_shown.size()) - 1)), 0);
        }
        return true;
    case VK_UP:
        if (!shown)
            return false;
        ::SendMessageW(m_list, LB_SETCURSEL, static_cast<WPARAM>(std::max(selected - 1, 0)), 0);
        return true;
    case VK_RETURN:
        // Without a chosen port, Enter is left to the dialog keys, which run the button beside the
        // box.
        if (!shown || selected < 0 || m_hint)
            return false;
        choose(selected);
        return true;
    case VK_ESCAPE:
        if (!shown)
            return false;
        hide();
        return true;
    default:
        return false;
    }
}

LRESULT CALLBACK PortList::listProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<PortList*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr)
        return ::DefWindowProcW(window, message, wParam, lParam);
    switch (message) {
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_LBUTTONDOWN: {
        // Chosen here: the list box's own handling would take the focus.
        const auto hit = static_cast<DWORD>(::SendMessageW(window, LB_ITEMFROMPOINT, 0, lParam));
        // The high word is nonzero for a point outside the client area. On the hint row, choose()
        // returns at once because m_shown is empty.
        if (HIWORD(hit) == 0)
            self->choose(static_cast<int>(LOWORD(hit)));
        return 0;
    }
    case WM_LBUTTONUP:
    // The list box never saw the press, so the release and the double click are kept from it too.
    case WM_LBUTTONDBLCLK:
        return 0;
    default:
        return ::CallWindowProcW(self->m_listDefault, window, message, wParam, lParam);
    }
}

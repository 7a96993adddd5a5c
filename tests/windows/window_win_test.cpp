// The Win32 window under Wine on a virtual X screen: created from the layout
// table, controls in their places, Tab order through IsDialogMessage, clicks
// that run the operations, and the real MessageBoxA shown and dismissed.
#include "app/shared/FormLayout.h"
#include "app/win32/MessageDialog.h"
#include "app/win32/Unit1.h"
#include "serial/status.h"

#include "rigclient.h"
#include "../support/renderings.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using Clock = std::chrono::steady_clock;

void PrintTo(const Message& message, std::ostream* os)
{
    *os << (message.kind == MessageKind::Error ? "Error \"" : "Information \"") << message.text << '"';
}

namespace {

Message error(const char* text) { return {MessageKind::Error, text}; }
Message information(std::string text) { return {MessageKind::Information, std::move(text)}; }

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string windowText(HWND window)
{
    char text[512] = {};
    ::GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string className(HWND window)
{
    char name[128] = {};
    ::GetClassNameA(window, name, sizeof name);
    return name;
}

// Lets the window handle what is queued, as the program's loop would.
void pump(TForm1& form, int ms = 50)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
        // A Unicode loop, as the program's.
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (form.handleDialogKey(message))
                continue;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        ::Sleep(5);
    } while (Clock::now() < until);
}

// With SCREENSHOT_DIR set, saves what the screen shows of `window` there as
// <name>.bmp (scripts/windows.sh turns it into a PNG).
void screenshotArea(RECT r, const char* name);

void screenshot(HWND window, const char* name)
{
    const char* folder = std::getenv("SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0')
        return;
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    RECT r{};
    ASSERT_TRUE(::GetWindowRect(window, &r));
    screenshotArea(r, name);
}

// What the screen shows in `r` (screen coordinates).
void screenshotArea(RECT r, const char* name)
{
    const char* folder = std::getenv("SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0')
        return;
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    const HGDIOBJ previous = ::SelectObject(memory, bitmap);
    EXPECT_TRUE(::BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY));
    ::GdiFlush();
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    const DWORD imageSize = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + imageSize), 0, 0,
                          static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER))};
    std::ofstream out(std::string(folder) + "/" + name + ".bmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(imageSize));
    EXPECT_TRUE(out.good()) << name;
    ::SelectObject(memory, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
}

// Dispatches whatever is queued for this thread.
void pumpAll()
{
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

// Pumps until the window's operation has ended and its message was shown;
// false after 10 s.
bool waitUntilIdle(TForm1& form)
{
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (form.operationRunning() && Clock::now() < until)
        pump(form, 5);
    return !form.operationRunning();
}

// Records every message instead of showing it, for as long as it lives.
class RecordingHook {
public:
    RecordingHook()
    {
        MessageDialog::setHook([this](MessageKind kind, const std::string& text) { messages.push_back({kind, text}); });
    }
    ~RecordingHook() { MessageDialog::setHook({}); }
    RecordingHook(const RecordingHook&) = delete;
    RecordingHook& operator=(const RecordingHook&) = delete;

    std::vector<Message> messages;
};

// Records what each message box would show, as drawn (wide), for as long as it lives.
class ShownHook {
public:
    ShownHook()
    {
        messageHook<std::wstring>() = [this](MessageKind kind, const std::wstring& text) { shown.push_back({kind, text}); };
    }
    ~ShownHook() { messageHook<std::wstring>() = {}; }
    ShownHook(const ShownHook&) = delete;
    ShownHook& operator=(const ShownHook&) = delete;

    std::vector<std::pair<MessageKind, std::wstring>> shown;
};

std::wstring wide(const std::string& utf8)
{
    std::wstring out(utf8.size() + 1, L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                                        static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}

std::string printable(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "<U+%04X>", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

// What a real message box showed while it was up.
struct SeenBox {
    bool seen = false;
    std::string title;
    std::string text;
    HICON icon = nullptr;
    std::vector<std::pair<int, std::string>> buttons; // control ID, caption
    HWND owner = nullptr;
    bool modalOverOwner = false; // the owner was disabled while the box was up
    bool closedByOk = false;
    RECT frame{};                // the box on its monitor's work area
    RECT work{};
    // A long text is in a read-only multi-line edit control.
    bool inEdit = false;
    LONG editStyle = 0;
    int editLines = 0;
    std::size_t charactersInLines = 0; // over all the edit's lines, as wrapped
    bool scrollsToTheEnd = false;      // all lines fit, or the scroll bar reaches them
    bool allLinesFit = false;          // no scrolling needed
    int editHeight = 0;
    std::string copied;                // the clipboard after selecting all and WM_COPY
};

std::string clipboardText()
{
    std::string text;
    if (!::OpenClipboard(nullptr))
        return text;
    if (HANDLE data = ::GetClipboardData(CF_TEXT)) {
        if (const auto* bytes = static_cast<const char*>(::GlobalLock(data))) {
            text = bytes;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

void noteEdit(HWND edit, SeenBox& seen)
{
    seen.inEdit = true;
    seen.editStyle = ::GetWindowLongA(edit, GWL_STYLE);
    seen.editLines = static_cast<int>(::SendMessageA(edit, EM_GETLINECOUNT, 0, 0));
    for (int line = 0; line < seen.editLines; ++line) {
        const LRESULT first = ::SendMessageA(edit, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
        seen.charactersInLines += static_cast<std::size_t>(::SendMessageA(edit, EM_LINELENGTH, static_cast<WPARAM>(first), 0));
    }
    RECT client{};
    ::GetClientRect(edit, &client);
    HDC dc = ::GetDC(edit);
    const HGDIOBJ previous = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(edit, WM_GETFONT, 0, 0)));
    TEXTMETRICA metrics{};
    ::GetTextMetricsA(dc, &metrics);
    ::SelectObject(dc, previous);
    ::ReleaseDC(edit, dc);
    SCROLLINFO bar{};
    bar.cbSize = sizeof bar;
    bar.fMask = SIF_RANGE | SIF_PAGE;
    const bool fits = seen.editLines * metrics.tmHeight <= client.bottom;
    seen.allLinesFit = fits;
    seen.editHeight = client.bottom;
    seen.scrollsToTheEnd = fits || (::GetScrollInfo(edit, SB_VERT, &bar) && bar.nMax - static_cast<int>(bar.nPage) + 1 > 0);
    if (::OpenClipboard(nullptr)) {
        ::EmptyClipboard();
        ::CloseClipboard();
    }
    ::SendMessageA(edit, EM_SETSEL, 0, -1);
    ::SendMessageA(edit, WM_COPY, 0, 0);
    seen.copied = clipboardText();
}

// Watches, from a timer of the thread that runs MessageBoxA, for that box;
// notes what it shows and presses its OK button.
class BoxWatcher {
public:
    explicit BoxWatcher(const char* screenshotName = nullptr) : m_screenshotName(screenshotName)
    {
        s_active = this;
        m_timer = ::SetTimer(nullptr, 0, 20, &BoxWatcher::onTimer);
    }
    ~BoxWatcher()
    {
        if (m_timer != 0)
            ::KillTimer(nullptr, m_timer);
        s_active = nullptr;
    }
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;

    const SeenBox& seen() const { return m_seen; }

private:
    static BOOL CALLBACK findBox(HWND window, LPARAM found)
    {
        if (className(window) == "#32770" && ::IsWindowVisible(window)) {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
        }
        return TRUE;
    }

    static BOOL CALLBACK noteChild(HWND child, LPARAM self)
    {
        auto& seen = reinterpret_cast<BoxWatcher*>(self)->m_seen;
        const std::string kind = className(child);
        const LONG style = ::GetWindowLongA(child, GWL_STYLE);
        if (kind == "Button")
            seen.buttons.push_back({::GetDlgCtrlID(child), windowText(child)});
        else if (kind == "Edit" && LOWORD(::GetDlgCtrlID(child)) == 0xFFFF) // the text's, not the details'
            noteEdit(child, seen);
        else if (kind == "Static" && (style & SS_TYPEMASK) == SS_ICON)
            seen.icon = reinterpret_cast<HICON>(::SendMessageA(child, STM_GETICON, 0, 0));
        return TRUE;
    }

    static void CALLBACK onTimer(HWND, UINT, UINT_PTR, DWORD)
    {
        BoxWatcher* self = s_active;
        if (self == nullptr || self->m_seen.seen)
            return;
        HWND box = nullptr;
        ::EnumThreadWindows(::GetCurrentThreadId(), &BoxWatcher::findBox, reinterpret_cast<LPARAM>(&box));
        if (box == nullptr)
            return;
        SeenBox& seen = self->m_seen;
        seen.seen = true;
        seen.title = windowText(box);
        char text[8192] = {};
        ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text); // the message text's control
        seen.text = text;
        ::GetWindowRect(box, &seen.frame);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        ::GetMonitorInfoA(::MonitorFromWindow(box, MONITOR_DEFAULTTONEAREST), &monitor);
        seen.work = monitor.rcWork;
        seen.owner = ::GetWindow(box, GW_OWNER);
        seen.modalOverOwner = seen.owner != nullptr && !::IsWindowEnabled(seen.owner);
        if (self->m_screenshotName != nullptr)
            screenshot(box, self->m_screenshotName);
        ::EnumChildWindows(box, &BoxWatcher::noteChild, reinterpret_cast<LPARAM>(self));
        if (HWND ok = ::GetDlgItem(box, IDOK))
            ::SendMessageA(ok, BM_CLICK, 0, 0);
        seen.closedByOk = !::IsWindow(box) || !::IsWindowVisible(box);
        if (!seen.closedByOk)
            ::EndDialog(box, IDOK); // never leave a test hanging on a box
    }

    static inline BoxWatcher* s_active = nullptr;
    const char* m_screenshotName;
    UINT_PTR m_timer = 0;
    SeenBox m_seen;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(form.create(::GetModuleHandleA(nullptr)));
        ::ShowWindow(form.handle(), SW_SHOWNORMAL);
        ::UpdateWindow(form.handle());
        ::SetForegroundWindow(form.handle());
        pump(form, 100);
    }

    HWND control(const char* name) const
    {
        HWND window = form.control(name);
        EXPECT_NE(window, nullptr) << name;
        return window;
    }
    void typeInto(const char* name, const std::string& text)
    {
        ::SetWindowTextA(control(name), text.c_str());
    }
    // Clicks and waits until the operation it starts has shown its message.
    void click(const char* name)
    {
        ::SendMessageA(control(name), BM_CLICK, 0, 0);
        EXPECT_TRUE(waitUntilIdle(form)) << name;
        pump(form, 20);
    }

    serial::ComPort port;
    TForm1 form{port};
};

// Where a layout row belongs in the form's client area: the table's own answer.
POINT expectedPosition(const layout::Control& row)
{
    const layout::Point at = layout::formPosition(row);
    return {at.x, at.y};
}

// The font actually selected for the request.
std::string faceInUse(HWND window, HFONT font)
{
    HDC dc = ::GetDC(window);
    const HGDIOBJ previous = ::SelectObject(dc, font);
    char face[LF_FACESIZE] = {};
    ::GetTextFaceA(dc, sizeof face, face);
    ::SelectObject(dc, previous);
    ::ReleaseDC(window, dc);
    return face;
}

TEST_F(WindowTest, CaptionPlaceAndOuterSize)
{
    EXPECT_EQ(windowText(form.handle()), "Form1");
    EXPECT_EQ(className(form.handle()), "TForm1");
    RECT outer{};
    ASSERT_TRUE(::GetWindowRect(form.handle(), &outer));
    EXPECT_EQ(outer.left, 192);
    EXPECT_EQ(outer.top, 107);
    EXPECT_EQ(outer.right - outer.left, 208);
    EXPECT_EQ(outer.bottom - outer.top, 186);
    RECT client{};
    ASSERT_TRUE(::GetClientRect(form.handle(), &client));
    // The client area is what the frame leaves: with the classic frame
    // metrics (Wine's, and Windows' without themes) the Qt window's size.
    std::printf("outer 208x186, client area %ldx%ld\n", client.right, client.bottom);
    EXPECT_EQ(client.right, layout::kForm1.clientWidth);
    EXPECT_EQ(client.bottom, layout::kForm1.clientHeight);
    const LONG style = ::GetWindowLongA(form.handle(), GWL_STYLE);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_THICKFRAME) << "resizable, as the Qt window";
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "the layout is fixed: nothing to maximize";
    EXPECT_EQ(form.dpi(), 96) << "the test program has no manifest: Windows scales it, not the window";
}

// The table is at 96 pixels per inch; at any other DPI every length scales,
// rounded as MulDiv rounds.
TEST(LayoutScaling, RoundsAsMulDiv)
{
    for (const int dpi : {96, 120, 144, 168, 192, 288})
        for (const int length : {0, 1, 7, 8, 13, 21, 25, 75, 185, 186, 208})
            EXPECT_EQ(layout::scaled(length, dpi), ::MulDiv(length, dpi, 96)) << length << " at " << dpi;
}

// The window at 150 %: the outer size, every control's place and size, and
// the font follow the DPI; the labels still fit their text.
TEST(LayoutScaling, WindowAtOneHundredAndFiftyPercent)
{
    serial::ComPort port;
    TForm1 form(port);
    ASSERT_TRUE(form.create(::GetModuleHandleA(nullptr), 144));
    EXPECT_EQ(form.dpi(), 144);
    RECT outer{};
    ASSERT_TRUE(::GetWindowRect(form.handle(), &outer));
    EXPECT_EQ(outer.left, 192);
    EXPECT_EQ(outer.top, 107);
    RECT client{};
    ASSERT_TRUE(::GetClientRect(form.handle(), &client));
    EXPECT_EQ(client.right, ::MulDiv(layout::kForm1.clientWidth, 144, 96));
    EXPECT_EQ(client.bottom, ::MulDiv(layout::kForm1.clientHeight, 144, 96));
    LOGFONTA font{};
    ASSERT_EQ(::GetObjectA(form.font(), sizeof font, &font), static_cast<int>(sizeof font));
    EXPECT_EQ(font.lfHeight, -16);
    for (const layout::Control& row : layout::kForm1Controls) {
        SCOPED_TRACE(row.name);
        HWND window = form.control(row.name);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageA(window, WM_GETFONT, 0, 0)), form.font());
        RECT bounds{};
        ASSERT_TRUE(::GetWindowRect(window, &bounds));
        ::MapWindowPoints(HWND_DESKTOP, form.handle(), reinterpret_cast<POINT*>(&bounds), 2);
        const POINT at = expectedPosition(row);
        EXPECT_EQ(bounds.left, ::MulDiv(at.x, 144, 96));
        EXPECT_EQ(bounds.top, ::MulDiv(at.y, 144, 96));
        if (row.kind == layout::ControlKind::Label) {
            EXPECT_GE(bounds.right - bounds.left, ::MulDiv(row.width, 144, 96));
        } else {
            EXPECT_EQ(bounds.right - bounds.left, ::MulDiv(row.width, 144, 96));
            EXPECT_EQ(bounds.bottom - bounds.top, ::MulDiv(row.height, 144, 96));
        }
    }
}

// Moving to a monitor of another DPI: the window takes the rectangle Windows
// suggests and lays itself out again for the new DPI.
TEST(LayoutScaling, FollowsDpiChanged)
{
    serial::ComPort port;
    TForm1 form(port);
    ASSERT_TRUE(form.create(::GetModuleHandleA(nullptr), 96));
    RECT suggested{300, 200, 300 + 416, 200 + 372};
    ::SendMessageA(form.handle(), WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(form.dpi(), 192);
    RECT outer{};
    ASSERT_TRUE(::GetWindowRect(form.handle(), &outer));
    EXPECT_EQ(outer.left, 300);
    EXPECT_EQ(outer.top, 200);
    EXPECT_EQ(outer.right - outer.left, 416);
    RECT button{};
    ASSERT_TRUE(::GetWindowRect(form.control("Button3"), &button));
    EXPECT_EQ(button.right - button.left, 370);
    EXPECT_EQ(button.bottom - button.top, 50);
}

TEST_F(WindowTest, FontIsMicrosoftSansSerifEightPoints)
{
    // The TrueType twin of the design's MS Sans Serif, a bitmap font.
    LOGFONTA font{};
    ASSERT_EQ(::GetObjectA(form.font(), sizeof font, &font), static_cast<int>(sizeof font));
    EXPECT_STREQ(font.lfFaceName, "Microsoft Sans Serif");
    EXPECT_EQ(font.lfOutPrecision, OUT_TT_PRECIS);
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    EXPECT_EQ(font.lfHeight, -::MulDiv(8, dpi, 72));
    EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageA(form.handle(), WM_GETFONT, 0, 0)), form.font());
    for (const layout::Control& row : layout::kForm1Controls) {
        EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageA(control(row.name), WM_GETFONT, 0, 0)), form.font())
            << row.name;
    }
    // What the system made of the request, for the record.
    const std::string face = faceInUse(form.handle(), form.font());
    RecordProperty("font_in_use", face);
    std::printf("font asked for: %s 8 pt (lfHeight %ld); font in use: %s\n", font.lfFaceName, font.lfHeight,
                face.c_str());
}

TEST_F(WindowTest, ControlsSitWhereTheLayoutPutsThem)
{
    for (const layout::Control& row : layout::kForm1Controls) {
        SCOPED_TRACE(row.name);
        HWND window = control(row.name);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(::GetParent(window), form.handle()) << "every control is the form's";
        EXPECT_EQ(::GetDlgCtrlID(window), TForm1::controlId(row.name));
        EXPECT_TRUE(::IsWindowVisible(window));
        EXPECT_EQ(windowText(window), row.text);

        const LONG style = ::GetWindowLongA(window, GWL_STYLE);
        switch (row.kind) {
        case layout::ControlKind::Label:
            EXPECT_EQ(className(window), "Static");
            EXPECT_FALSE(style & WS_TABSTOP);
            break;
        case layout::ControlKind::Edit:
            EXPECT_EQ(className(window), "Edit");
            EXPECT_TRUE(style & WS_TABSTOP);
            break;
        case layout::ControlKind::Button:
            EXPECT_EQ(className(window), "Button");
            EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON);
            EXPECT_TRUE(style & WS_TABSTOP);
            break;
        case layout::ControlKind::GroupBox:
            EXPECT_EQ(className(window), "Button");
            EXPECT_EQ(style & BS_TYPEMASK, BS_GROUPBOX);
            EXPECT_FALSE(style & WS_TABSTOP);
            break;
        }

        RECT bounds{};
        ASSERT_TRUE(::GetWindowRect(window, &bounds));
        ::MapWindowPoints(HWND_DESKTOP, form.handle(), reinterpret_cast<POINT*>(&bounds), 2);
        const POINT at = expectedPosition(row);
        EXPECT_EQ(bounds.left, at.x);
        EXPECT_EQ(bounds.top, at.y);
        const int width = bounds.right - bounds.left;
        const int height = bounds.bottom - bounds.top;
        if (row.kind == layout::ControlKind::Label) {
            // As designed, or wider where the font needs it: never cut.
            HDC dc = ::GetDC(window);
            const HGDIOBJ previous = ::SelectObject(dc, form.font());
            SIZE text{};
            ::GetTextExtentPoint32A(dc, row.text, static_cast<int>(std::strlen(row.text)), &text);
            ::SelectObject(dc, previous);
            ::ReleaseDC(window, dc);
            EXPECT_EQ(width, std::max<int>(row.width, text.cx)) << "grown only as far as the text needs";
            EXPECT_EQ(height, std::max<int>(row.height, text.cy));
        } else {
            EXPECT_EQ(width, row.width);
            EXPECT_EQ(height, row.height);
        }
    }
}

TEST_F(WindowTest, LabelsDoNotRunUnderTheirEditBoxes)
{
    // The designed widths fit the designed font; a wider stand-in grows the
    // labels (see ControlsSitWhereTheLayoutPutsThem) and may push them under.
    const std::string face = faceInUse(form.handle(), form.font());
    if (face != "Microsoft Sans Serif")
        GTEST_SKIP() << "\"" << face << "\" stands in for \"Microsoft Sans Serif\""
                     << " here: the labels' room is only judged with the font the layout was made for";
    for (const layout::Buddy& buddy : layout::kForm1Buddies) {
        RECT label{};
        RECT edit{};
        ::GetWindowRect(control(buddy.label), &label);
        ::GetWindowRect(control(buddy.edit), &edit);
        EXPECT_LE(label.right, edit.left) << buddy.label;
    }
}

TEST_F(WindowTest, TabWalksEditButtonEditButtonButtonAndWrapsAround)
{
    ASSERT_EQ(::GetFocus(), control("Edit1")) << "the first box has the focus when the window opens";
    for (const char* next : {"Button1", "Edit2", "Button2", "Button3", "Edit1"}) {
        HWND from = ::GetFocus();
        MSG tab{from, WM_KEYDOWN, VK_TAB, 0x000F0001, 0, {}};
        EXPECT_TRUE(form.handleDialogKey(tab)) << "IsDialogMessage takes the Tab key";
        pump(form, 10);
        EXPECT_EQ(::GetFocus(), control(next)) << "after " << className(from) << " '" << windowText(from) << "'";
    }
    // Shift+Tab walks back the same way.
    HWND at = control("Edit1");
    for (const char* previous : {"Button3", "Button2", "Edit2", "Button1", "Edit1"}) {
        at = ::GetNextDlgTabItem(form.handle(), at, TRUE);
        EXPECT_EQ(at, control(previous));
    }
}

TEST_F(WindowTest, SpaceOnAFocusedButtonRunsIt)
{
    RecordingHook hook;
    for (const char* name : {"Button1", "Button2"}) {
        HWND button = control(name);
        ::SetFocus(button);
        ::PostMessageA(button, WM_KEYDOWN, VK_SPACE, 0x00390001);
        ::PostMessageA(button, WM_KEYUP, VK_SPACE, static_cast<LPARAM>(0xC0390001u));
        pump(form, 50);
        EXPECT_TRUE(waitUntilIdle(form)) << name;
    }
    EXPECT_EQ(hook.messages, (std::vector<Message>{error(Messages::kCantOpenPort), error(Messages::kNoDataToWrite)}));
}

// Records each message's details as the box would show them, for as long as it lives.
class DetailsHook {
public:
    DetailsHook()
    {
        MessageDialog::setDetailsHook([this](const std::wstring& text) { details.push_back(text); });
    }
    ~DetailsHook() { MessageDialog::setDetailsHook({}); }
    DetailsHook(const DetailsHook&) = delete;
    DetailsHook& operator=(const DetailsHook&) = delete;

    std::vector<std::wstring> details;
};

std::string ascii(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// `details` with each "+<ms> ms" as "+T ms"; the times, in order, go to `times`.
std::string withoutTimes(const std::string& details, std::vector<long>& times)
{
    std::string out;
    std::size_t at = 0;
    while (at < details.size()) {
        const std::size_t plus = details.find('+', at);
        std::size_t digits = plus == std::string::npos ? plus : plus + 1;
        while (digits != std::string::npos && digits < details.size() && details[digits] >= '0' && details[digits] <= '9')
            ++digits;
        if (plus == std::string::npos || digits == plus + 1 || details.compare(digits, 4, " ms ") != 0) {
            const std::size_t end = plus == std::string::npos ? details.size() : plus + 1;
            out.append(details, at, end - at);
            at = end;
            continue;
        }
        out.append(details, at, plus - at);
        out += "+T";
        times.push_back(std::stol(details.substr(plus + 1, digits - plus - 1)));
        at = digits;
    }
    return out;
}

struct NoPortCase {
    const char* name;
    const char* edit1; // typed into Edit1 first; nullptr: left as it is
    const char* edit2;
    const char* button;
    Message shown;
    // The box's Details, without times: what the port was asked to do and
    // how it failed; empty: nothing was tried on the line, and no Details button.
    const char* details = "";
};

void PrintTo(const NoPortCase& c, std::ostream* os) { *os << c.name; }

class NoPortClicks : public WindowTest, public ::testing::WithParamInterface<NoPortCase> {};

TEST_P(NoPortClicks, ShowItsMessage)
{
    const NoPortCase& c = GetParam();
    RecordingHook hook;
    DetailsHook details;
    if (c.edit1 != nullptr)
        typeInto("Edit1", c.edit1);
    if (c.edit2 != nullptr)
        typeInto("Edit2", c.edit2);
    click(c.button);
    ASSERT_EQ(hook.messages.size(), 1u);
    EXPECT_EQ(hook.messages.front(), c.shown);
    EXPECT_FALSE(port.isOpen());
    ASSERT_EQ(details.details.size(), 1u);
    std::vector<long> times;
    EXPECT_EQ(withoutTimes(ascii(details.details[0]), times), c.details);
}

INSTANTIATE_TEST_SUITE_P(
    , NoPortClicks,
    ::testing::Values(NoPortCase{"OpenZero", nullptr, nullptr, "Button1", error(Messages::kCantOpenPort)},
                      NoPortCase{"OpenMissingPort", "99", nullptr, "Button1", error(Messages::kCantOpenPort)},
                      NoPortCase{"SetEmpty", nullptr, nullptr, "Button2", error(Messages::kNoDataToWrite)},
                      NoPortCase{"SetWithoutPort", nullptr, "hello", "Button2", error(Messages::kWriteDataFail),
                                 "Sent (>) and received (<), in ms from the start:\n"
                                 "+T ms >  [port: not open]\n"
                                 "\nThe same in hex:\n"
                                 "+T ms >  [port: not open]\n"},
                      NoPortCase{"GetWithoutPort", nullptr, nullptr, "Button3", error(Messages::kReadDataFail1)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WindowTest, EditBoxesKeepLongTexts)
{
    const std::string text(300000, 'x');
    for (const char* name : {"Edit1", "Edit2"}) {
        typeInto(name, text);
        EXPECT_EQ(::GetWindowTextLengthA(control(name)), 300000) << name;
        EXPECT_EQ(form.text(name), text) << name;
    }
}

TEST_F(WindowTest, TypedBytesReachTheModuleUnconverted)
{
    rig::module(7);
    RecordingHook hook;
    typeInto("Edit1", "7");
    click("Button1");
    const std::string data = "caf\xE9 \xFC\xDF";
    typeInto("Edit2", data);
    click("Button2");
    EXPECT_EQ(hook.messages, (std::vector<Message>{information(Messages::kPortOpenOk), information(Messages::kDataSent)}));
    ASSERT_TRUE(rig::waitForLines(7, 1, 3000));
    EXPECT_EQ(rig::received(7), "$KE,UD,SET," + data + "\r\n");
}

// The whole round through the window against the simulated module, the Get
// Data result in the real message box, closed with its OK button.
TEST_F(WindowTest, OpenSetGetWithTheRealMessageBox)
{
    rig::module(7);
    {
        RecordingHook hook;
        typeInto("Edit1", "7");
        click("Button1");
        typeInto("Edit2", "hello");
        click("Button2");
        EXPECT_EQ(hook.messages,
                  (std::vector<Message>{information(Messages::kPortOpenOk), information(Messages::kDataSent)}));
    }
    ASSERT_TRUE(rig::waitForLines(7, 1, 3000));

    const BoxWatcher watcher;
    const auto start = Clock::now();
    click("Button3");
    const double took = secondsSince(start);
    const SeenBox& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, "Information");
    EXPECT_EQ(seen.text, "hello");
    EXPECT_EQ(seen.icon, ::LoadIconA(nullptr, IDI_INFORMATION));
    EXPECT_EQ(seen.buttons, (std::vector<std::pair<int, std::string>>{{IDOK, "OK"}, {MessageDialog::kDetailsButtonId, "&Details"}}))
        << "OK, and the exchange behind Details";
    EXPECT_EQ(seen.owner, form.handle());
    EXPECT_TRUE(seen.modalOverOwner);
    EXPECT_TRUE(seen.closedByOk);
    EXPECT_TRUE(::IsWindowEnabled(form.handle())) << "the window is usable again";
    EXPECT_GT(took, 0.07) << "Sleep(80), then the read up to the reply's CR LF";
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(rig::received(7), "$KE,UD,SET,hello\r\n$KE,UD,GET\r\n");
}

// An Open that fails keeps its text and gives the reason as a second
// paragraph of the same box; an information box gets nothing added.
TEST_F(WindowTest, OpenFailureShowsItsReasonAsASecondParagraph)
{
    const BoxWatcher watcher("open-failure-wine.bmp");
    typeInto("Edit1", "29");
    click("Button1");
    const SeenBox& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.text, std::string(Messages::kCantOpenPort) + "\n\n" +
                             reasonFor(serial::Status::failure(serial::ErrorKind::NoDevice, "x"), "\\\\.\\COM29"));
    EXPECT_NE(seen.text.find("COM29 does not exist"), std::string::npos) << seen.text;
    EXPECT_NE(seen.text.find("Device Manager"), std::string::npos) << seen.text;
    EXPECT_EQ(seen.icon, ::LoadIconA(nullptr, IDI_ERROR));
    EXPECT_EQ(seen.buttons, (std::vector<std::pair<int, std::string>>{{IDOK, "OK"}}));
    EXPECT_TRUE(seen.closedByOk);
    EXPECT_EQ(MessageDialog::boxText("Port Open Ok", ""), "Port Open Ok");
}

// What went over the line for each message, as the box's Details would show
// it: each line sent and received with its ms from the operation's start,
// as text and as hex; nothing when nothing went over the line (Open, and a
// refusal before any byte), and no Details button then.
TEST_F(WindowTest, DetailsHoldEachLineSentAndReceivedWithItsTime)
{
    rig::module(7);
    RecordingHook hook;
    DetailsHook details;
    typeInto("Edit1", "7");
    click("Button1");
    click("Button2"); // Data: empty
    typeInto("Edit2", "hello");
    click("Button2");
    click("Button3");
    ASSERT_EQ(hook.messages, (std::vector<Message>{information(Messages::kPortOpenOk), error(Messages::kNoDataToWrite),
                                                   information(Messages::kDataSent), information("hello")}));
    ASSERT_EQ(details.details.size(), hook.messages.size()) << "told with every message";
    EXPECT_EQ(details.details[0], L"") << "Open sends nothing";
    EXPECT_EQ(details.details[1], L"") << "refused before any byte";

    struct Row {
        std::size_t message;
        const char* withoutTimes;
    };
    const Row rows[] = {
        {2, "Sent (>) and received (<), in ms from the start:\n"
            "+T ms > $KE,UD,SET,hello\\r\\n\n"
            "\nThe same in hex:\n"
            "+T ms > 24 4B 45 2C 55 44 2C 53 45 54 2C 68 65 6C 6C 6F 0D 0A\n"},
        {3, "Sent (>) and received (<), in ms from the start:\n"
            "+T ms > $KE,UD,GET\\r\\n\n"
            "+T ms < #UD,hello\\r\\n\n"
            "\nThe same in hex:\n"
            "+T ms > 24 4B 45 2C 55 44 2C 47 45 54 0D 0A\n"
            "+T ms < 23 55 44 2C 68 65 6C 6C 6F 0D 0A\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const std::string text = ascii(details.details[row.message]);
        std::vector<long> times;
        EXPECT_EQ(withoutTimes(text, times), row.withoutTimes) << text;
        ASSERT_EQ(times.size() % 2, 0u) << text;
        const std::size_t half = times.size() / 2;
        for (std::size_t i = 0; i < half; ++i) {
            EXPECT_EQ(times[i], times[half + i]) << "the hex lines have the text lines' times";
            EXPECT_GE(times[i], 0);
            EXPECT_LT(times[i], 2500);
            if (i > 0) {
                EXPECT_GE(times[i], times[i - 1]) << "in the order they happened";
            }
        }
        if (row.message == 3) {
            ASSERT_EQ(half, 2u);
            EXPECT_GE(times[1] - times[0], 80) << "Get Data waits 80 ms after its line, then reads";
        }
    }
    EXPECT_EQ(rig::received(7), "$KE,UD,SET,hello\r\n$KE,UD,GET\r\n");
}

// What the real box with details showed, step by step.
struct SeenDetails {
    bool seen = false;
    std::string title;
    std::string text;
    HICON icon = nullptr;
    std::vector<std::pair<int, std::string>> buttons;
    bool hiddenAtFirst = false;
    int collapsedHeight = 0;
    // After a click on Details:
    bool shown = false;
    std::string captionShown;
    std::wstring details;          // the edit control's text
    LONG detailsStyle = 0;
    bool fixedPitch = false;
    bool underTheButtons = false;  // below OK and Details, within the box
    bool tabOrder = false;         // Tab: OK, Details, the details
    bool allLinesFit = false;
    int expandedHeight = 0;
    // After Alt+D, and Alt+D again:
    bool hiddenByAltD = false;
    std::string captionHidden;
    int heightHidden = 0;
    bool shownAgainByAltD = false;
    bool keySent = false;          // Enter or Esc, in the details
    bool forcedClosed = false;     // the watcher had to end the box itself
};

// Drives the box with details from a timer of the thread that runs its
// modal loop, one step a tick, so the box's own messages run in between:
// Details clicked (and a screenshot), Alt+D, Alt+D again, then `closeKey`
// with the focus in the details. Ends the box itself if it is still up
// long after, so that no test hangs on it.
class DetailsWatcher {
public:
    explicit DetailsWatcher(WORD closeKey, const char* screenshotName = nullptr)
        : m_closeKey(closeKey), m_screenshotName(screenshotName)
    {
        s_active = this;
        m_timer = ::SetTimer(nullptr, 0, 20, &DetailsWatcher::onTimer);
    }
    ~DetailsWatcher()
    {
        if (m_timer != 0)
            ::KillTimer(nullptr, m_timer);
        s_active = nullptr;
    }
    DetailsWatcher(const DetailsWatcher&) = delete;
    DetailsWatcher& operator=(const DetailsWatcher&) = delete;

    const SeenDetails& seen() const { return m_seen; }

private:
    static BOOL CALLBACK findBox(HWND window, LPARAM found)
    {
        if (className(window) == "#32770" && ::IsWindowVisible(window)) {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
        }
        return TRUE;
    }
    static BOOL CALLBACK noteButton(HWND child, LPARAM seen)
    {
        if (className(child) == "Button")
            reinterpret_cast<SeenDetails*>(seen)->buttons.push_back({::GetDlgCtrlID(child), windowText(child)});
        return TRUE;
    }
    static int heightOf(HWND window)
    {
        RECT r{};
        ::GetWindowRect(window, &r);
        return r.bottom - r.top;
    }
    // Alt+D as the box's loop gets it from TranslateMessage.
    static void postAltD(HWND box)
    {
        HWND focus = ::GetFocus();
        ::PostMessageW(focus != nullptr ? focus : box, WM_SYSCHAR, 'd', 0x20200001);
    }

    static void CALLBACK onTimer(HWND, UINT, UINT_PTR, DWORD)
    {
        DetailsWatcher* self = s_active;
        if (self == nullptr)
            return;
        SeenDetails& seen = self->m_seen;
        HWND box = self->m_box;
        if (box == nullptr) {
            ::EnumThreadWindows(::GetCurrentThreadId(), &DetailsWatcher::findBox, reinterpret_cast<LPARAM>(&box));
            if (box == nullptr)
                return;
            self->m_box = box;
        }
        if (!::IsWindow(box) || !::IsWindowVisible(box))
            return; // closed
        HWND details = ::GetDlgItem(box, MessageDialog::kDetailsId);
        HWND button = ::GetDlgItem(box, MessageDialog::kDetailsButtonId);
        HWND ok = ::GetDlgItem(box, IDOK);
        ++self->m_step;
        switch (self->m_step) {
        case 1: {
            seen.seen = true;
            seen.title = windowText(box);
            char text[8192] = {};
            ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
            seen.text = text;
            seen.icon = reinterpret_cast<HICON>(::SendDlgItemMessageA(box, 20, STM_GETICON, 0, 0));
            ::EnumChildWindows(box, &DetailsWatcher::noteButton, reinterpret_cast<LPARAM>(&seen));
            seen.hiddenAtFirst = details != nullptr && !::IsWindowVisible(details);
            seen.collapsedHeight = heightOf(box);
            if (button == nullptr || details == nullptr)
                break;
            ::SendMessageW(button, BM_CLICK, 0, 0);
            seen.shown = ::IsWindowVisible(details) != FALSE;
            seen.captionShown = windowText(button);
            seen.expandedHeight = heightOf(box);
            const int length = ::GetWindowTextLengthW(details);
            std::wstring shown(static_cast<std::size_t>(length) + 1, L'\0');
            shown.resize(static_cast<std::size_t>(::GetWindowTextW(details, shown.data(), length + 1)));
            seen.details = shown;
            seen.detailsStyle = ::GetWindowLongA(details, GWL_STYLE);
            HDC dc = ::GetDC(details);
            const HGDIOBJ previous = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(details, WM_GETFONT, 0, 0)));
            TEXTMETRICA metrics{};
            ::GetTextMetricsA(dc, &metrics);
            ::SelectObject(dc, previous);
            ::ReleaseDC(details, dc);
            seen.fixedPitch = (metrics.tmPitchAndFamily & TMPF_FIXED_PITCH) == 0; // set means variable
            RECT area{};
            RECT okRect{};
            RECT client{};
            ::GetWindowRect(details, &area);
            ::GetWindowRect(ok, &okRect);
            ::GetClientRect(box, &client);
            ::MapWindowPoints(box, HWND_DESKTOP, reinterpret_cast<POINT*>(&client), 2);
            seen.underTheButtons = area.top >= okRect.bottom && area.left >= client.left && area.right <= client.right &&
                                   area.bottom <= client.bottom;
            seen.tabOrder = ::GetNextDlgTabItem(box, ok, FALSE) == button && ::GetNextDlgTabItem(box, button, FALSE) == details;
            RECT inside{};
            ::GetClientRect(details, &inside);
            const auto lines = static_cast<int>(::SendMessageA(details, EM_GETLINECOUNT, 0, 0));
            seen.allLinesFit = lines * metrics.tmHeight <= inside.bottom;
            if (self->m_screenshotName != nullptr)
                screenshot(box, self->m_screenshotName);
            postAltD(box);
            break;
        }
        case 2:
            seen.hiddenByAltD = !::IsWindowVisible(details);
            seen.captionHidden = windowText(button);
            seen.heightHidden = heightOf(box);
            postAltD(box);
            break;
        case 3:
            seen.shownAgainByAltD = ::IsWindowVisible(details) != FALSE;
            ::SendMessageW(box, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(details), TRUE);
            ::PostMessageW(details, WM_KEYDOWN, self->m_closeKey, 0x00010001);
            seen.keySent = true;
            break;
        default:
            if (self->m_step > 50) {
                seen.forcedClosed = true;
                ::EndDialog(box, IDOK); // never leave a test hanging on a box
            }
            break;
        }
        if (self->m_step == 1 && (button == nullptr || details == nullptr)) {
            seen.forcedClosed = true;
            ::EndDialog(box, IDOK);
        }
    }

    static inline DetailsWatcher* s_active = nullptr;
    WORD m_closeKey;
    const char* m_screenshotName;
    UINT_PTR m_timer = 0;
    HWND m_box = nullptr;
    int m_step = 0;
    SeenDetails m_seen;
};

struct CloseKey {
    const char* name;
    WORD key;
    const char* screenshot;
};

void PrintTo(const CloseKey& c, std::ostream* os) { *os << c.name; }

class DetailsBox : public WindowTest, public ::testing::WithParamInterface<CloseKey> {};

// Get Data against the simulated module, in the real box: its text, icon
// and OK as ever, and a Details button (Alt+D) that shows and hides the
// exchange under the buttons, in a monospace read-only edit control;
// Enter and Esc there close the box as OK does.
TEST_P(DetailsBox, ShowsAndHidesTheExchange)
{
    const CloseKey& c = GetParam();
    rig::module(7, "data=" + rig::hex("hello"));
    {
        RecordingHook hook;
        typeInto("Edit1", "7");
        click("Button1");
    }
    const DetailsWatcher watcher(c.key, c.screenshot);
    click("Button3");
    const SeenDetails& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, "Information");
    EXPECT_EQ(seen.text, "hello");
    EXPECT_EQ(seen.icon, ::LoadIconA(nullptr, IDI_INFORMATION));
    EXPECT_EQ(seen.buttons, (std::vector<std::pair<int, std::string>>{{IDOK, "OK"}, {MessageDialog::kDetailsButtonId, "&Details"}}));
    EXPECT_TRUE(seen.hiddenAtFirst) << "hidden until asked for";

    EXPECT_TRUE(seen.shown) << "a click on Details shows them";
    EXPECT_EQ(seen.captionShown, "Hide &Details");
    EXPECT_GT(seen.expandedHeight, seen.collapsedHeight) << "the box grows to hold them";
    EXPECT_TRUE(seen.underTheButtons);
    EXPECT_TRUE(seen.tabOrder);
    EXPECT_TRUE(seen.detailsStyle & ES_MULTILINE);
    EXPECT_TRUE(seen.detailsStyle & ES_READONLY);
    EXPECT_TRUE(seen.detailsStyle & WS_TABSTOP) << "reachable with Tab, to select and copy";
    EXPECT_TRUE(seen.fixedPitch) << "monospace, so the hex lines up";
    EXPECT_TRUE(seen.allLinesFit);
    EXPECT_EQ(seen.detailsStyle & WS_VSCROLL, 0) << "no scroll bar with nothing to scroll";
    // The request and the reply with their times, as text and as hex (CR LF: the edit breaks lines at nothing else).
    std::vector<long> times;
    EXPECT_EQ(withoutTimes(ascii(seen.details), times),
              "Sent (>) and received (<), in ms from the start:\r\n"
              "+T ms > $KE,UD,GET\\r\\n\r\n"
              "+T ms < #UD,hello\\r\\n\r\n"
              "\r\nThe same in hex:\r\n"
              "+T ms > 24 4B 45 2C 55 44 2C 47 45 54 0D 0A\r\n"
              "+T ms < 23 55 44 2C 68 65 6C 6C 6F 0D 0A\r\n")
        << ascii(seen.details);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_GE(times[1] - times[0], 80);

    EXPECT_TRUE(seen.hiddenByAltD) << "Alt+D hides them";
    EXPECT_EQ(seen.captionHidden, "&Details");
    EXPECT_EQ(seen.heightHidden, seen.collapsedHeight) << "and the box shrinks back";
    EXPECT_TRUE(seen.shownAgainByAltD) << "Alt+D shows them again";
    EXPECT_TRUE(seen.keySent);
    EXPECT_FALSE(seen.forcedClosed) << c.name << " in the details closes the box";
    EXPECT_TRUE(::IsWindowEnabled(form.handle())) << "the window is usable again";
}

INSTANTIATE_TEST_SUITE_P(, DetailsBox,
                         ::testing::Values(CloseKey{"Enter", VK_RETURN, "details-wine"}, CloseKey{"Esc", VK_ESCAPE, nullptr}),
                         [](const auto& p) { return std::string(p.param.name); });

int ticks = 0;
void CALLBACK countTick(HWND, UINT, UINT_PTR, DWORD) { ++ticks; }

// Get Data waits on the port (here for a module that answers after 300 ms);
// the window must go on drawing and handling its messages meanwhile, and
// take no second operation.
TEST_F(WindowTest, GetDataRunsOffTheWindowsThreadAndAlone)
{
    rig::module(9, "data=" + rig::hex("slow one") + " delayms=300");
    RecordingHook hook;
    typeInto("Edit1", "9");
    click("Button1");
    ASSERT_EQ(hook.messages, (std::vector<Message>{information(Messages::kPortOpenOk)}));
    hook.messages.clear();

    ticks = 0;
    const UINT_PTR ticker = ::SetTimer(nullptr, 0, 10, &countTick);
    ASSERT_NE(ticker, 0u);
    struct AtMessage {
        int ticks;
        bool buttonsEnabled;
    };
    std::vector<AtMessage> atMessage;
    MessageDialog::setHook([&](MessageKind kind, const std::string& text) {
        bool enabled = false;
        for (const char* name : {"Button1", "Button2", "Button3"})
            enabled = enabled || ::IsWindowEnabled(form.control(name));
        atMessage.push_back({ticks, enabled});
        hook.messages.push_back({kind, text});
    });
    typeInto("Edit2", "typed meanwhile");
    ::SetFocus(control("Button3"));
    ASSERT_EQ(::GetFocus(), control("Button3"));

    ::SendMessageA(control("Button3"), BM_CLICK, 0, 0);
    // The click has returned; the operation goes on without the window.
    EXPECT_TRUE(form.operationRunning());
    for (const char* name : {"Button1", "Button2", "Button3"})
        EXPECT_FALSE(::IsWindowEnabled(control(name))) << name;
    EXPECT_EQ(form.text("Edit1"), "9");
    EXPECT_EQ(form.text("Edit2"), "typed meanwhile");
    // The wait cursor over the window and its greyed buttons.
    for (HWND under : {form.handle(), control("Button3")}) {
        EXPECT_TRUE(::SendMessageA(form.handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(under),
                                   MAKELPARAM(under == form.handle() ? HTCLIENT : static_cast<WORD>(HTERROR), WM_MOUSEMOVE)));
        EXPECT_EQ(::GetCursor(), ::LoadCursor(nullptr, IDC_WAIT));
    }
    // Whatever needs drawing is drawn while the operation runs.
    ::InvalidateRect(form.handle(), nullptr, TRUE);
    pump(form, 100);
    EXPECT_TRUE(form.operationRunning());
    EXPECT_FALSE(::GetUpdateRect(form.handle(), nullptr, FALSE)) << "the window was painted";
    screenshot(form.handle(), "window-wine-getdata-running");

    // Clicks that come meanwhile, by message or through the handlers themselves, start nothing.
    ::SendMessageA(control("Button3"), BM_CLICK, 0, 0);
    ::SendMessageA(control("Button2"), BM_CLICK, 0, 0);
    form.Button3Click();
    form.Button2Click();
    form.Button1Click();

    ASSERT_TRUE(waitUntilIdle(form));
    ::KillTimer(nullptr, ticker);
    ASSERT_EQ(hook.messages, (std::vector<Message>{information("slow one")}));
    ASSERT_EQ(atMessage.size(), 1u);
    EXPECT_GT(atMessage[0].ticks, 20) << "the timer ran while the port was waited on";
    EXPECT_FALSE(atMessage[0].buttonsEnabled) << "the buttons come back after the message";
    for (const char* name : {"Button1", "Button2", "Button3"})
        EXPECT_TRUE(::IsWindowEnabled(control(name))) << name;
    EXPECT_EQ(::GetFocus(), control("Button3")) << "the focus is back where it was";
    ::SendMessageA(form.handle(), WM_SETCURSOR, reinterpret_cast<WPARAM>(form.handle()), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(::GetCursor(), ::LoadCursor(nullptr, IDC_ARROW)) << "the class's arrow again";
    EXPECT_EQ(rig::lines(9), 1u);
    EXPECT_EQ(rig::received(9), "$KE,UD,GET\r\n");
}

// Closing the window while Get Data waits on the port: the window goes at
// once, and the window's end waits for the operation.
TEST(Closing, DuringGetDataWaitsForItAndShowsNothing)
{
    // The reply comes late, so that Get Data is still waiting when the window closes.
    rig::module(10, "delayms=900");
    serial::ComPort port;
    RecordingHook hook;
    auto form = std::make_unique<TForm1>(port);
    ASSERT_TRUE(form->create(::GetModuleHandleA(nullptr)));
    ::ShowWindow(form->handle(), SW_SHOWNORMAL);
    ::SetWindowTextA(form->control("Edit1"), "10");
    ::SendMessageA(form->control("Button1"), BM_CLICK, 0, 0);
    ASSERT_TRUE(waitUntilIdle(*form));
    ASSERT_EQ(hook.messages, (std::vector<Message>{information(Messages::kPortOpenOk)}));

    ::SendMessageA(form->control("Button3"), BM_CLICK, 0, 0);
    ASSERT_TRUE(form->operationRunning());
    pump(*form, 100);
    ::SendMessageA(form->handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(form->handle(), nullptr) << "the window is gone at once";
    EXPECT_TRUE(form->operationRunning());

    const auto start = Clock::now();
    form.reset();
    const double took = secondsSince(start);
    EXPECT_GT(took, 0.5) << "the window's end waited for the rest of the operation";
    EXPECT_LT(took, 2.5);
    pumpAll();
    EXPECT_EQ(hook.messages.size(), 1u) << "nothing shown after the window went";
    EXPECT_EQ(rig::lines(10), 1u);
    EXPECT_TRUE(port.isOpen());
    port.close();
    EXPECT_EQ(rig::holders(10), 0) << "the port is released";
}

struct BoxCase {
    MessageKind kind;
    const char* title;
    LPCSTR icon;
    UINT style;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.title; }

class RealBox : public WindowTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(RealBox, ShowsTheTextAsBytesWithOneOkButton)
{
    const BoxCase& c = GetParam();
    EXPECT_EQ(MessageDialog::styleFor(c.kind), c.style);
    const BoxWatcher watcher;
    const std::string text = "<b>x</b> & caf\xE9";
    MessageDialog::show(form.handle(), c.kind, text);
    const SeenBox& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, c.title);
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.icon, ::LoadIconA(nullptr, c.icon));
    EXPECT_EQ(seen.buttons, (std::vector<std::pair<int, std::string>>{{IDOK, "OK"}}));
    EXPECT_TRUE(seen.modalOverOwner);
    EXPECT_TRUE(seen.closedByOk);
}

INSTANTIATE_TEST_SUITE_P(, RealBox,
                         ::testing::Values(BoxCase{MessageKind::Error, "Error", IDI_ERROR, MB_ICONERROR | MB_OK},
                                           BoxCase{MessageKind::Information, "Information", IDI_INFORMATION,
                                                   MB_ICONINFORMATION | MB_OK}),
                         [](const auto& p) { return std::string(p.param.title); });

// A long value without spaces: MessageBoxA would cut it, so it goes into a
// box of the same title, icon and button, every character in its edit control.
TEST_F(WindowTest, LongValueWithoutSpacesIsShownWhole)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string value;
    for (int i = 0; i < 2000; ++i)
        value += alphabet[static_cast<std::size_t>(i) % alphabet.size()];
    EXPECT_FALSE(MessageDialog::fitsMessageBox(value));
    const BoxWatcher watcher("getdata-long-wine");
    MessageDialog::show(form.handle(), MessageKind::Information, value);
    const SeenBox& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, "Information");
    EXPECT_EQ(seen.icon, ::LoadIconA(nullptr, IDI_INFORMATION));
    EXPECT_EQ(seen.buttons, (std::vector<std::pair<int, std::string>>{{IDOK, "OK"}}));
    EXPECT_EQ(seen.owner, form.handle());
    EXPECT_TRUE(seen.modalOverOwner);
    EXPECT_EQ(seen.text, value);
    ASSERT_TRUE(seen.inEdit);
    EXPECT_TRUE(seen.editStyle & ES_MULTILINE);
    EXPECT_TRUE(seen.editStyle & ES_READONLY);
    EXPECT_FALSE(seen.editStyle & ES_AUTOHSCROLL) << "wrapped, never scrolled sideways";
    EXPECT_GT(seen.editLines, 5);
    EXPECT_EQ(seen.charactersInLines, value.size()) << "every character on one of the wrapped lines";
    EXPECT_TRUE(seen.scrollsToTheEnd);
    EXPECT_EQ(seen.copied, value);
    EXPECT_GE(seen.frame.left, seen.work.left);
    EXPECT_GE(seen.frame.top, seen.work.top);
    EXPECT_LE(seen.frame.right, seen.work.right);
    EXPECT_LE(seen.frame.bottom, seen.work.bottom);
    EXPECT_TRUE(seen.closedByOk);
}


// --- keys and clicks as the person gives them (SendInput) -------------------

void sendKeys(std::initializer_list<std::pair<WORD, bool>> keys) // virtual key, down
{
    std::vector<INPUT> inputs;
    for (const auto& [key, down] : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    ASSERT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

void typeKey(WORD key) { sendKeys({{key, true}, {key, false}}); }

void clickAt(HWND window)
{
    RECT r{};
    ASSERT_TRUE(::GetWindowRect(window, &r));
    ASSERT_TRUE(::SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    INPUT inputs[2]{};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(::SendInput(2, inputs, sizeof(INPUT)), 2u);
}

// A COM number of the list tests' own. The click test lists it with no line
// behind it: a rig line opened and closed there made the command-line
// program's first Set Data in the next test program go unseen by its module
// (not understood yet; see the report).
constexpr int kListedCom = 12;

// Windows lists its COM ports under HARDWARE\DEVICEMAP\SERIALCOMM; Wine only
// those its mount manager makes, which the tests turn off. This lists COMn
// there for as long as it lives.
class ListedCom {
public:
    explicit ListedCom(int com) : m_value("\\Device\\Serial" + std::to_string(com))
    {
        HKEY key = nullptr;
        if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        const std::string name = "COM" + std::to_string(com);
        m_listed = ::RegSetValueExA(key, m_value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                    static_cast<DWORD>(name.size() + 1)) == ERROR_SUCCESS;
        ::RegCloseKey(key);
    }
    ~ListedCom()
    {
        HKEY key = nullptr;
        if (m_listed && ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            ::RegDeleteValueA(key, m_value.c_str());
            ::RegCloseKey(key);
        }
    }
    ListedCom(const ListedCom&) = delete;
    ListedCom& operator=(const ListedCom&) = delete;
    bool listed() const { return m_listed; }

private:
    std::string m_value;
    bool m_listed = false;
};

// The first key after start replaces the starting "0": the box that has the
// focus at start has its whole text selected.
TEST_F(WindowTest, FirstKeyAfterStartReplacesTheZero)
{
    ASSERT_EQ(::GetFocus(), control("Edit1"));
    typeKey('3');
    pump(form, 100);
    EXPECT_EQ(form.text("Edit1"), "3");
}

// Tab and Shift+Tab select the whole text of the box they reach; a click
// places the caret.
TEST_F(WindowTest, KeyboardFocusSelectsTheWholeTextAndAClickPlacesTheCaret)
{
    typeInto("Edit2", "stored");
    ::SetFocus(control("Button1"));
    typeKey(VK_TAB);
    pump(form, 100);
    ASSERT_EQ(::GetFocus(), control("Edit2"));
    typeKey('X');
    pump(form, 100);
    EXPECT_EQ(form.text("Edit2"), "x");

    typeInto("Edit1", "12");
    ::SetFocus(control("Button1"));
    sendKeys({{VK_SHIFT, true}, {VK_TAB, true}, {VK_TAB, false}, {VK_SHIFT, false}});
    pump(form, 100);
    ASSERT_EQ(::GetFocus(), control("Edit1"));
    typeKey('4');
    pump(form, 100);
    EXPECT_EQ(form.text("Edit1"), "4");

    typeInto("Edit2", "ab");
    ::SetFocus(control("Button1"));
    RECT box{};
    ::GetWindowRect(control("Edit2"), &box);
    ::SetCursorPos(box.right - 4, (box.top + box.bottom) / 2);
    INPUT click[2]{};
    click[0].type = click[1].type = INPUT_MOUSE;
    click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(::SendInput(2, click, sizeof(INPUT)), 2u);
    pump(form, 100);
    ASSERT_EQ(::GetFocus(), control("Edit2"));
    typeKey('C');
    pump(form, 100);
    EXPECT_EQ(form.text("Edit2"), "abc");
}

// The ports Open can take, as "COM3 — description", under the box; Down
// opens the whole list.
TEST_F(WindowTest, DownShowsThePortList)
{
    // The rig's simulated module behind it, for the picture; nothing opens it here.
    rig::module(kListedCom);
    const ListedCom listed(kListedCom);
    ASSERT_TRUE(listed.listed());
    std::size_t expected = 0;
    for (const serial::PortInfo& info : serial::listPorts())
        expected += info.console ? 0 : 1;
    ASSERT_GT(expected, 0u) << "the rig's port is listed";
    EXPECT_EQ(form.portList().fills(), 0) << "start-up reads no port";
    EXPECT_EQ(form.portList().popup(), nullptr) << "nor makes the list";
    ASSERT_EQ(::GetFocus(), control("Edit1"));
    typeKey(VK_DOWN);
    pump(form, 100);
    ASSERT_TRUE(form.portList().visible());
    const std::vector<std::wstring> entries = form.portList().shownEntries();
    EXPECT_EQ(entries.size(), expected);
    for (const std::wstring& entry : entries)
        EXPECT_EQ(entry.rfind(L"COM", 0), 0u);
    EXPECT_EQ(::GetFocus(), control("Edit1")) << "the box keeps the focus";
    {
        // Window and list together, as the screen shows them.
        RECT window{};
        RECT list{};
        ::GetWindowRect(form.handle(), &window);
        ::GetWindowRect(form.portList().popup(), &list);
        ::RedrawWindow(form.handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
        ::RedrawWindow(form.portList().popup(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_FRAME);
        pump(form, 50);
        RECT both{};
        ::UnionRect(&both, &window, &list);
        ::InflateRect(&both, 4, 4);
        screenshotArea(both, "port-list-wine");
        for (const std::wstring& entry : entries)
            std::printf("entry: %ls\n", entry.c_str());
    }
    typeKey(VK_ESCAPE);
    pump(form, 50);
    EXPECT_FALSE(form.portList().visible());
    rig::unlink(kListedCom);
}

// One click on a button while the list is shown runs the button and closes
// the list.
TEST_F(WindowTest, OneClickOnOpenWhileTheListIsShown)
{
    const ListedCom listed(kListedCom);
    ASSERT_TRUE(listed.listed());
    std::string number;
    for (const serial::PortInfo& info : serial::listPorts())
        if (!info.console && number.empty())
            number = info.typeText;
    ASSERT_FALSE(number.empty()) << "the rig's port is listed";
    RecordingHook hook;
    ASSERT_EQ(::GetFocus(), control("Edit1"));
    for (const char digit : number)
        typeKey(static_cast<WORD>(digit));
    pump(form, 100);
    ASSERT_EQ(form.text("Edit1"), number);
    ASSERT_TRUE(form.portList().visible()) << "typing shows the matching ports";
    clickAt(control("Button1"));
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (hook.messages.empty() && Clock::now() < until)
        pump(form, 10);
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_EQ(hook.messages.size(), 1u) << "one click, one Open";
    // Listed, with no line behind it: Open runs and refuses it.
    EXPECT_EQ(hook.messages.front().text, Messages::kCantOpenPort);
    EXPECT_FALSE(form.portList().visible());
}

// The layout's client area, whatever the frame takes: a taller caption, a
// wider border, the padded border of Windows Vista and later.
TEST(FrameMetrics, ClientAreaHoldsWithAnyFrame)
{
    NONCLIENTMETRICSA saved{};
    saved.cbSize = sizeof saved;
    ASSERT_TRUE(::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof saved, &saved, 0));
    struct Row {
        int caption, border, padded;
    };
    const Row rows[] = {{saved.iCaptionHeight, saved.iBorderWidth, saved.iPaddedBorderWidth},
                        {30, saved.iBorderWidth, 4}, {23, 5, 0}, {22, 1, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "caption " << row.caption << ", border " << row.border << ", padded " << row.padded);
        NONCLIENTMETRICSA changed = saved;
        changed.iCaptionHeight = row.caption;
        changed.iBorderWidth = row.border;
        changed.iPaddedBorderWidth = row.padded;
        ASSERT_TRUE(::SystemParametersInfoA(SPI_SETNONCLIENTMETRICS, sizeof changed, &changed, 0));
        EXPECT_EQ(::GetSystemMetrics(SM_CYCAPTION), row.caption + 1) << "the system took the caption height";
        serial::ComPort port;
        TForm1 form(port);
        ASSERT_TRUE(form.create(::GetModuleHandleA(nullptr), 96));
        RECT outer{};
        RECT client{};
        ASSERT_TRUE(::GetWindowRect(form.handle(), &outer));
        ASSERT_TRUE(::GetClientRect(form.handle(), &client));
        std::printf("caption %d, border %d, padded %d: outer %ldx%ld, client %ldx%ld\n", row.caption, row.border,
                    row.padded, outer.right - outer.left, outer.bottom - outer.top, client.right, client.bottom);
        EXPECT_EQ(client.right, layout::kForm1.clientWidth);
        EXPECT_EQ(client.bottom, layout::kForm1.clientHeight);
        RECT button{};
        ::GetWindowRect(form.control("Button3"), &button);
        ::MapWindowPoints(HWND_DESKTOP, form.handle(), reinterpret_cast<POINT*>(&button), 2);
        EXPECT_LE(button.bottom, client.bottom) << "Get Data keeps its bottom edge";
    }
    ASSERT_TRUE(::SystemParametersInfoA(SPI_SETNONCLIENTMETRICS, sizeof saved, &saved, 0));
}

// A value a little too long for one line gets a box as tall as its text; the
// cap (half the work area) is for the longest. Message and reason are apart
// on lines of their own (CR LF: the edit control breaks at nothing else).
TEST_F(WindowTest, LongValueBoxIsAsTallAsItsText)
{
    const std::string value(300, 'v');
    const std::string longest(5000, 'w');
    RECT shortFrame{};
    RECT longFrame{};
    {
        const BoxWatcher watcher("long-value-wine");
        MessageDialog::show(form.handle(), MessageKind::Information, value);
        ASSERT_TRUE(watcher.seen().seen);
        ASSERT_TRUE(watcher.seen().inEdit);
        EXPECT_TRUE(watcher.seen().allLinesFit) << watcher.seen().editLines << " lines in " << watcher.seen().editHeight << " pixels";
        EXPECT_EQ(watcher.seen().charactersInLines, value.size());
        EXPECT_EQ(watcher.seen().editStyle & WS_VSCROLL, 0) << "no scroll bar with nothing to scroll";
        shortFrame = watcher.seen().frame;
    }
    {
        const BoxWatcher watcher;
        MessageDialog::show(form.handle(), MessageKind::Information, longest);
        ASSERT_TRUE(watcher.seen().seen);
        longFrame = watcher.seen().frame;
        const RECT work = watcher.seen().work;
        EXPECT_LE(watcher.seen().editHeight, (work.bottom - work.top) / 2) << "the cap";
        EXPECT_NE(watcher.seen().editStyle & WS_VSCROLL, 0) << "a scroll bar where there is more to see";
    }
    std::printf("box for 300 characters: %ld pixels high; for 5000: %ld\n", shortFrame.bottom - shortFrame.top,
                longFrame.bottom - longFrame.top);
    EXPECT_LT(shortFrame.bottom - shortFrame.top, (longFrame.bottom - longFrame.top) / 2);
    {
        const BoxWatcher watcher;
        MessageDialog::show(form.handle(), MessageKind::Error, std::string(Messages::kDataTooLong), std::string(60, 'r'));
        ASSERT_TRUE(watcher.seen().seen);
        ASSERT_TRUE(watcher.seen().inEdit);
        EXPECT_EQ(watcher.seen().text, std::string(Messages::kDataTooLong) + "\r\n\r\n" + std::string(60, 'r'));
        EXPECT_GE(watcher.seen().editLines, 3) << "text, empty line, reason";
    }
}

// Set Data's refusal of a text too long, with its numbers.
TEST_F(WindowTest, TooLongSaysTheLimitAndTheBytes)
{
    const BoxWatcher watcher("too-long-wine");
    typeInto("Edit2", std::string(900, '\xE9'));
    click("Button2");
    const SeenBox& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.text.rfind(Messages::kDataTooLong, 0), 0u) << seen.text;
    EXPECT_NE(seen.text.find("holds 900 bytes, and at most 899 fit"), std::string::npos) << seen.text;
}

// Which texts MessageBoxA shows whole; the others go into the text box.
TEST(MessageBoxFit, ByRunsWithoutSpacesAndLength)
{
    struct Row {
        std::string text;
        bool fits;
    };
    const Row rows[] = {
        {"Module is empty. No data at present.", true},
        {"", true},
        {std::string(40, 'x'), true},
        {std::string(41, 'x'), false},
        {std::string(40, 'x') + " " + std::string(40, 'x'), true},
        {std::string(400, ' '), true},
        {std::string(401, ' '), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MessageDialog::fitsMessageBox(row.text), row.fits) << row.text.size() << " bytes";
}

// A window whose next operation throws.
class ThrowingForm : public TForm1 {
public:
    using TForm1::TForm1;
    std::function<void()> throwNext;

protected:
    Message runOperation(const Operation& operation) override
    {
        if (auto toThrow = std::exchange(throwNext, {}))
            toThrow();
        return TForm1::runOperation(operation);
    }
};

TEST(Exceptions, BecomeAnErrorAndTheWindowCarriesOn)
{
    struct Row {
        const char* name;
        std::function<void()> toThrow;
        const char* text;
    };
    const Row rows[] = {
        {"runtime_error", [] { throw std::runtime_error("module on fire"); }, "module on fire"},
        {"not an exception", [] { throw 42; }, Messages::kUnexpectedError},
    };
    serial::ComPort port;
    ThrowingForm form(port);
    ASSERT_TRUE(form.create(::GetModuleHandleA(nullptr)));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingHook hook;
        form.throwNext = row.toThrow;
        ::SendMessageA(form.control("Button3"), BM_CLICK, 0, 0);
        EXPECT_TRUE(waitUntilIdle(form));
        ::SendMessageA(form.control("Button2"), BM_CLICK, 0, 0);
        EXPECT_TRUE(waitUntilIdle(form));
        EXPECT_EQ(hook.messages, (std::vector<Message>{error(row.text), error(Messages::kNoDataToWrite)}));
    }
}

// Keep or refuse, never alter: "Łódź" typed into Data: (through the
// window's Unicode loop, as a keyboard gives it) is refused, naming the
// character and its place; nothing reaches the module. Before, the ANSI loop
// stored "Lodz".
TEST_F(WindowTest, DataWithNoAnsiByteIsRefusedNamingTheCharacter)
{
    ASSERT_EQ(::GetACP(), 1252u) << "the rig's Wine runs with Windows-1252 as its ANSI code page";
    rig::module(7);
    {
        RecordingHook hook;
        typeInto("Edit1", "7");
        click("Button1");
        ASSERT_TRUE(port.isOpen());
    }
    HWND edit2 = control("Edit2");
    ::SetWindowTextW(edit2, L"");
    ::SetFocus(edit2);
    for (const wchar_t c : std::wstring(L"\u0141\u00F3d\u017A"))
        ::PostMessageW(edit2, WM_CHAR, c, 1);
    pump(form, 50);
    wchar_t typed[16] = {};
    ::GetWindowTextW(edit2, typed, 16);
    EXPECT_EQ(std::wstring(typed), L"\u0141\u00F3d\u017A") << "the box holds what was typed: " << printable(typed);
    EXPECT_EQ(form.typed("Edit2").missing, (core::NoByte{"\xC5\x81", 0x141, 1, 1252}));

    {
        ShownHook shown;
        click("Button2");
        ASSERT_EQ(shown.shown.size(), 1u);
        EXPECT_EQ(shown.shown[0].first, MessageKind::Error);
        const std::wstring& text = shown.shown[0].second;
        EXPECT_EQ(text.rfind(wide(Messages::kCharacterNotSent), 0), 0u) << printable(text);
        EXPECT_NE(text.find(L"\"\u0141\" at 1 has no byte in code page 1252"), std::wstring::npos) << printable(text);
    }
    {
        // The real box, drawn with the wide APIs, for the picture.
        const BoxWatcher watcher("refused-wine");
        click("Button2");
        EXPECT_TRUE(watcher.seen().seen);
    }
    pump(form, 200);
    EXPECT_EQ(rig::received(7), "") << "nothing was sent";

    // A character further on is counted as a person counts: the fifth.
    ::SetWindowTextW(edit2, L"Gr\u00FC\u00DF\u03A9");
    EXPECT_EQ(form.typed("Edit2").missing, (core::NoByte{"\xCE\xA9", 0x3A9, 5, 1252}));
    // What the code page has is kept as its bytes, as before.
    ::SetWindowTextW(edit2, L"Gr\u00FC\u00DFe \u20AC5");
    EXPECT_EQ(form.typed("Edit2").bytes, "Gr\xFC\xDF" "e \x80" "5");
    EXPECT_FALSE(form.typed("Edit2").missing);
}

// The same refusal for the COM port box: nothing is opened.
TEST_F(WindowTest, PortWithNoAnsiByteIsRefusedBeforeAnyOpen)
{
    ShownHook shown;
    ::SetWindowTextW(control("Edit1"), L"COM\u0141");
    click("Button1");
    ASSERT_EQ(shown.shown.size(), 1u);
    EXPECT_NE(shown.shown[0].second.find(L"\"\u0141\" at 4 has no byte"), std::wstring::npos) << printable(shown.shown[0].second);
    EXPECT_EQ(port.state(), serial::ComPort::State::None) << "Open was never tried";
}

class Renderings : public WindowTest, public ::testing::WithParamInterface<renderings::Row> {};

// One module, one rendering: the window shows what `get` and `--json get`
// show (tests/windows/cli_win_test.cpp) and what the Linux program shows.
TEST_P(Renderings, GetDataShowsTheOneRule)
{
    const renderings::Row& row = GetParam();
    rig::module(7, "data=" + rig::hex(row.bytes));
    {
        RecordingHook hook;
        typeInto("Edit1", "7");
        click("Button1");
    }
    ShownHook shown;
    click("Button3");
    ASSERT_EQ(shown.shown.size(), 1u);
    EXPECT_EQ(shown.shown[0].first, MessageKind::Information);
    EXPECT_EQ(shown.shown[0].second, wide(row.shown)) << printable(shown.shown[0].second);
    if (std::string(row.label) == "utf8_from_the_linux_program") {
        // The real box, for the picture.
        messageHook<std::wstring>() = {};
        const BoxWatcher watcher("getdata-utf8-wine");
        click("Button3");
        EXPECT_TRUE(watcher.seen().seen);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Renderings, ::testing::ValuesIn(renderings::kRows),
                         [](const auto& row) { return std::string(row.param.label); });

// Enter in COM port: runs Open, in Data: Set Data; no button is the default.
TEST_F(WindowTest, EnterRunsTheButtonBesideTheBox)
{
    rig::module(7);
    RecordingHook hook;
    ASSERT_EQ(::GetFocus(), control("Edit1"));
    typeKey('7');
    typeKey(VK_RETURN);
    pump(form, 100);
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_EQ(hook.messages.size(), 1u) << "Enter in COM port: opens";
    EXPECT_EQ(hook.messages[0].text, Messages::kPortOpenOk);
    EXPECT_TRUE(port.isOpen());
    screenshot(form.handle(), "enter-wine");

    ::SetFocus(control("Edit2"));
    typeKey('H');
    typeKey('I');
    typeKey(VK_RETURN);
    pump(form, 100);
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_EQ(hook.messages.size(), 2u) << "Enter in Data: sets";
    EXPECT_EQ(hook.messages[1].text, Messages::kDataSent);
    ASSERT_TRUE(rig::waitForLines(7, 1, 3000));
    EXPECT_EQ(rig::received(7), "$KE,UD,SET,hi\r\n");
    for (const char* name : {"Button1", "Button2", "Button3"})
        EXPECT_EQ(::GetWindowLongW(control(name), GWL_STYLE) & BS_DEFPUSHBUTTON, 0) << name << " is drawn as no default";
}

// Enter on a chosen list entry puts it in the box; a second Enter opens it.
// Listed with no line behind it (as in OneClickOnOpenWhileTheListIsShown):
// the Open runs and is refused.
TEST_F(WindowTest, EnterChoosesFromTheListThenOpens)
{
    const ListedCom listed(kListedCom);
    ASSERT_TRUE(listed.listed());
    std::string first;
    for (const serial::PortInfo& info : serial::listPorts())
        if (!info.console && first.empty())
            first = info.typeText;
    ASSERT_FALSE(first.empty()) << "the listed port";
    RecordingHook hook;
    ::SetWindowTextW(control("Edit1"), L"");
    ::SetFocus(control("Edit1"));
    typeKey(VK_DOWN);
    pump(form, 100);
    ASSERT_TRUE(form.portList().visible());
    typeKey(VK_DOWN); // selects the first entry
    pump(form, 50);
    typeKey(VK_RETURN);
    pump(form, 100);
    EXPECT_FALSE(form.portList().visible());
    EXPECT_EQ(form.text("Edit1"), first);
    EXPECT_TRUE(hook.messages.empty()) << "the first Enter only chooses";
    typeKey(VK_RETURN);
    pump(form, 100);
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_EQ(hook.messages.size(), 1u) << "the second Enter opens";
    EXPECT_EQ(hook.messages[0].text, Messages::kCantOpenPort);
}

// \\.\COM7, as Windows and `ports` write it, opens port 7; "Port Open Ok"
// names the device under its text; the tooltip shows the whole text.
TEST_F(WindowTest, DeviceNameOpensAndIsShownUnderPortOpenOk)
{
    rig::module(7);
    ShownHook shown;
    typeInto("Edit1", "\\\\.\\COM7");
    EXPECT_EQ(form.portTipText(), L"\\\\.\\COM7") << "the box is too narrow for it; the tooltip is not";
    EXPECT_EQ(::SendMessageW(form.tooltip(), TTM_GETTOOLCOUNT, 0, 0), 1);
    click("Button1");
    ASSERT_EQ(shown.shown.size(), 1u);
    EXPECT_EQ(shown.shown[0].second, L"Port Open Ok\n\n\\\\.\\COM7");
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.devicePath(), "\\\\.\\COM7");
    EXPECT_EQ(form.portTipText(), L"\\\\.\\COM7\nOpen: \\\\.\\COM7");
    {
        messageHook<std::wstring>() = {};
        const BoxWatcher watcher("port-open-ok-wine");
        click("Button1");
        EXPECT_TRUE(watcher.seen().seen);
    }
    // Text that is no COM number is named as typed.
    messageHook<std::wstring>() = [&](MessageKind kind, const std::wstring& text) { shown.shown.push_back({kind, text}); };
    typeInto("Edit1", "USB");
    click("Button1");
    ASSERT_EQ(shown.shown.size(), 2u);
    EXPECT_NE(shown.shown[1].second.find(L"\"USB\" is not a COM port number"), std::wstring::npos) << printable(shown.shown[1].second);
    EXPECT_EQ(shown.shown[1].second.find(L"COMUSB"), std::wstring::npos);
}

// The version without a control more: the system menu's About entry, and F1.
TEST_F(WindowTest, AboutInTheSystemMenuAndF1ShowTheVersion)
{
    HMENU menu = ::GetSystemMenu(form.handle(), FALSE);
    ASSERT_NE(menu, nullptr);
    const int count = ::GetMenuItemCount(menu);
    ASSERT_GT(count, 0);
    wchar_t entry[64] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(count - 1), entry, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(entry).rfind(L"About Project1", 0), 0u) << printable(entry);
    const UINT command = ::GetMenuItemID(menu, count - 1);

    ShownHook shown;
    ::SendMessageW(form.handle(), WM_SYSCOMMAND, command, 0);
    ::SetFocus(control("Edit2"));
    typeKey(VK_F1);
    pump(form, 100);
    ASSERT_EQ(shown.shown.size(), 2u) << "the menu entry and F1";
    for (const auto& [kind, text] : shown.shown) {
        EXPECT_EQ(kind, MessageKind::Information);
        EXPECT_EQ(text.rfind(wide(std::string("Project1 ") + PROJECT1_VERSION), 0), 0u) << printable(text);
    }
    EXPECT_EQ(form.text("Edit2"), "") << "F1 typed nothing";
}

} // namespace

namespace {

// With no ports at all, Down shows a hint instead of nothing; Enter then
// goes on to the window (Open), as the hint is no port.
TEST(PortListHint, NoPortsAtAllSaySo)
{
    HWND owner = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 200, 50, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(owner, nullptr);
    HWND edit = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, owner, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(edit, nullptr);
    ::SetFocus(edit);
    {
        PortList list;
        list.attach(edit, [] { return std::vector<serial::PortInfo>{}; });
        MSG down{edit, WM_KEYDOWN, VK_DOWN, 0, 0, {}};
        EXPECT_TRUE(list.handleKey(down));
        EXPECT_TRUE(list.visible());
        EXPECT_TRUE(list.showsHint());
        EXPECT_TRUE(list.shownEntries().empty()) << "nothing to choose";
        wchar_t hint[256] = {};
        ::SendMessageW(list.popup(), LB_GETTEXT, 0, reinterpret_cast<LPARAM>(hint));
        EXPECT_EQ(std::wstring(hint).rfind(L"No serial ports found", 0), 0u);
        EXPECT_TRUE(list.handleKey(down)) << "Down again selects nothing";
        MSG enter{edit, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
        EXPECT_FALSE(list.handleKey(enter)) << "Enter is left to the window";
    }
    ::DestroyWindow(owner);
}

} // namespace

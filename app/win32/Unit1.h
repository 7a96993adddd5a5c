#pragma once

// The window of the Win32 program: the same form as the Qt one, built from
// the same layout table (app/shared/FormLayout.h) with CreateWindow controls.
//
// Each operation runs on a worker thread of its own, which posts a message
// back when it ends, so the window keeps drawing and moving while it waits on
// the port. Meanwhile the three buttons are disabled and the wait cursor
// shows; a click that still arrives starts nothing. Then the message is shown
// (for Set Data and Get Data with what went over the line behind its Details
// button), the buttons come back and the focus returns where it was. The destructor
// waits for a running operation (at most its time-outs), so the port is never
// used by a thread that outlives the window.

#include "app/shared/FormLayout.h"
#include "app/win32/PortList.h"
#include "core/Messages.h"
#include "core/WinText.h"
#include "serial/comport.h"

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

// The program's one port; the window works on whichever port it is given.
extern serial::ComPort PortHandle;

class TForm1 {
public:
    explicit TForm1(serial::ComPort& port);
    virtual ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Registers the window class (once), then creates the window, hidden,
    // with its controls and font, the layout scaled from 96 pixels per inch
    // to `dpi`, or to its monitor's DPI when 0 (and again whenever the
    // window moves to a monitor of another DPI). Not maximizable: the layout
    // is fixed. False when Windows refused any of it.
    bool create(HINSTANCE instance, int dpi = 0);
    // Posts WM_QUIT when the window goes away; the program's main sets it.
    void setQuitOnDestroy(bool quit) { m_quitOnDestroy = quit; }

    HWND handle() const { return m_form; }
    // The window of the layout row `name`, or nullptr.
    HWND control(std::string_view name) const;
    HFONT font() const { return m_font; }
    int dpi() const { return m_dpi; }
    // The control ID of the layout row `name`, or 0.
    static int controlId(std::string_view name);

    // What the message loop (GetMessageW, DispatchMessageW: a Unicode loop)
    // does with each message before dispatching it: F1 shows the version;
    // the port list's keys in Edit1, then Tab, Shift+Tab, Enter and Space as
    // in a dialog. Enter in COM port: runs Open, in Data: Set Data, on a
    // button that button. True when used up.
    bool handleDialogKey(MSG& message);

    // Edit1 or Edit2 as typed, in the ANSI code page without best fit: the
    // bytes, or the first character that has none there (then nothing is sent).
    core::win::AnsiText typed(std::string_view name) const;
    // typed(name)'s bytes.
    std::string text(std::string_view name) const;
    // What the COM port box's tooltip shows: the box's whole text, and
    // "Open: <device>" under it while it is the text the latest Open took.
    std::wstring portTipText() const;
    HWND tooltip() const { return m_tooltip; }
    // The version, in an information box (the system menu's About entry, F1).
    void showAbout();

    void Button1Click();
    void Button2Click();
    void Button3Click();

    // True from a click until its message has been shown and the buttons are back.
    bool operationRunning() const { return m_running; }
    // The list of ports under Edit1.
    const PortList& portList() const { return m_portList; }

protected:
    using Operation = std::function<Message()>;
    // Runs one operation to its end, on the worker thread; tests override it
    // to make one throw or to watch it. A subclass that overrides it must not
    // be destroyed while an operation runs: the destructor that waits for the
    // worker is TForm1's, which runs after the subclass's part is gone.
    virtual Message runOperation(const Operation& operation);

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
    bool createControls(HINSTANCE instance);
    // Font, window size and every control's place for `dpi`. Without a
    // suggested rectangle the window is sized so that its client area is the
    // layout's, whatever the frame takes.
    bool applyDpi(int dpi, const RECT* suggested);
    void perform(Operation operation);
    void finishOperation();
    void enterPressed();
    void addPortTooltip(HINSTANCE instance);
    std::wstring wideText(std::string_view name) const;
    void setButtonsEnabled(bool enabled);

    serial::ComPort& m_port;
    HWND m_form = nullptr;
    HFONT m_font = nullptr;
    int m_dpi = 96;
    HWND m_lastFocus = nullptr;
    bool m_quitOnDestroy = false;
    bool m_running = false; // from the click until the buttons are back
    bool m_waiting = false; // while the worker runs: the wait cursor
    std::thread m_worker;
    Message m_result;       // written by the worker, read after join()
    std::string m_details;  // the exchange behind m_result, likewise; empty: none
    HWND m_focusBefore = nullptr;
    std::vector<HWND> m_controls; // in the order of layout::kForm1Controls
    PortList m_portList;
    HWND m_tooltip = nullptr;
    struct Opened {
        std::string typed;  // Edit1's bytes at the Open
        std::string device; // what they led to
    };
    std::optional<Opened> m_opened; // the latest Open, when it succeeded
    std::wstring m_tipText; // what the tooltip shows now
};

#pragma once

// The list of ports under "COM port:", as the Qt window has it: the ports
// present that Open can take, each as "COM3 — USB Serial Port (FTDI,
// 0403:6001)". Down opens the whole list, typing opens the entries that
// hold the text; Up, Down and Enter or a click choose one, which puts the
// text to type into the box; Esc, leaving the box or moving the window
// closes it; with no ports at all Down shows a hint instead. It never takes the focus or the mouse: a click on a button while
// the list is shown goes to the button, and the list closes. The list is
// made the first time it is needed, so start-up pays nothing for it.

#include "serial/discovery/ports.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

class PortList {
public:
    using Source = std::function<std::vector<serial::PortInfo>()>;

    PortList() = default;
    ~PortList();
    PortList(const PortList&) = delete;
    PortList& operator=(const PortList&) = delete;

    // The box it belongs to, and where the ports come from.
    void attach(HWND edit, Source source);

    // From the window's message loop, before the dialog keys: Down, Up,
    // Enter and Esc in the box. True when used up.
    bool handleKey(const MSG& message);
    // The box's text changed (EN_CHANGE).
    void textChanged();
    void hide();

    HWND popup() const { return m_list; }
    bool visible() const { return m_list != nullptr && ::IsWindowVisible(m_list); }
    // How many times the ports were read.
    int fills() const { return m_fills; }
    // True while the list shows the hint that there are no ports at all.
    bool showsHint() const { return visible() && m_hint; }
    // The entries shown now.
    std::vector<std::wstring> shownEntries() const;
    // "COM3 — USB Serial Port (FTDI, 0403:6001)".
    static std::wstring entryText(const serial::PortInfo& port);

private:
    static LRESULT CALLBACK listProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void refresh();
    // Shows the entries that hold `filter` (all when empty); hides when none does.
    void showMatching(const std::string& filter);
    void choose(int index);

    HWND m_edit = nullptr;
    Source m_source;
    HWND m_list = nullptr;
    WNDPROC m_listDefault = nullptr;
    std::vector<serial::PortInfo> m_ports; // of the latest fill, consoles left out
    std::vector<int> m_shown;             // indexes into m_ports, in list order
    int m_fills = 0;
    bool m_choosing = false; // our own SetWindowText: no new filtering
    bool m_hint = false;     // the list shows the no-ports hint, no port
};

#pragma once

// The one seam through which the Win32 program shows its messages:
// MessageBoxW with the "Error" title and MB_ICONERROR, or "Information" and
// MB_ICONINFORMATION, and MB_OK. The text is shown by the one rule of
// core/WinText.h (UTF-8 as UTF-8, anything else in the ANSI code page), as
// the command-line program and the Linux program show it. A text
// MessageBoxW would cut (a long run without spaces, or a long text), and a
// message with details (what went over the line for it), go into a box of
// the same title, icon and OK button whose text is a read-only multi-line
// edit control: wrapped at any character, selectable, scrolling past half
// the screen (a scroll bar only then). With details, a "Details" button
// (Alt+D) beside OK shows and hides them under the buttons, in a read-only
// monospace edit control of their own. Tests install a hook that records
// kind and text instead, so nothing blocks, or a hook of std::wstring
// (messageHook<std::wstring>) that gets what the box would show; a details
// hook besides gets the details as the box would show them.

#include "core/Messages.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace MessageDialog {

using Hook = std::function<void(MessageKind, const std::string&)>;

// Shows the message box (or hands the message to the hook) and returns when
// it is dismissed.
// A reason goes in as a second paragraph of the same text; the hook gets
// kind and text only.
// `details`, when not empty, is what went over the line for the message
// (core/ExchangeDetails.h): behind the box's Details button, hidden until
// asked for. Empty: no Details button.
void show(HWND owner, MessageKind kind, const std::string& text, const std::string& reason = {},
          const std::string& details = {});

// What the box shows: the text, and the reason as a paragraph of its own.
std::string boxText(const std::string& text, const std::string& reason);
// The same as the characters drawn.
std::wstring shownText(const std::string& text, const std::string& reason);

// Replaces the real message box; an empty hook restores it.
void setHook(Hook hook);

// While a hook (either one) is installed, also told each message's details
// as the box would show them (after the hook itself; empty when the box
// would have no Details button). An empty details hook: not told.
using DetailsHook = std::function<void(const std::wstring& details)>;
void setDetailsHook(DetailsHook hook);

// The details as the characters drawn, by the one rule as the text.
std::wstring shownDetails(const std::string& details);

// The control IDs of the Details button and of the details' edit control.
constexpr int kDetailsButtonId = 0x0100;
constexpr int kDetailsId = 0x0101;

// The uType of MessageBoxW for `kind`.
UINT styleFor(MessageKind kind);

// True when MessageBoxW shows `text` whole; otherwise the text box is used.
bool fitsMessageBox(std::string_view text);

// The DPI of the monitor `window` is on (the system's DPI before Windows 10).
int dpiOfWindow(HWND window);

} // namespace MessageDialog

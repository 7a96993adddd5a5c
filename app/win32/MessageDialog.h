#pragma once

// The one seam through which the Win32 program shows its messages:
// MessageBoxW with the "Error" title and MB_ICONERROR, or "Information" and
// MB_ICONINFORMATION, and MB_OK. The text is shown by the one rule of
// core/WinText.h (UTF-8 as UTF-8, anything else in the ANSI code page), as
// the command-line program and the Linux program show it. A text
// MessageBoxW would cut (a long run without spaces, or a long text) goes
// into a box of the same title, icon and OK button whose text is a
// read-only multi-line edit control: wrapped at any character, selectable,
// scrolling past half the screen (a scroll bar only then). Tests install a
// hook that records kind and text instead, so nothing blocks, or a hook of
// std::wstring (messageHook<std::wstring>) that gets what the box would show.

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
void show(HWND owner, MessageKind kind, const std::string& text, const std::string& reason = {});

// What the box shows: the text, and the reason as a paragraph of its own.
std::string boxText(const std::string& text, const std::string& reason);
// The same as the characters drawn.
std::wstring shownText(const std::string& text, const std::string& reason);

// Replaces the real message box; an empty hook restores it.
void setHook(Hook hook);

// The uType of MessageBoxW for `kind`.
UINT styleFor(MessageKind kind);

// True when MessageBoxW shows `text` whole; otherwise the text box is used.
bool fitsMessageBox(std::string_view text);

// The DPI of the monitor `window` is on (the system's DPI before Windows 10).
int dpiOfWindow(HWND window);

} // namespace MessageDialog

#pragma once

// The one seam through which the Win32 program shows its messages:
// MessageBoxA with the "Error" title and MB_ICONERROR, or "Information" and
// MB_ICONINFORMATION, and MB_OK. The text's bytes go as they are, in the
// ANSI code page, unconverted. Tests install a hook that records kind and
// text instead, so nothing blocks.

#include "app/Messages.h"

#include <windows.h>

#include <functional>
#include <string>

namespace MessageDialog {

using Hook = std::function<void(MessageKind, const std::string&)>;

// Shows the message box (or hands the message to the hook) and returns when
// it is dismissed.
void show(HWND owner, MessageKind kind, const std::string& text);

// Replaces the real message box; an empty hook restores it.
void setHook(Hook hook);

// The uType of MessageBoxA for `kind`.
UINT styleFor(MessageKind kind);

} // namespace MessageDialog

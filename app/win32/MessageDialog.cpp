#include "app/win32/MessageDialog.h"

namespace MessageDialog {

void setHook(Hook hook) { messageHook<std::string>() = std::move(hook); }

UINT styleFor(MessageKind kind)
{
    return (kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK;
}

void show(HWND owner, MessageKind kind, const std::string& text)
{
    // A copy, so a hook that replaces itself does not pull the rug from under us.
    if (const Hook hook = messageHook<std::string>()) {
        hook(kind, text);
        return;
    }
    ::MessageBoxA(owner, text.c_str(), dialogTitle(kind), styleFor(kind));
}

} // namespace MessageDialog

#include "app/win32/MessageDialog.h"

namespace MessageDialog {

namespace {

Hook& installedHook()
{
    static Hook hook;
    return hook;
}

} // namespace

void setHook(Hook hook) { installedHook() = std::move(hook); }

UINT styleFor(MessageKind kind)
{
    return (kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK;
}

void show(HWND owner, MessageKind kind, const std::string& text)
{
    // A copy, so a hook that replaces itself does not pull the rug from under us.
    if (const Hook hook = installedHook()) {
        hook(kind, text);
        return;
    }
    ::MessageBoxA(owner, text.c_str(), dialogTitle(kind), styleFor(kind));
}

} // namespace MessageDialog

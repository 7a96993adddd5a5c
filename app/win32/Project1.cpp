// The Win32 program's entry: the window and a message loop in which Tab,
// Shift+Tab, Enter and Space work as in a dialog (IsDialogMessage).
#include "app/win32/Unit1.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    TForm1 Form1(PortHandle);
    Form1.setQuitOnDestroy(true);
    if (!Form1.create(instance)) {
        ::MessageBoxA(nullptr, "The window could not be created.", dialogTitle(MessageKind::Error), MB_ICONERROR | MB_OK);
        return 1;
    }
    ::ShowWindow(Form1.handle(), show);
    ::UpdateWindow(Form1.handle());

    MSG message{};
    BOOL got = FALSE;
    while ((got = ::GetMessageA(&message, nullptr, 0, 0)) > 0) {
        if (Form1.handleDialogKey(message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    return got < 0 ? 1 : static_cast<int>(message.wParam);
}

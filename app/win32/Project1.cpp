// The Win32 program's entry: the window and a message loop in which Tab,
// Shift+Tab, Enter and Space work as in a dialog (IsDialogMessageW).
#include "app/win32/Unit1.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    TForm1 Form1(PortHandle);
    Form1.setQuitOnDestroy(true);
    if (!Form1.create(instance)) {
        ::MessageBoxW(nullptr, L"The window could not be created.", L"Error", MB_ICONERROR | MB_OK);
        return 1;
    }
    ::ShowWindow(Form1.handle(), show);
    ::UpdateWindow(Form1.handle());

    MSG message{};
    BOOL got = FALSE;
    // A Unicode loop: typed characters reach the boxes as typed (an ANSI loop
    // would best-fit them to the ANSI code page on the way).
    while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
        if (Form1.handleDialogKey(message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return got < 0 ? 1 : static_cast<int>(message.wParam);
}

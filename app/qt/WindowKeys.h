#pragma once

class TForm1;

// The keys of the window, as the Win32 window has them: Return (and the
// keypad's Enter) presses the focused button, as Space does; Enter in
// "COM port:" runs Open, in "Data:" Set Data; F1 shows the version. Alt with
// a letter types nothing into the boxes: the buttons' captions are fixed
// texts without mnemonics, and a Windows edit control types nothing there
// either.
void installWindowKeys(TForm1& form);

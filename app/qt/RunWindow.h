#pragma once

#include <memory>

class TForm1;

namespace serial {
class ComPort;
}

struct WindowEnd {
    int exitCode = 0;
    int signal = 0; // the stop signal that ended it, or 0
};

// The program's life: shows the window and runs the event loop until the
// window is closed or a stop signal comes. A signal closes the window as a
// click on its close box would; then, as after any exit, the window goes
// (waiting for a running operation, at most its time-outs) and the port is
// closed: exclusive mode and lock file released, settings restored.
WindowEnd runWindow(std::unique_ptr<TForm1> window, serial::ComPort& port);

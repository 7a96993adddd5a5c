#include "app/qt/RunWindow.h"

#include "app/qt/Unit1.h"
#include "app/shared/StopSignalNotifier.h"

#include <QApplication>

WindowEnd runWindow(std::unique_ptr<TForm1> window, serial::ComPort& port)
{
    WindowEnd end;
    {
        StopSignalNotifier notifier;
        QObject::connect(&notifier, &StopSignalNotifier::received, window.get(), [&end, &window](int signal) {
            if (end.signal != 0)
                return; // already on the way out
            end.signal = signal;
            window->close();
            // Ends the dialog of a message that is up, too.
            QCoreApplication::exit(128 + signal);
        });
        window->show();
        end.exitCode = QApplication::exec();
        // The worker of a running operation ends within its time-outs.
        window.reset();
        port.close();
        // A signal while the window went (its operation ending) found no
        // loop to take it: it still ends the program by that signal.
        if (end.signal == 0)
            end.signal = notifier.late();
    }
    return end;
}

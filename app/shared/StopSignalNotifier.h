#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;
class TForm1;

namespace serial {
class ComPort;
}

// SIGINT, SIGTERM and SIGHUP reach the window through its event loop: the
// handler only writes the signal's number to one end of a socket pair, and a
// QSocketNotifier on the other end reads it here and says so.
class StopSignalNotifier : public QObject {
    Q_OBJECT

public:
    explicit StopSignalNotifier(QObject* parent = nullptr);
    ~StopSignalNotifier() override;
    StopSignalNotifier(const StopSignalNotifier&) = delete;
    StopSignalNotifier& operator=(const StopSignalNotifier&) = delete;

    // False when the socket pair or a handler could not be set up (said on
    // standard error); the signals then end the program as they always do.
    bool installed() const { return m_notifier != nullptr; }
    // A signal that came once the event loop no longer ran (its byte is
    // still in the socket), read without saying so; the latest, or 0.
    int late();

signals:
    void received(int signal);

private:
    void readSignals();

    int m_fds[2] = {-1, -1}; // [0] the handler writes, [1] is read here
    QSocketNotifier* m_notifier = nullptr;
};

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

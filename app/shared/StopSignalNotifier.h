#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT, SIGTERM and SIGHUP reach a window through its event loop: the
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

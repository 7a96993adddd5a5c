#pragma once

#include "app/station/StationConfig.h"

#include <QList>
#include <QString>

#include <functional>

namespace station {

// What a port's tile says: the words a step away can read, and a colour
// that goes with them (never the colour alone).
enum class TileState {
    Idle,      // not started
    Waiting,   // waiting for a module
    PortGone,  // the port is gone or cannot be opened: waiting for it
    WaitScan,  // waiting for the next scanned value
    Writing,   // writing <value>
    Pass,      // PASS <value>
    Fail,      // FAIL and why
    Skipped,   // holds data: left alone
    Repeat,    // holds a value this store gave out before
    Remove,    // done: remove the module (said under the outcome)
    Stopped,   // the run has ended on this port
};

struct PortStatus {
    int port = 0; // index into Config::ports
    TileState state = TileState::Idle;
    QString value;
    QString reason;
};

// One attempt as the store keeps it.
struct Record {
    qint64 id = 0;
    QString startedAt; // UTC, ISO 8601
    QString port;
    QString value;
    QString outcome;   // pass, fail, skipped, repeat, interrupted
    QString reason;
    qint64 durationMs = 0;
    QString exchange;  // every line sent and received, with its time
};

// The run engine as the window drives it. start() returns at once; the work
// happens on threads of the driver's own, which report through the sink
// (from those threads: the window passes each report on to its own thread).
class Driver {
public:
    struct Sink {
        std::function<void(const PortStatus&)> status;
        std::function<void(const Record&)> record;
        // The run has ended: empty after Stop or the count, else why it stopped.
        std::function<void(const QString&)> finished;
    };

    virtual ~Driver() = default;
    // Why it could not start (the store cannot be opened, ...), or empty.
    virtual QString start(const Config& config, Sink sink) = 0;
    // Finishes the modules under way, records them, then ends; returns at once.
    virtual void stop() = 0;
    // Waits until every thread of the run has ended.
    virtual void wait() = 0;
    // A scanned value: the value for the next module.
    virtual void scanned(const QString& value) = 0;
    // The latest attempts of the store `config` names, newest first.
    virtual QList<Record> lastRecords(const Config& config, int count) = 0;
};

} // namespace station

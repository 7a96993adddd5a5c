#pragma once

// The production run: one worker per port programs one module after another.
// For each module: wait until a module answers Get Data (a port that is gone
// is waited for until it is back), read what it holds, apply the policy,
// reserve a value in the store (committed before the first byte of Set Data),
// Set Data, read back, record the outcome, then wait until the module is gone
// (or for Enter). Qt-free: the CLI and a window start it, show its events and
// stop it.

#include "production/Store.h"
#include "userdata/userdata.h"
#include "serial/comport.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace production {

// Where the values come from (--serial/--first, --values FILE, --values -, --value).
struct ValueSpec {
    ValueKind kind = ValueKind::Fixed;
    std::string format;             // Serial: holds one {n} or {n:0W}
    std::int64_t first = 1;         // Serial
    std::string listName;           // File: as given
    std::vector<std::string> lines; // File: the values, one per line
    std::string text;               // Fixed
};

// What to do with a module that already holds data.
struct Policy {
    enum class Mode { IfEmpty, Overwrite, ExpectOld };
    Mode mode = Mode::IfEmpty;
    std::string expectOld; // ExpectOld: write only over exactly this
};

// What ends the wait after a module is done.
enum class NextMode { Removal, Enter };

struct EngineConfig {
    std::vector<std::string> ports; // as given: a path, a number, COM3, rfc2217://, tcp://, usb:VID:PID[:SERIAL]
    ValueSpec values;
    Policy policy;
    NextMode next = NextMode::Removal;
    std::int64_t count = 0; // end after this many passes, all ports together; 0: no limit
    std::string station;
    std::string operatorName;
    std::string programVersion;
    std::string options; // the command line, for the run row
    std::string host;
    std::int64_t pid = 0;
    // Between two Get Data polls while waiting for a module or its removal.
    std::chrono::milliseconds pollInterval{200};
    // A module is taken as gone after this many polls in a row without a reply.
    int goneAfter = 2;
};

// An open port: the port itself and the device it led to (for the record).
struct OpenedPort {
    std::unique_ptr<serial::Port> port;
    std::string device;
    std::string failure; // why it could not be opened (port empty)
};

// The seams the engine reaches the world through; tests put fakes here.
struct EngineHooks {
    // Opens a port by its name as given. Default: openPortByName().
    std::function<OpenedPort(const std::string& name)> openPort;
    // A connection to the store for one worker (SQLite: one per thread).
    std::function<StoreResult<std::unique_ptr<Store>>()> connect;
    // Waits between polls; returns early when the run stops. Default: a sleep
    // cut short by stop().
    std::function<void(std::chrono::milliseconds)> sleep;
    // The pause between a GET line and its read, and between a Set and its
    // read-back. Default: a real sleep (userdata::kReplyPause).
    std::function<void(std::chrono::milliseconds)> pause;
    // --values -: the next line (blocks), nullopt at the end of the input.
    std::function<std::optional<std::string>()> nextLine;
    // --next enter: blocks until Enter for `port` (false: no more input, or stopped).
    std::function<bool(const std::string& port)> waitEnter;
    // Whether a process of this host still runs (for open reservations of
    // this station's earlier runs). Default: the platform's check.
    std::function<bool(std::int64_t pid)> processAlive;
    // Test hook: called at each named point of a module's cycle ("reserve",
    // "reserved", "set", "sent", "record"). Default: nothing.
    std::function<void(const char* point, const std::string& port)> checkpoint;
};

// What the engine tells its observer. Called from the workers' threads.
struct Event {
    enum class Kind {
        RunStarted,      // store: where; runId
        WaitingForPort,  // the port is gone or cannot be opened: detail says why
        WaitingForModule,
        WaitingForValue, // --values -: waiting for the next line
        Writing,         // value
        Finished,        // attempt holds the record
        WaitingForRemoval,
        WaitingForEnter,
        Recovered,       // an interrupted attempt found in a module: attempt
        Interrupted,     // a reservation left open by an earlier run, marked: attempt
        StoreFailed,     // the store could not be written: detail; the run stops
        PortDone,        // this port's worker ends
    };
    Kind kind = Kind::WaitingForModule;
    std::string port;
    std::string value;
    std::string detail;
    Attempt attempt;
};

class Observer {
public:
    virtual ~Observer() = default;
    virtual void onEvent(const Event& event) = 0;
};

struct Summary {
    std::int64_t runId = 0;
    int passed = 0, failed = 0, skipped = 0, repeats = 0, recovered = 0, interrupted = 0;
    std::string firstValue, lastValue; // the first and last value given out (reserved)
    std::chrono::milliseconds elapsed{0};
    std::string storeFailure; // why the run stopped early because of the store; empty if it did not
    std::string setupFailure; // why the run could not start (a value refused, the store not usable)
};

// Checks the configuration before anything is touched: every value judged as
// Set Data judges it (userdata::refusalOf); a format with exactly one {n} or
// {n:0W}. Empty when fine, else the reason.
std::string checkConfig(const EngineConfig& config);

// A value judged as Set Data judges it (and no zero byte); empty when fine,
// else "WHAT is refused: why".
std::string checkValue(const std::string& what, const std::string& value);

// The serial value for n: "MOD-{n:06}" and 1 give "MOD-000001". nullopt for
// a format without exactly one well-formed {n...}.
std::optional<std::string> formatSerial(std::string_view format, std::int64_t n);

// Opens a port by name: "usb:VID:PID[:SERIAL]" is looked up among the ports
// present (serial/discovery/ports.h) on every call; anything else as `set` opens it.
OpenedPort openPortByName(const std::string& name, const serial::Folders& folders = {});

class Engine {
public:
    Engine(EngineConfig config, EngineHooks hooks, Observer& observer);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs until the count is reached, the values are used up, the store
    // fails or stop() is called; one thread per port. Blocks.
    Summary run();

    // Finishes the module under way on each port, then ends. Thread-safe,
    // callable from any thread (not from a signal handler).
    void stop();
    bool stopping() const { return m_stop.load(); }

private:
    struct Worker;
    void work(Worker& worker);

    EngineConfig m_config;
    EngineHooks m_hooks;
    Observer& m_observer;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_storeBroken{false}; // no port reserves once the store failed
    std::atomic<std::int64_t> m_passed{0};
    std::atomic<std::int64_t> m_claimed{0}; // passes plus modules under way, against --count
    std::mutex m_mutex; // guards m_summary and the stop wait
    std::mutex m_lineMutex; // one worker reads a line at a time
    std::condition_variable m_wake;
    Summary m_summary;
    std::int64_t m_runId = 0;

    void emit(Event event);
    void storeFailed(const std::string& port, const std::string& why);
    void recoverOpenReservations(Store& store);
};

} // namespace production

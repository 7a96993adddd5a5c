/*
 * Programs modules on several serial ports at once, one thread per port, and keeps a record of
 * each attempt in the store. run() checks the configuration, prepares the store and settles
 * leftover reservations before a thread starts, and closes the run's record only after all threads
 * have ended. work() takes a port through module after module: poll, read, decide, reserve, write,
 * read back, record, wait for removal. The threads share the summary under m_mutex, and the stop
 * flag and pass counters as atomics. Nothing resets these, so an Engine serves one run.
 */
#include "production/Engine.h"

#include "core/Messages.h"
#include "serial/Transcript.h"
#include "serial/discovery/ports.h"

#include <algorithm>
#include <cctype>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

namespace production {

namespace {

using Clock = std::chrono::steady_clock;

// Silent polls while waiting for a module before the port is opened afresh.
constexpr int kReopenAfter = 5;

// Asks the system whether the process exists without disturbing it. A process that exists but may
// not be queried counts as alive, so its reservations are left alone.
bool defaultProcessAlive(std::int64_t pid)
{
    // To kill(), zero and negative numbers mean process groups, not one process. The
    // configuration's default pid of 0 therefore reads as not running.
    if (pid <= 0)
        return false;
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Access denied proves that there is a process with this pid; other errors are taken to mean
    // that it has ended.
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // The handle can still open after the process has ended, so its exit code decides.
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
#else
    // Signal 0 delivers nothing and only tests for existence. EPERM means that the process is
    // there but belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

std::string lower(std::string s)
{
    // The lambda takes unsigned char because tolower() is undefined for negative values, which
    // bytes above 0x7F would give where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The port is gone (unplugged, hung up, closed): it must be opened again.
bool portGone(const serial::Status& st)
{
    return st.kind == serial::ErrorKind::HungUp || st.kind == serial::ErrorKind::NotOpen ||
           st.kind == serial::ErrorKind::NoDevice;
}

// Whole milliseconds, rounded down: 1.9 ms gives 1. The steady clock keeps durations right when
// the system time is changed during a run.
std::int64_t msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

} // namespace

// Returns either an open port with its device text, or an empty port with the reason in failure. A
// usb: name is first turned into the name of the one matching port; other names go to ComPort
// unchanged.
OpenedPort openPortByName(const std::string& name, const serial::Folders& folders)
{
    OpenedPort out;
    std::string typed = name;
    std::string known; // stable name, VID:PID, USB serial number
    if (lower(name).starts_with("usb:")) {
        // usb:VID:PID[:SERIAL], looked up among the ports present each time.
        const std::string rest = name.substr(4);
        const auto colon = rest.find(':');
        if (colon == std::string::npos) {
            out.failure = name + ": not usb:VID:PID[:SERIAL]";
            return out;
        }
        // For "1a2b:3c4d:XY9" the second colon is at 9, so the id is "1a2b:3c4d" and the serial
        // number "XY9". Without a second colon find() gives npos and substr() takes all of rest.
        // The id is compared in lower case, the serial number exactly.
        const std::string id = lower(rest.substr(0, rest.find(':', colon + 1)));
        const auto serialColon = rest.find(':', colon + 1);
        const std::string serialNumber = serialColon == std::string::npos ? std::string() : rest.substr(serialColon + 1);
        const serial::PortInfo* match = nullptr;
        int matches = 0;
        const auto ports = serial::listPorts(folders);
        for (const auto& p : ports)
            if (lower(p.usbId) == id && (serialNumber.empty() || p.serialNumber == serialNumber)) {
                // Keeps the first match, while the count goes on so that a second adapter is
                // noticed.
                match = match ? match : &p;
                ++matches;
            }
        if (!match) {
            out.failure = "no adapter " + name + " is plugged in";
            return out;
        }
        // Two adapters of one kind: which is meant only its serial number says.
        if (matches > 1) {
            out.failure = std::to_string(matches) + " adapters " + name + " are plugged in: add the serial number";
            return out;
        }
        // Copied here because match points into ports, which ends with this block.
        typed = match->typeText;
        known = match->stableName;
        // The space goes in only after a stable name, so an adapter without one gives just its USB
        // id, then its serial number if it has one.
        known += (known.empty() ? "" : " ") + match->usbId;
        if (!match->serialNumber.empty())
            known += " " + match->serialNumber;
    }
    auto port = std::make_unique<serial::ComPort>(folders);
    const serial::Status st = port->open(typed);
    if (!st.ok()) {
        // The message is built while the port object still exists; returning then destroys it.
        const Message m = openMessageFor(st, *port);
        out.failure = m.text + (m.reason.empty() ? "" : ": " + m.reason);
        return out;
    }
    // The path must be read before the port is moved into out. For a usb: name the adapter's
    // identity follows in brackets, so the record tells more than a path that may change.
    out.device = port->devicePath();
    if (!known.empty())
        out.device += " (" + known + ")";
    out.port = std::move(port);
    return out;
}

// What one port's thread owns. An empty store means that the thread must connect for itself, and
// an empty opened.port that the port must be opened before the next poll.
struct Engine::Worker {
    std::string name;
    std::unique_ptr<Store> store;
    OpenedPort opened;
};

// Fills in the hooks left empty, so the rest of the code can call these five unchecked. connect,
// nextLine and waitEnter get no default and are tested where they are used.
Engine::Engine(EngineConfig config, EngineHooks hooks, Observer& observer)
    : m_config(std::move(config)), m_hooks(std::move(hooks)), m_observer(observer)
{
    if (!m_hooks.openPort)
        m_hooks.openPort = [](const std::string& name) { return openPortByName(name); };
    // Sleeps on the condition variable that stop() signals; the predicate keeps a spurious wake-up
    // from ending the wait early. It locks m_mutex, so it must not be called with that mutex held.
    if (!m_hooks.sleep)
        m_hooks.sleep = [this](std::chrono::milliseconds d) {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, d, [this] { return m_stop.load(); });
        };
    // Unlike sleep, this pause is not cut short by stop(), so an exchange with a module keeps its
    // timing to the end.
    if (!m_hooks.pause)
        m_hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!m_hooks.processAlive)
        m_hooks.processAlive = defaultProcessAlive;
    if (!m_hooks.checkpoint)
        m_hooks.checkpoint = [](const char*, const std::string&) {};
}

Engine::~Engine() = default;

void Engine::stop()
{
    {
        // The flag changes under the mutex so that a sleeper cannot check it, miss the
        // notification and then wait its full time. Callers must not hold m_mutex.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
}

// Runs the observer on the calling thread with m_mutex free. Several ports can call at once, so
// the observer must do its own locking; it may call stop().
void Engine::emit(Event event)
{
    m_observer.onEvent(event);
}

// Ends the whole run after a store error. The summary keeps the first reason, while each failing
// port still sends its own event. m_storeBroken is set first, so a port about to reserve sees it.
void Engine::storeFailed(const std::string& port, const std::string& why)
{
    m_storeBroken = true;
    {
        std::lock_guard lock(m_mutex);
        if (m_summary.storeFailure.empty())
            m_summary.storeFailure = why;
    }
    emit({Event::Kind::StoreFailed, port, {}, why, {}});
    stop();
}

// Marks reservations that earlier runs left open as interrupted. Their values stay findable, so
// work() can later recognise a module that did receive one.
void Engine::recoverOpenReservations(Store& store)
{
    const auto open = store.openReservations();
    if (!open.ok()) {
        storeFailed({}, open.status.what);
        return;
    }
    for (const OpenReservation& o : open.value) {
        // Only this station's own reservations of a run that has ended: a
        // live process (another port group on this host) still owns its own.
        const bool ours = o.run.station == m_config.station && o.run.host == m_config.host;
        // A process id means something only on its own host, so an unfinished run of another host
        // or station is passed over below whatever processAlive says. A run with a finish time
        // counts as ended without asking.
        const bool ended = !o.run.finishedAt.empty() || !m_hooks.processAlive(o.run.pid);
        if (!(ours && ended) && o.run.finishedAt.empty())
            continue;
        const std::string at = utcTimestamp();
        if (auto st = store.markInterrupted(o.attempt.id, at); !st.ok()) {
            storeFailed({}, st.what);
            return;
        }
        // The copy gets the same outcome and time as the stored record, so the event shows the
        // attempt as it now stands.
        Attempt a = o.attempt;
        a.outcome = Outcome::Interrupted;
        a.finishedAt = at;
        {
            std::lock_guard lock(m_mutex);
            ++m_summary.interrupted;
        }
        emit({Event::Kind::Interrupted, a.port, a.value, {}, a});
    }
}

Summary Engine::run()
{
    const auto started = Clock::now();
    // Comes before the store is touched, so a refused configuration leaves no run behind.
    if (auto why = checkConfig(m_config); !why.empty()) {
        m_summary.setupFailure = why;
        return m_summary;
    }
    if (!m_hooks.connect) {
        m_summary.setupFailure = "no store";
        return m_summary;
    }
    auto first = m_hooks.connect();
    // A store that cannot be reached or made ready is a store failure, whatever
    // its words ("connection refused" is no refused value).
    if (!first.ok()) {
        m_summary.setupFailure = m_summary.storeFailure = first.status.what;
        return m_summary;
    }
    Store& store = *first.value;
    if (auto st = store.migrate(); !st.ok()) {
        m_summary.setupFailure = m_summary.storeFailure = st.what;
        return m_summary;
    }
    Run run;
    run.startedAt = utcTimestamp();
    run.station = m_config.station;
    run.operatorName = m_config.operatorName;
    run.programVersion = m_config.programVersion;
    run.options = m_config.options;
    run.host = m_config.host;
    run.pid = m_config.pid;
    // Earlier runs' open reservations are settled before this run draws.
    recoverOpenReservations(store);
    // recoverOpenReservations() returns nothing; its failure shows only in the summary.
    if (!m_summary.storeFailure.empty()) {
        m_summary.setupFailure = m_summary.storeFailure;
        return m_summary;
    }
    const auto runId = store.beginRun(run);
    if (!runId.ok()) {
        m_summary.setupFailure = runId.status.what;
        return m_summary;
    }
    // Set before the threads start, so they can read it without a lock.
    m_runId = runId.value;
    m_summary.runId = m_runId;
    emit({Event::Kind::RunStarted, {}, {}, store.describe(), {}});

    // Holds the workers by pointer and is not changed once threads run, so the references given to
    // them stay valid until the join.
    std::vector<std::unique_ptr<Worker>> workers;
    for (const std::string& name : m_config.ports) {
        auto w = std::make_unique<Worker>();
        w->name = name;
        workers.push_back(std::move(w));
    }
    // The first worker uses the connection already open; the others get their own.
    workers.front()->store = std::move(first.value);
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([this, &w] { work(*w); });
    // From here on the summary and the first worker's connection belong to this thread alone, so
    // both are used without a lock.
    for (auto& t : threads)
        t.join();

    // An earlier store failure is kept, since it is the one that ended the run.
    if (auto st = workers.front()->store->endRun(m_runId, utcTimestamp()); !st.ok() && m_summary.storeFailure.empty())
        m_summary.storeFailure = st.what;
    m_summary.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return m_summary;
}

// One port's whole life. In the outer loop, break ends this port and continue goes on to the next
// value or module; neither stops the other ports unless stop() was called.
void Engine::work(Worker& w)
{
    // The destructor reports PortDone on each way out, including a failed connection.
    struct Done {
        Engine& e;
        const std::string& port;
        ~Done() { e.emit({Event::Kind::PortDone, port, {}, {}, {}}); }
    } done{*this, w.name};

    // Connecting happens on the thread that will use the connection. Several workers may call the
    // hook at once.
    if (!w.store) {
        auto c = m_hooks.connect();
        if (!c.ok()) {
            storeFailed(w.name, c.status.what);
            return;
        }
        w.store = std::move(c.value);
    }
    Store& store = *w.store;
    const ValueSpec& source = m_config.values;
    const bool limited = m_config.count > 0;

    std::string lineValue; // --values -: kept for the next module until given out
    while (!m_stop) {
        // --values -: the line first, then the module it is for.
        if (source.kind == ValueKind::Line && lineValue.empty()) {
            emit({Event::Kind::WaitingForValue, w.name, {}, {}, {}});
            std::optional<std::string> line;
            {
                // Held while the read blocks, so the other ports queue here. The stop flag is
                // tested again because it may have been set during that wait.
                std::lock_guard lock(m_lineMutex);
                if (m_stop)
                    break;
                // Without a nextLine hook the input counts as ended.
                line = m_hooks.nextLine ? m_hooks.nextLine() : std::nullopt;
            }
            if (!line)
                break; // the input has ended: this port is done
            // A refused line is dropped with its reason, and this port asks for another one.
            if (auto why = checkValue("The line " + *line, *line); !why.empty()) {
                emit({Event::Kind::WaitingForValue, w.name, *line, why, {}});
                continue;
            }
            lineValue = *line;
        }

        // A module: open the port (again) and poll until one answers.
        Attempt a;
        userdata::GetOutcome held;
        std::unique_ptr<serial::Transcript> transcript;
        Clock::time_point began;
        // These limit the events to one per wait instead of one per poll. Losing the port clears
        // announcedModule, so the wait for a module is announced again once the port is back.
        bool announcedPort = false, announcedModule = false;
        // Counts over the whole wait, also across reopenings: the port is dropped after silent
        // polls 5, 10, 15 and so on. A poll that finds the port gone drops it at once.
        int silentPolls = 0;
        while (!m_stop) {
            if (!w.opened.port) {
                w.opened = m_hooks.openPort(w.name);
                if (!w.opened.port) {
                    if (!announcedPort)
                        emit({Event::Kind::WaitingForPort, w.name, {}, w.opened.failure, {}});
                    announcedPort = true;
                    announcedModule = false;
                    m_hooks.sleep(m_config.pollInterval);
                    continue;
                }
            }
            if (!announcedModule)
                emit({Event::Kind::WaitingForModule, w.name, lineValue, {}, {}});
            announcedModule = true;
            announcedPort = false;
            // A new transcript, start time and clock for each poll, so the record covers the poll
            // that was answered and what follows, not the time spent waiting.
            transcript = std::make_unique<serial::Transcript>(*w.opened.port);
            a.startedAt = utcTimestamp();
            began = Clock::now();
            held = userdata::getData(*transcript, m_hooks.pause);
            if (held.reply.form != userdata::ReplyForm::NoReply)
                break;
            // A silent port is opened afresh now and then: the name may lead
            // to another device by now (a re-plugged adapter, a moved link).
            if (portGone(held.status) || ++silentPolls % kReopenAfter == 0)
                w.opened = {};
            m_hooks.sleep(m_config.pollInterval);
        }
        // Stopped before a poll was made, or after a silent one: there is no module to finish. A
        // module that has answered goes on below even when a stop has come in.
        if (m_stop && !transcript)
            break;
        if (m_stop && held.reply.form == userdata::ReplyForm::NoReply)
            break;

        a.runId = m_runId;
        a.station = m_config.station;
        a.operatorName = m_config.operatorName;
        a.programVersion = m_config.programVersion;
        a.port = w.name;
        // Copied now, because w.opened may be emptied before the record is used.
        a.device = w.opened.device;
        a.kind = source.kind;
        // All further traffic goes through the transcript, so it ends up in the stored exchange.
        serial::Port& port = *transcript;

        // Completes the attempt in memory. It copies the exchange and takes the duration, so it
        // must follow the last exchange with the module and come before the store call.
        auto finishWith = [&](Outcome outcome, const std::string& message, const std::string& reason) {
            a.outcome = outcome;
            a.message = message;
            a.reason = reason;
            a.finishedAt = utcTimestamp();
            a.durationMs = msSince(began);
            a.exchange = transcript->both();
        };
        // Records an attempt that gave out nothing; false when the store failed.
        auto recordNew = [&]() {
            const auto id = store.record(a);
            if (!id.ok()) {
                storeFailed(w.name, id.status.what);
                return false;
            }
            a.id = id.value;
            return true;
        };
        auto count = [&](Outcome o) {
            std::lock_guard lock(m_mutex);
            switch (o) {
            case Outcome::Pass: ++m_summary.passed; break;
            case Outcome::Fail: ++m_summary.failed; break;
            case Outcome::Skipped: ++m_summary.skipped; break;
            case Outcome::Repeat: ++m_summary.repeats; break;
            default: break;
            }
        };

        // Stays false only when the module may be written; the branches below that settle the
        // attempt without a write set it.
        bool recorded = false;
        bool passed = false;
        if (held.reply.form == userdata::ReplyForm::TooShort) {
            const Message m = getMessageFor(held, port);
            finishWith(Outcome::Fail, m.text, m.reason);
            if (!recordNew())
                break;
            recorded = true;
        } else if (held.reply.form == userdata::ReplyForm::Data) {
            a.oldValue = held.reply.data;
            // Looked up before the policy applies: except with a fixed value, a module holding a
            // value already given out is not overwritten, even under Overwrite.
            const auto earlier = store.findGiven(a.oldValue);
            if (!earlier.ok()) {
                storeFailed(w.name, earlier.status.what);
                break;
            }
            if (earlier.value && earlier.value->outcome == Outcome::Interrupted) {
                // The Set of an interrupted attempt went through: that attempt passed.
                Attempt r = *earlier.value;
                r.outcome = Outcome::Pass;
                r.readBack = a.oldValue;
                r.finishedAt = utcTimestamp();
                r.device = r.device.empty() ? a.device : r.device;
                r.message = Messages::kDataSent;
                r.reason = "Recovered: the run ended before this attempt was recorded; the module was found holding "
                           "its value on " + w.name + " at " + r.finishedAt + ".";
                r.exchange = transcript->both();
                // Completes the interrupted attempt's own record instead of adding a new one.
                if (auto st = store.finish(r); !st.ok()) {
                    storeFailed(w.name, st.what);
                    break;
                }
                {
                    std::lock_guard lock(m_mutex);
                    // The recovered attempt also goes through count() as a pass, so passed
                    // includes recovered.
                    ++m_summary.recovered;
                }
                emit({Event::Kind::Recovered, w.name, r.value, {}, r});
                a = r;
                recorded = true;
                passed = true;
                m_passed++;
                // Raised together with m_passed to keep the claimed number equal to passes plus
                // modules under way. With 4 passes and 2 under way, a recovery turns 4 and 6 into
                // 5 and 7.
                m_claimed++;
            } else if (earlier.value && source.kind != ValueKind::Fixed) {
                // Fixed values are left out of this branch because there each module is meant to
                // hold the same text; the policy decides about those.
                a.earlierId = earlier.value->id;
                finishWith(Outcome::Repeat, "Module already holds a value given out",
                           "It holds " + a.oldValue + ", given out by attempt " + std::to_string(a.earlierId) + " (" +
                               toString(earlier.value->outcome) + ", " + earlier.value->startedAt + ").");
                if (!recordNew())
                    break;
                recorded = true;
            } else if (m_config.policy.mode == Policy::Mode::IfEmpty) {
                finishWith(Outcome::Skipped, "Module already holds data", "It holds " + a.oldValue + "; not written (--if-empty).");
                if (!recordNew())
                    break;
                recorded = true;
            } else if (m_config.policy.mode == Policy::Mode::ExpectOld && a.oldValue != m_config.policy.expectOld) {
                // With "A1" expected, a module holding "A1" falls through and is written, one
                // holding "B2" is skipped here, and an empty one is skipped in the branch below.
                finishWith(Outcome::Skipped, "Module holds other data than expected",
                           "It holds " + a.oldValue + ", not " + m_config.policy.expectOld + "; not written.");
                if (!recordNew())
                    break;
                recorded = true;
            }
        } else if (m_config.policy.mode == Policy::Mode::ExpectOld) {
            finishWith(Outcome::Skipped, Messages::kModuleEmpty,
                       "It holds nothing, not " + m_config.policy.expectOld + "; not written.");
            if (!recordNew())
                break;
            recorded = true;
        }

        if (!recorded) {
            // A pass slot for --count: modules under way never outnumber what is left.
            if (limited) {
                while (!m_stop) {
                    // With a count of 10, 8 passes and 2 modules under way, claimed is 10 and this
                    // port waits. If one of them fails, claimed drops to 9 and the exchange takes
                    // it back to 10. The exchange fails if another port was faster, and the loop
                    // tries again after a sleep.
                    std::int64_t c = m_claimed.load();
                    if (c < m_config.count && m_claimed.compare_exchange_weak(c, c + 1))
                        break;
                    if (m_passed.load() >= m_config.count)
                        stop();
                    else
                        m_hooks.sleep(m_config.pollInterval);
                }
                if (m_stop && m_claimed.load() >= m_config.count)
                    break;
            }
            // Gives the slot back when an attempt ends without a pass. A way out that forgot this
            // would keep the slot taken, and the other ports could wait for a count that is never
            // reached.
            auto release = [&] {
                if (limited)
                    m_claimed--;
            };
            ValueRequest request;
            request.kind = source.kind;
            request.format = source.format;
            request.first = source.first;
            request.listName = source.listName;
            request.lines = source.lines;
            request.text = source.kind == ValueKind::Line ? lineValue : source.text;
            m_hooks.checkpoint("reserve", w.name);
            // Another port found the store broken: this module is left untouched.
            if (m_storeBroken) {
                release();
                break;
            }
            // The reservation comes before the Set so that a run cut off in between leaves a
            // trace: the next run marks it, and findGiven() can then match it to the module.
            const auto reserved = store.reserve(a, request);
            if (!reserved.ok()) {
                release();
                // Running out of values is not a broken store: m_storeBroken stays false, and the
                // text goes to setupFailure, where the first one is kept.
                if (reserved.status.kind == StoreStatus::Kind::Exhausted) {
                    emit({Event::Kind::StoreFailed, w.name, {}, reserved.status.what, {}});
                    {
                        std::lock_guard lock(m_mutex);
                        if (m_summary.setupFailure.empty())
                            m_summary.setupFailure = reserved.status.what;
                    }
                    stop();
                    break;
                }
                if (reserved.status.kind == StoreStatus::Kind::AlreadyGiven) {
                    const auto earlier = store.findGiven(lineValue);
                    // 0 stands for an earlier attempt that could not be looked up.
                    a.earlierId = earlier.ok() && earlier.value ? earlier.value->id : 0;
                    finishWith(Outcome::Fail, "Value already given out",
                               lineValue + " was given out before (attempt " + std::to_string(a.earlierId) +
                                   "); the module was not written.");
                    if (!recordNew())
                        break;
                    count(Outcome::Fail);
                    emit({Event::Kind::Finished, w.name, a.value, {}, a});
                    // Emptied so that the loop asks for a new line; the port stays open for the
                    // same module.
                    lineValue.clear();
                    continue; // the same module waits for the next line
                }
                storeFailed(w.name, reserved.status.what);
                break;
            }
            // The line is used up only here. A module that was skipped, failed its first read or
            // held an earlier value leaves it for the next one.
            lineValue.clear();
            // With the reserved id in place, store.finish(a) completes this record instead of
            // adding another.
            a.id = reserved.value.attemptId;
            a.value = reserved.value.value;
            a.counter = reserved.value.counter;
            {
                std::lock_guard lock(m_mutex);
                if (m_summary.firstValue.empty())
                    m_summary.firstValue = a.value;
                m_summary.lastValue = a.value;
            }
            m_hooks.checkpoint("reserved", w.name);
            // The value the store made up is checked before a byte is sent. A refusal closes the
            // reservation as failed and stops all ports, whereas a failed write lets the run go
            // on.
            if (auto why = checkValue(a.value, a.value); !why.empty()) {
                finishWith(Outcome::Fail, "Value refused", why);
                release();
                if (auto st = store.finish(a); !st.ok())
                    storeFailed(w.name, st.what);
                count(Outcome::Fail);
                emit({Event::Kind::Finished, w.name, a.value, {}, a});
                stop();
                break;
            }
            emit({Event::Kind::Writing, w.name, a.value, {}, {}});
            m_hooks.checkpoint("set", w.name);
            const userdata::SetOutcome set = userdata::setData(port, a.value);
            m_hooks.checkpoint("sent", w.name);
            if (set.result != userdata::SetResult::Sent) {
                const Message m = setMessageFor(set, port, a.value, Reasons::DataFrom::Argument);
                finishWith(Outcome::Fail, m.text, m.reason);
            } else {
                // The module takes the SET line in before it answers the next GET.
                m_hooks.pause(userdata::kReplyPause);
                const userdata::GetOutcome back = userdata::getData(port, m_hooks.pause);
                if (back.reply.form == userdata::ReplyForm::Data)
                    a.readBack = back.reply.data;
                // Only an exact match passes. A different value, an empty module, a short reply
                // and silence are all failures, each with its own message.
                if (back.reply.form == userdata::ReplyForm::Data && back.reply.data == a.value) {
                    finishWith(Outcome::Pass, Messages::kDataSent, {});
                } else if (back.reply.form == userdata::ReplyForm::Data) {
                    finishWith(Outcome::Fail, "Data read back differs",
                               "The module holds " + back.reply.data + " after the Set, not " + a.value + ".");
                } else if (back.reply.form == userdata::ReplyForm::NotSet) {
                    finishWith(Outcome::Fail, "Data read back differs", "The module reads back empty after the Set.");
                } else {
                    const Message m = getMessageFor(back, port);
                    finishWith(Outcome::Fail, m.text, m.reason);
                }
                // The port is dropped only after finishWith() and the messages, because the
                // transcript was built on it.
                if (portGone(back.status))
                    w.opened = {};
            }
            m_hooks.checkpoint("record", w.name);
            if (auto st = store.finish(a); !st.ok()) {
                release();
                storeFailed(w.name, st.what);
                break;
            }
            // A pass keeps its slot for good; a failure returns it, so another module can take its
            // place in the count.
            passed = a.outcome == Outcome::Pass;
            if (passed)
                m_passed++;
            else
                release();
        }
        // Written and unwritten modules meet here, once their record is in the store.
        count(a.outcome);
        emit({Event::Kind::Finished, w.name, a.value, {}, a});
        if (limited && m_passed.load() >= m_config.count)
            stop();
        if (m_stop)
            break;

        // Wait until the module is gone, or for Enter.
        if (m_config.next == NextMode::Enter) {
            emit({Event::Kind::WaitingForEnter, w.name, {}, {}, {}});
            // A missing hook or a false answer ends this port. After Enter the port stays open, so
            // a module left in place is read again.
            if (!m_hooks.waitEnter || !m_hooks.waitEnter(w.name))
                break;
            continue;
        }
        emit({Event::Kind::WaitingForRemoval, w.name, {}, {}, {}});
        int silent = 0;
        // Skipped when the read-back already found the port gone.
        while (!m_stop && w.opened.port) {
            // A transcript of its own keeps these polls out of the attempt, which is already
            // stored.
            serial::Transcript quiet(*w.opened.port);
            const userdata::GetOutcome g = userdata::getData(quiet, m_hooks.pause);
            if (portGone(g.status)) {
                w.opened = {};
                break;
            }
            // Only silence in a row counts. With goneAfter at 2, the sequence silent, reply,
            // silent, silent gives 1, 0, 1, 2, and the module is taken as gone at the last one.
            silent = g.reply.form == userdata::ReplyForm::NoReply ? silent + 1 : 0;
            if (silent >= m_config.goneAfter) {
                // The next module may come on another device behind the same name.
                w.opened = {};
                break;
            }
            m_hooks.sleep(m_config.pollInterval);
        }
    }
}

} // namespace production

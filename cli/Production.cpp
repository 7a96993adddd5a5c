/*
 * Implements the run and report commands. A run turns its arguments into an engine configuration,
 * hands the engine hooks for the store and standard input, and shows the engine's events through
 * an observer while a watcher thread turns a stop signal into a stop request. The hooks share one
 * line reader, and the observer and the reader each guard their state with a mutex, as several
 * ports may call at once. A report opens the store, queries the attempts and prints them as a
 * table, CSV or JSON Lines. Both commands refuse bad arguments before they touch a store, and both
 * return the process's exit code.
 */
#include "cli/Production.h"

#include "cli/Console.h"
#include "cli/Json.h"
#include "core/StopSignal.h"
#include "production/Engine.h"
#include "production/Store.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <process.h>

// The POSIX time calls this file uses, from the C runtime's (its localtime
// and gmtime keep their result per thread).
static std::time_t timegm(std::tm* tm)
{
    return ::_mkgmtime(tm);
}
static std::tm* localtime_r(const std::time_t* t, std::tm* out)
{
    const std::tm* r = std::localtime(t);
    // Copies the runtime's own result into the caller's struct and returns that struct's address.
    // On a null result *out keeps what it held.
    return r ? &(*out = *r) : nullptr;
}
static std::tm* gmtime_r(const std::time_t* t, std::tm* out)
{
    const std::tm* r = std::gmtime(t);
    return r ? &(*out = *r) : nullptr;
}
#else
#include <poll.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace cli {

// The adjacent literals join into one array, with the STORE paragraph picked per platform, so
// every piece must bring its own line end. The Windows text contains percent signs and is
// therefore no printf format.
const char kProductionUsage[] =
    "Usage: project1-cli run PORT... [--db STORE] VALUES [POLICY] [--count N]\n"
    "                        [--next enter] [--station NAME] [--operator NAME] [--json]\n"
    "       project1-cli report [--db STORE] [--csv | --json] [--since TIME]\n"
    "                        [--value TEXT] [--outcome O]\n"
    "\n"
    "run programs one module after another on each PORT, all PORTs at once:\n"
    "wait until a module answers, read it, give out a value, Set Data, read\n"
    "it back, record the attempt, wait until the module is gone (or Enter).\n"
    "PORT is anything get and set take, or usb:VID:PID[:SERIAL] (hex, as\n"
    "ports shows them).\n"
    "\n"
    "VALUES, one of:\n"
    "  --serial FORMAT [--first N]  FORMAT holds {n} or {n:0W}: MOD-{n:06};\n"
    "                 the counter lives in the store\n"
    "  --values FILE  one value a line, each given out once\n"
    "  --values -     each line of standard input is the next module's value;\n"
    "                 with --pattern REGEX a line that does not match it as a\n"
    "                 whole is refused (said on standard error) and skipped\n"
    "  --value TEXT   the same text for every module\n"
    "POLICY for a module that already holds data:\n"
    "  --if-empty     leave it alone, record it skipped (the default)\n"
    "  --overwrite    write anyway, record the old value\n"
    "  --expect-old TEXT  write only over exactly TEXT\n"
    "A module holding a value this store gave out is recorded as a repeat.\n"
    "\n"
#ifdef _WIN32
    "STORE is an SQLite file (default %LOCALAPPDATA%\\project1\\runs.sqlite).\n"
    "PostgreSQL (postgresql://...) is not available on Windows yet.\n"
#else
    "STORE is an SQLite file (default $XDG_DATA_HOME/project1/runs.sqlite,\n"
    "else ~/.local/share/project1/runs.sqlite) or postgresql://... .\n"
#endif
    "--count N ends after N modules passed; Ctrl+C ends after the module under way.\n"
    "\n"
    "report prints the record: a table, --csv (RFC 4180) or --json (JSON Lines);\n"
    "--since TIME (2026-12-16 or 2026-12-16T08:00, local time; Z for UTC),\n"
    "--value TEXT (given out or found), --outcome pass|fail|skipped|repeat|\n"
    "interrupted|reserved.\n"
    "\n"
    "Exit codes: 0 done, 2 bad usage or a value refused, 9 output failed,\n"
    "10 an attempt failed, 11 the store failed, 12 the values were used up.\n";

namespace {

using production::Attempt;
using production::Outcome;

void out(std::string_view text) { writeStream(Stream::Out, text); }
void err(std::string_view text) { writeStream(Stream::Err, text); }

// Returns the exit code as well as printing, so that a failed check can leave its command with a
// single return statement.
int usageError(const std::string& what)
{
    err("project1-cli: " + what + "\nTry 'project1-cli --help'.\n");
    return kRunBadUsage;
}

#ifdef _WIN32
std::string hostName()
{
    char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // The call uses size both ways: the buffer's capacity going in, the name's length without its
    // terminator coming out. The string is built from that length.
    DWORD size = sizeof buf;
    if (!::GetComputerNameA(buf, &size))
        return "unknown";
    return std::string(buf, size);
}

std::string loginName()
{
    if (const char* u = std::getenv("USERNAME"); u && *u)
        return u;
    return "unknown";
}

// %LOCALAPPDATA%\project1\runs.sqlite: the per-user, per-machine data folder.
std::string defaultStore()
{
    return production::defaultStorePath(std::getenv("LOCALAPPDATA"), nullptr);
}
#else
std::string hostName()
{
    char buf[256] = {};
    // gethostname may leave a name it had to cut unterminated. The buffer starts as zeros and its
    // last byte is held back from the call, so the text always ends inside it.
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "unknown";
    return buf;
}

// Tries the USER variable, then the password database, then the bare numeric user id, so there is
// a name even for an id without an account: id 1000 gives "1000".
std::string loginName()
{
    if (const char* u = std::getenv("USER"); u && *u)
        return u;
    if (const passwd* pw = ::getpwuid(::getuid()))
        return pw->pw_name;
    return std::to_string(::getuid());
}

std::string defaultStore()
{
    // Either variable may be unset, in which case getenv passes a null pointer on to
    // defaultStorePath.
    return production::defaultStorePath(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}
#endif

// "2026-12-16T19:23:03.123Z" as local "19:23:03".
std::string localClock(const std::string& utc)
{
    std::tm tm{};
    // The first 19 characters hold the date and the time to the second; the fraction and the Z
    // after them are not read. Text that is shorter or does not parse, such as the empty time of
    // an unfinished attempt, comes back unchanged.
    if (utc.size() < 19 || std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                       &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return utc;
    // sscanf stored calendar numbers, but std::tm counts years from 1900 and months from 0: 2026
    // becomes 126 and December, 12, becomes 11. The value is then read as UTC and broken down
    // again in the machine's time zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t t = ::timegm(&tm);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    // The result carries the local date as well as the time, since the conversion can move an
    // attempt to a neighbouring day.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// Builds one JSON Lines record, ending in the newline that separates it from the next. Ids and the
// duration are numbers and everything else goes through jsonString, which escapes line breaks, so
// a record cannot spread over two lines. Run and report both use this function, and its keys have
// the names and order of the CSV header, so a new field belongs in both places.
std::string attemptJson(const Attempt& a)
{
    std::string o = "{\"id\":" + std::to_string(a.id);
    o += ",\"run_id\":" + std::to_string(a.runId);
    o += ",\"started_at\":" + jsonString(a.startedAt);
    o += ",\"finished_at\":" + jsonString(a.finishedAt);
    o += ",\"station\":" + jsonString(a.station);
    o += ",\"operator\":" + jsonString(a.operatorName);
    o += ",\"program_version\":" + jsonString(a.programVersion);
    o += ",\"port\":" + jsonString(a.port);
    o += ",\"device\":" + jsonString(a.device);
    o += ",\"kind\":" + jsonString(production::toString(a.kind));
    o += ",\"value\":" + jsonString(a.value);
    o += ",\"old_value\":" + jsonString(a.oldValue);
    o += ",\"read_back\":" + jsonString(a.readBack);
    o += ",\"outcome\":" + jsonString(production::toString(a.outcome));
    o += ",\"message\":" + jsonString(a.message);
    o += ",\"reason\":" + jsonString(a.reason);
    o += ",\"duration_ms\":" + std::to_string(a.durationMs);
    o += ",\"exchange\":" + jsonString(a.exchange);
    o += ",\"earlier_id\":" + std::to_string(a.earlierId);
    o += "}\n";
    return o;
}

// Standard input, a line at a time, without blocking a stop: poll in short steps.
class LineReader {
public:
    explicit LineReader(std::function<bool()> stopping) : m_stopping(std::move(stopping)) {}
    // Returns the next line without its line end, or nothing once the input has ended or a stop is
    // under way. Complete lines already in the buffer are handed out before either condition is
    // looked at.
    std::optional<std::string> next()
    {
        // Held while waiting for input too, so callers queue here and each line goes to exactly
        // one of them. On a stop the holder returns, and the next caller in turn sees the same
        // stop.
        std::lock_guard lock(m_mutex);
        for (;;) {
            if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                // One read may bring several lines or part of one. After reading "A\nB\nC" the
                // calls give "A", then "B", and "C" stays buffered until its line end or the end
                // of the input arrives.
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            if (m_ended) {
                if (m_buffer.empty())
                    return std::nullopt;
                std::string line;
                // Input that ends without a newline still yields its last piece as a line. The
                // swap empties the buffer, so the call after that reports the end.
                line.swap(m_buffer);
                return line;
            }
            if (m_stopping())
                return std::nullopt;
            char buf[4096];
#ifdef _WIN32
            // No poll() for a console or pipe here: the read waits for a line.
            const int got = ::_read(0, buf, sizeof buf);
#else
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // Waits at most 100 ms. A timeout or an interrupted poll goes round the loop again,
            // which is what brings the stop check its turn while nobody types.
            const int n = ::poll(&p, 1, 100);
            if (n <= 0)
                continue;
            const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
#endif
            // A signal that interrupts the read is not the end of input; the loop goes round and
            // checks for a stop instead.
            if (got < 0 && errno == EINTR)
                continue;
            // Zero bytes means end of input, and other errors are treated alike. m_ended stays
            // set, so standard input is not read again.
            if (got <= 0)
                m_ended = true;
            else
                m_buffer.append(buf, static_cast<std::size_t>(got));
        }
    }

private:
    // Asked between reads. It runs with m_mutex held, so it must not call next() itself.
    std::function<bool()> m_stopping;
    std::mutex m_mutex;
    // Bytes read but not yet handed out; this may be several lines or the start of one.
    std::string m_buffer;
    bool m_ended = false;
};

// What the person at the bench sees: a line per module, and on a terminal a
// status line of every port's wait, rewritten in place.
class BenchView : public production::Observer {
public:
    BenchView(bool json, const std::vector<std::string>& ports) : m_json(json)
    {
#ifdef _WIN32
        m_terminal = !json && ::_isatty(1);
#else
        m_terminal = !json && ::isatty(STDOUT_FILENO);
#endif
        // A NO_COLOR variable that is set but empty does not switch colour off. Output that is no
        // terminal, and JSON output, get no colour in any case.
        const char* noColor = std::getenv("NO_COLOR");
        m_colour = m_terminal && !(noColor && *noColor);
        for (const auto& p : ports)
            m_state[p] = "starting";
    }

    void onEvent(const production::Event& e) override
    {
        using K = production::Event::Kind;
        // Taken once for the whole event. The private helpers below rely on it and take no lock of
        // their own; the mutex is not recursive, so none of them may call clearStatus() or
        // onEvent().
        std::lock_guard lock(m_mutex);
        switch (e.kind) {
        case K::RunStarted:
            info("Store: " + e.detail + "\n");
            break;
        case K::WaitingForPort: setState(e.port, "waiting for the port (" + e.detail + ")"); break;
        case K::WaitingForModule: setState(e.port, "waiting for a module" + (e.value.empty() ? "" : " for " + e.value)); break;
        case K::WaitingForValue:
            // The detail is printed as a line that stays, because the status that follows is
            // overwritten by the next one.
            if (!e.detail.empty())
                line(e.port + ": " + e.detail + "\n");
            setState(e.port, "waiting for a value on standard input");
            break;
        case K::Writing: setState(e.port, "writing " + e.value); break;
        case K::WaitingForRemoval: setState(e.port, "waiting for the module's removal"); break;
        case K::WaitingForEnter: setState(e.port, "waiting for Enter"); break;
        case K::Interrupted:
            info("Interrupted earlier: attempt " + std::to_string(e.attempt.id) + " (" + e.attempt.value + " on " +
                 e.attempt.port + ") was never recorded; marked interrupted.\n");
            break;
        case K::Recovered: break; // its Finished line follows
        case K::StoreFailed: info("project1-cli: " + e.detail + "\n", true); break;
        case K::PortDone: setState(e.port, "done"); break;
        case K::Finished: finished(e.attempt); break;
        }
    }

    // Called from outside the event path, hence its own lock. It removes the status line so that
    // whatever is printed next starts on an empty row.
    void clearStatus()
    {
        std::lock_guard lock(m_mutex);
        // Carriage return moves to the start of the row and the escape sequence erases from there
        // to its end.
        if (m_statusShown)
            out("\r\033[K");
        m_statusShown = false;
    }

private:
    // Sends a notice to standard error if it is an error or if standard output is reserved for
    // JSON; otherwise it becomes an ordinary line above the status.
    void info(const std::string& text, bool error = false)
    {
        if (m_json || error) {
            err(text);
        } else {
            line(text);
        }
    }
    void line(const std::string& text)
    {
        if (m_json) {
            err(text);
            return;
        }
        // The status has no newline after it, so it must be erased before the text goes out, or
        // the two would share a row. It is then drawn afresh below the text.
        if (m_statusShown)
            out("\r\033[K");
        m_statusShown = false;
        out(text);
        drawStatus();
        std::string why;
        flushStream(Stream::Out, why);
    }
    void setState(const std::string& port, const std::string& state)
    {
        m_state[port] = state;
        drawStatus();
    }
    void drawStatus()
    {
        // When output goes to a file or pipe, or is JSON, the states are still recorded but never
        // drawn, which keeps escape sequences out of the output.
        if (!m_terminal)
            return;
        std::string s;
        // The map is ordered by port name, so each port keeps its place from one redraw to the
        // next, for example "A: done | B: waiting for Enter".
        for (const auto& [port, state] : m_state)
            s += (s.empty() ? "" : " | ") + port + ": " + state;
        out("\r\033[K" + s);
        m_statusShown = true;
        std::string why;
        flushStream(Stream::Out, why);
    }
    void finished(const Attempt& a)
    {
        if (m_json) {
            // In JSON mode finished attempts are the only thing this class writes to standard
            // output. Each is flushed at once, so a program reading the pipe sees it without
            // waiting for a buffer to fill.
            writeStream(Stream::Out, attemptJson(a), Encoding::Utf8);
            std::string why;
            flushStream(Stream::Out, why);
            return;
        }
        const char* colour = "";
        // Green for a pass, red for a failed or interrupted attempt, yellow for every other
        // outcome, including one added later without a case here.
        switch (a.outcome) {
        case Outcome::Pass: colour = "\033[32m"; break;
        case Outcome::Fail:
        case Outcome::Interrupted: colour = "\033[31m"; break;
        default: colour = "\033[33m"; break;
        }
        std::string text = localClock(a.finishedAt) + "  " + a.port + "  " +
                           (a.value.empty() ? (a.oldValue.empty() ? "-" : "(" + a.oldValue + ")") : a.value) + "  ";
        const std::string outcome = production::toString(a.outcome);
        text += m_colour ? colour + outcome + "\033[0m" : outcome;
        text += "  " + std::to_string(a.durationMs) + " ms";
        if (a.outcome != Outcome::Pass && !a.message.empty())
            text += "  " + a.message;
        if (!a.reason.empty())
            text += ": " + a.reason;
        line(text + "\n");
    }

    bool m_json;
    bool m_terminal = false;
    bool m_colour = false;
    bool m_statusShown = false;
    // Guards m_statusShown and m_state, and keeps the pieces of one event's output together.
    std::mutex m_mutex;
    // The latest state of each port. The constructor enters the ports of the run, so they all show
    // from the first draw.
    std::map<std::string, std::string> m_state;
};

struct RunArgs {
    production::EngineConfig config;
    std::string db;
    bool json = false;
    // Tells a --db that was given from one left out, so the default store is chosen by this flag
    // and not by db being empty.
    bool dbGiven = false;
};

// Accepts a whole decimal integer and nothing else. "12" gives 12 and "-3" gives -3; "12x", "+5",
// the empty string and a number too large for 64 bits give nothing.
std::optional<std::int64_t> number(const std::string& text)
{
    std::int64_t n = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || p != text.data() + text.size())
        return std::nullopt;
    return n;
}

bool readValuesFile(const std::string& path, std::vector<std::string>& lines, std::string& why)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "cannot read " + path;
        return false;
    }
    std::string line;
    // The file is opened in binary mode, so a CR before the newline is still there on every
    // platform and is taken off by hand.
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    // getline also stops the loop at the normal end of the file; only bad() marks a real read
    // error. Lines collected before such an error remain in the vector, so the caller must heed
    // the result.
    if (f.bad()) {
        why = "cannot read " + path;
        return false;
    }
    // A final empty line is the file's last line end, not a value.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return true;
}

} // namespace

int runCommand(const std::vector<std::string>& args)
{
    RunArgs r;
    auto& c = r.config;
    // These are defaults that --station and --operator may replace below. The host is copied here,
    // before the options are read, and so keeps the machine's name whatever station is given.
    c.station = hostName();
    c.host = c.station;
    c.operatorName = loginName();
    c.programVersion = PROJECT1_VERSION;
#ifdef _WIN32
    c.pid = ::_getpid();
#else
    c.pid = ::getpid();
#endif
    // Counts how often a value source and a policy were named. Each option overwrites the one
    // before it, so only these counts reveal a conflict, and naming the same option twice is
    // refused as well.
    int sources = 0, policies = 0;
    bool firstGiven = false;
    std::optional<std::regex> pattern; // --pattern: what a scanned line must match
    std::string options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the option and moves i past it. The argument is not inspected,
        // so a text starting with "--" works as a value; false means that the option came last.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size())
                return false;
            into = args[++i];
            return true;
        };
        std::string v;
        if (a == "run") {
            // The command word is still among the arguments. Anything else without a leading "--"
            // is taken as a port.
            continue;
        } else if (a.rfind("--", 0) != 0) {
            c.ports.push_back(a);
            continue;
        }
        options += (options.empty() ? "" : " ") + a;
        if (a == "--json") {
            r.json = true;
        } else if (a == "--db") {
            if (!value(r.db))
                return usageError("--db needs a store");
            r.dbGiven = true;
            // A PostgreSQL name can hold a password, so it is kept out of the options text, which
            // goes into the engine's configuration. A file name is added.
            if (!production::isPostgresName(r.db))
                options += " " + r.db;
        } else if (a == "--serial") {
            if (!value(v))
                return usageError("--serial needs a format");
            c.values.kind = production::ValueKind::Serial;
            c.values.format = v;
            ++sources;
            options += " " + v;
        } else if (a == "--first") {
            // The order matters: value() fills v, and only then may number() read it. Once both
            // have succeeded, the dereference below has a value.
            if (!value(v) || !number(v))
                return usageError("--first needs a number");
            c.values.first = *number(v);
            firstGiven = true;
            options += " " + v;
        } else if (a == "--pattern") {
            if (!value(v))
                return usageError("--pattern needs a regular expression");
            try {
                // The constructor throws on a malformed expression. Compiling it here turns that
                // into a usage error before any module is waited for.
                pattern.emplace(v, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                return usageError("--pattern is no regular expression: " + std::string(e.what()));
            }
            options += " --pattern " + v;
        } else if (a == "--values") {
            if (!value(v))
                return usageError("--values needs a file, or - for standard input");
            ++sources;
            options += " " + v;
            if (v == "-") {
                c.values.kind = production::ValueKind::Line;
            } else {
                c.values.kind = production::ValueKind::File;
                c.values.listName = v;
                std::string why;
                // The whole file is read now, so an unreadable one ends the command before the
                // store is opened.
                if (!readValuesFile(v, c.values.lines, why))
                    return usageError("--values: " + why);
            }
        } else if (a == "--value") {
            if (!value(v))
                return usageError("--value needs a text");
            c.values.kind = production::ValueKind::Fixed;
            c.values.text = v;
            ++sources;
            options += " " + v;
        } else if (a == "--if-empty") {
            c.policy.mode = production::Policy::Mode::IfEmpty;
            ++policies;
        } else if (a == "--overwrite") {
            c.policy.mode = production::Policy::Mode::Overwrite;
            ++policies;
        } else if (a == "--expect-old") {
            if (!value(v))
                return usageError("--expect-old needs the text the module must hold");
            c.policy = {production::Policy::Mode::ExpectOld, v};
            ++policies;
            options += " " + v;
        } else if (a == "--count") {
            if (!value(v) || !number(v) || *number(v) < 1)
                return usageError("--count needs a number of 1 or more");
            c.count = *number(v);
            options += " " + v;
        } else if (a == "--next") {
            if (!value(v) || (v != "enter" && v != "removal"))
                return usageError("--next takes enter or removal");
            c.next = v == "enter" ? production::NextMode::Enter : production::NextMode::Removal;
            options += " " + v;
        } else if (a == "--station") {
            if (!value(c.station) || c.station.empty())
                return usageError("--station needs a name");
            options += " " + c.station;
        } else if (a == "--operator") {
            if (!value(c.operatorName) || c.operatorName.empty())
                return usageError("--operator needs a name");
            options += " " + c.operatorName;
        } else {
            return usageError("unknown option " + a);
        }
    }
    c.options = options;
    // These checks wait until all arguments are read, because the options may come in any order:
    // --first may stand before --serial.
    if (c.ports.empty())
        return usageError("run needs at least one PORT");
    if (sources != 1)
        return usageError("run needs exactly one of --serial, --values or --value");
    if (firstGiven && c.values.kind != production::ValueKind::Serial)
        return usageError("--first goes with --serial");
    if (policies > 1)
        return usageError("--if-empty, --overwrite and --expect-old exclude each other");
    if (pattern && c.values.kind != production::ValueKind::Line)
        return usageError("--pattern goes with --values -");
    // Both would draw on the same reader, so a line meant as a value could be used up as an Enter,
    // and the other way round.
    if (c.values.kind == production::ValueKind::Line && c.next == production::NextMode::Enter)
        return usageError("--values - reads standard input; --next enter cannot share it");
    // An empty answer means that the configuration is accepted; otherwise the text says what is
    // wrong with it.
    if (auto why = production::checkConfig(c); !why.empty())
        return usageError(why);
    if (!r.dbGiven)
        r.db = defaultStore();

    BenchView view(r.json, c.ports);
    production::EngineHooks hooks;
    const std::string db = r.db;
    hooks.connect = [db] { return production::openStore(db); };
    std::atomic<bool> ending{false};
    // The reader has to exist before the engine, whose hooks use it, yet it must ask the engine
    // whether it is stopping. The pointer closes that circle and stays null until the engine is
    // built.
    production::Engine* engine = nullptr;
    LineReader reader([&] { return ending.load() || (engine && engine->stopping()); });
    hooks.nextLine = [&]() -> std::optional<std::string> {
        for (;;) {
            std::optional<std::string> line = reader.next();
            // A missing line, from end of input or a stop, is passed on without a match.
            // regex_match needs the whole line to fit: with MOD-\d{6}, "MOD-000012" goes through
            // and "MOD-0000012" is refused.
            if (!line || !pattern || std::regex_match(*line, *pattern))
                return line;
            // A misread or wrong label: no module gets it; the next line is awaited.
            err("project1-cli: refused " + *line + ": it does not match --pattern\n");
        }
    };
    // What was typed does not matter, and an empty line counts as Enter. False means that the
    // input ended or the run is stopping.
    hooks.waitEnter = [&](const std::string&) { return reader.next().has_value(); };
    // Test hook: stop at a named point of a module's cycle until killed, so
    // that a test can kill the program exactly there.
    if (const char* at = std::getenv("PROJECT1_RUN_PAUSE_AT"); at && *at) {
        const std::string point = at;
        hooks.checkpoint = [point](const char* name, const std::string& port) {
            if (point != name)
                return;
            err("project1-cli: paused at " + point + " on " + port + "\n");
            std::string why;
            // Flushed before the endless sleep, since nothing after it would ever push the message
            // out.
            flushStream(Stream::Err, why);
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        };
    }
    production::Engine e(c, hooks, view);
    // Set before the watcher and the run start, so the reader's stop check finds the engine from
    // the first wait on.
    engine = &e;
    // Ctrl+C, SIGTERM, SIGHUP: the handler only records it; this finishes the
    // module under way and ends the run.
    std::thread watcher([&] {
        while (!ending.load()) {
            if (stopsignal::received() != 0) {
                e.stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const production::Summary s = e.run();
    // Releases the watcher when the run ended without a signal; without this the join below would
    // wait forever.
    ending = true;
    watcher.join();
    view.clearStatus();

    // No run id means that the run never began, so there are no counts to print and only the
    // reason is shown.
    if (!s.setupFailure.empty() && s.runId == 0) {
        err("project1-cli: " + s.setupFailure + "\n");
        // Here the exit code depends on the wording: a setup failure that contains "refused", with
        // no store failure beside it, counts as bad usage. Rewording such a message changes the
        // code that callers see.
        return s.storeFailure.empty() && s.setupFailure.find("refused") != std::string::npos ? kRunBadUsage
                                                                                             : kRunStoreFailed;
    }
    const double hours = static_cast<double>(s.elapsed.count()) / 3600000.0;
    // Elapsed time is counted in milliseconds, 3,600,000 to the hour, and adding 0.5 rounds to the
    // nearest whole number. Ten passes in 1,300,000 ms are about 27.7 an hour, shown as 28. A run
    // of no length gives 0 instead of a division by zero.
    const int perHour = hours > 0 ? static_cast<int>(static_cast<double>(s.passed) / hours + 0.5) : 0;
    std::ostringstream summary;
    summary << "Passed " << s.passed << ", failed " << s.failed << ", skipped " << s.skipped << ", repeats " << s.repeats;
    if (s.recovered)
        summary << ", recovered " << s.recovered;
    if (s.interrupted)
        summary << ", interrupted earlier " << s.interrupted;
    if (!s.firstValue.empty())
        summary << "; first " << s.firstValue << ", last " << s.lastValue;
    summary << "; " << perHour << " modules per hour.\n";
    // With --json the summary goes to standard error, which leaves standard output with nothing
    // but attempt records.
    if (r.json)
        err(summary.str());
    else
        out(summary.str());
    // The checks run from the gravest result down: a store failure hides failed attempts, and
    // failed attempts hide used-up values. A setup failure that gets this far belongs to a run
    // that did begin, and its message is printed only if neither of the others applies.
    if (!s.storeFailure.empty())
        return kRunStoreFailed;
    if (s.failed > 0)
        return kRunFailures;
    if (!s.setupFailure.empty()) {
        err("project1-cli: " + s.setupFailure + "\n");
        return kRunValuesUsedUp;
    }
    return kRunDone;
}

namespace {

// --since: "2026-12-16", "2026-12-16T08:00[:SS]" local, or with a final Z UTC.
std::optional<std::string> sinceUtc(const std::string& text)
{
    std::tm tm{};
    int n = 0;
    const bool utc = !text.empty() && text.back() == 'Z';
    const std::string t = utc ? text.substr(0, text.size() - 1) : text;
    int consumed = 0;
    // %n stores how many characters were used and does not add to the result, so three matched
    // fields return 3. A plain date uses all 10 of its characters and leaves the time at midnight.
    n = std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &consumed);
    if (n != 3)
        return std::nullopt;
    if (static_cast<std::size_t>(consumed) < t.size()) {
        int more = 0;
        const char* rest = t.c_str() + consumed;
        // A space is accepted in place of the T. After "T08:00" more is 6, so rest then points at
        // optional seconds or at the end of the text.
        if (std::sscanf(rest, "T%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &more) != 2 &&
            std::sscanf(rest, " %2d:%2d%n", &tm.tm_hour, &tm.tm_min, &more) != 2)
            return std::nullopt;
        rest += more;
        if (*rest == ':') {
            int secs = 0;
            if (std::sscanf(rest, ":%2d%n", &tm.tm_sec, &secs) != 1)
                return std::nullopt;
            rest += secs;
        }
        // Anything left over makes the whole text invalid, so a mistyped ending is not silently
        // dropped.
        if (*rest != '\0')
            return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Makes mktime work out for itself whether daylight saving time held at that moment; a 0 would
    // declare standard time and move summer times by the clock change.
    tm.tm_isdst = -1;
    const std::time_t when = utc ? ::timegm(&tm) : std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1))
        return std::nullopt;
    std::tm g{};
    ::gmtime_r(&when, &g);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
                  g.tm_hour, g.tm_min, g.tm_sec);
    return std::string(buf);
}

// RFC 4180: quoted when it holds a comma, a quote, CR or LF; quotes doubled.
std::string csvField(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string o = "\"";
    for (const char ch : s) {
        if (ch == '"')
            o += '"';
        o += ch;
    }
    return o + "\"";
}

} // namespace

int reportCommand(const std::vector<std::string>& args)
{
    std::string db;
    bool dbGiven = false, csv = false, json = false;
    production::Query q;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size())
                return false;
            into = args[++i];
            return true;
        };
        std::string v;
        if (a == "report") {
            // As in runCommand, the command word is still in the list. Here any other bare word is
            // refused further down, as a report takes no ports.
            continue;
        } else if (a == "--db") {
            if (!value(db))
                return usageError("--db needs a store");
            dbGiven = true;
        } else if (a == "--csv") {
            csv = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--since") {
            if (!value(v))
                return usageError("--since needs a time");
            const auto s = sinceUtc(v);
            if (!s)
                return usageError("--since " + v + ": not a time such as 2026-12-16 or 2026-12-16T08:00");
            q.since = *s;
        } else if (a == "--value") {
            if (!value(q.value))
                return usageError("--value needs a text");
        } else if (a == "--outcome") {
            if (!value(v) || !production::outcomeFromString(v))
                return usageError("--outcome takes pass, fail, skipped, repeat, interrupted or reserved");
            // Parsed a second time, now for its value; the check above has shown that the name is
            // known.
            q.outcome = production::outcomeFromString(v);
        } else {
            return usageError(a.rfind("--", 0) == 0 ? "unknown option " + a : "report takes no " + a);
        }
    }
    if (csv && json)
        return usageError("--csv and --json exclude each other");
    // Decided after the loop, so the default path is worked out only when no store was named.
    if (!dbGiven)
        db = defaultStore();
    // A report reads: a mistyped file name must not become an empty store.
    if (!production::isPostgresName(db) && !std::filesystem::exists(db)) {
        err("project1-cli: no store at " + db + "\n");
        return kRunStoreFailed;
    }
    auto opened = production::openStore(db);
    // opened.value may be used only once this check has passed; the same holds for rows.value
    // below.
    if (!opened.ok()) {
        err("project1-cli: " + opened.status.what + "\n");
        return kRunStoreFailed;
    }
    if (auto st = opened.value->migrate(); !st.ok()) {
        err("project1-cli: " + st.what + "\n");
        return kRunStoreFailed;
    }
    const auto rows = opened.value->attempts(q);
    if (!rows.ok()) {
        err("project1-cli: " + rows.status.what + "\n");
        return kRunStoreFailed;
    }
    if (json) {
        // The records have the same form as those a run prints with --json. If nothing matches,
        // nothing is printed and the command still succeeds.
        for (const Attempt& a : rows.value)
            writeStream(Stream::Out, attemptJson(a), Encoding::Utf8);
        return kRunDone;
    }
    if (csv) {
        // The 19 names here and the 19 fields below must stay in step, since only their position
        // ties a value to its column. The header is printed even when no attempt matches.
        std::string o = "id,run_id,started_at,finished_at,station,operator,program_version,port,device,kind,value,"
                        "old_value,read_back,outcome,message,reason,duration_ms,exchange,earlier_id\r\n";
        for (const Attempt& a : rows.value) {
            const std::vector<std::string> f{std::to_string(a.id), std::to_string(a.runId), a.startedAt, a.finishedAt,
                                             a.station, a.operatorName, a.programVersion, a.port, a.device,
                                             production::toString(a.kind), a.value, a.oldValue, a.readBack,
                                             production::toString(a.outcome), a.message, a.reason,
                                             std::to_string(a.durationMs), a.exchange, std::to_string(a.earlierId)};
            for (std::size_t i = 0; i < f.size(); ++i)
                o += (i ? "," : "") + csvField(f[i]);
            o += "\r\n";
        }
        out(o);
        return kRunDone;
    }
    // A table for people: local times, one attempt a line.
    std::string o = "ID\tTIME\tSTATION\tOPERATOR\tPORT\tVALUE\tOUTCOME\tMS\tREASON\n";
    for (const Attempt& a : rows.value) {
        // The same notation as on the bench: an old value in brackets when none was given out, "-"
        // when there is neither.
        std::string value = a.value.empty() ? (a.oldValue.empty() ? "-" : "(" + a.oldValue + ")") : a.value;
        // The time shown is when the attempt started, whereas the live line of a run shows when it
        // finished.
        o += std::to_string(a.id) + "\t" + localClock(a.startedAt) + "\t" + a.station + "\t" + a.operatorName + "\t" +
             a.port + "\t" + value + "\t" + production::toString(a.outcome) + "\t" + std::to_string(a.durationMs) +
             "\t" + (a.reason.empty() ? a.message : a.message + ": " + a.reason) + "\n";
    }
    out(o);
    return kRunDone;
}

} // namespace cli

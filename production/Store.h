#pragma once

// The record of production runs: one row per run, one row per attempt at a
// module, and the counters values are drawn from. The engine talks to a store
// only through this interface; SqliteStore and PgStore implement it over the
// same tables (Schema.h), tests put a fake behind it.
//
// Exactly once: reserve() draws a value and commits a row with outcome
// "reserved" in one transaction, before the first byte of Set Data leaves;
// finish() records the outcome in a second transaction. A value of a unique
// kind (serial, file, line) is in at most one given row ever (the database
// enforces it with a unique index), whatever the outcome.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace production {

enum class Outcome { Reserved, Pass, Fail, Skipped, Repeat, Interrupted };

// "reserved", "pass", "fail", "skipped", "repeat", "interrupted".
const char* toString(Outcome outcome);
std::optional<Outcome> outcomeFromString(std::string_view text);

// Where a value comes from; stored with each given value.
enum class ValueKind {
    Serial, // a counter in the store and a format: MOD-{n:06}
    File,   // the next line of a list not given out before
    Line,   // a line typed or scanned for this module (--values -)
    Fixed,  // the same text for every module: not unique, never a repeat
};
const char* toString(ValueKind kind);
std::optional<ValueKind> valueKindFromString(std::string_view text);

// A store's failure, as a value. `what` is "what failed: why" in words.
struct StoreStatus {
    enum class Kind {
        None,
        Failed,      // the store could not be read or written
        Exhausted,   // no value left to give (every line of the file given)
        AlreadyGiven, // a Line value this store has given out before
        Schema,      // the store's schema is newer than this program knows
    };
    Kind kind = Kind::None;
    std::string what;

    bool ok() const { return kind == Kind::None; }
    static StoreStatus success() { return {}; }
    static StoreStatus failure(std::string what, Kind kind = Kind::Failed) { return {kind, std::move(what)}; }
};

template <class T>
struct StoreResult {
    StoreStatus status;
    T value{};
    bool ok() const { return status.ok(); }
};

// One row of `attempts`. Times are UTC, ISO 8601 with milliseconds
// ("2026-12-16T19:23:03.123Z"); empty: not yet.
struct Attempt {
    std::int64_t id = 0;
    std::int64_t runId = 0;
    std::string startedAt;
    std::string finishedAt;
    std::string station;
    std::string operatorName; // column `operator`
    std::string programVersion;
    std::string port;   // as given on the command line
    std::string device; // the path it led to, stable name, VID:PID, USB serial number where known
    ValueKind kind = ValueKind::Fixed;
    std::string value;     // the value given out (empty for skipped and repeat)
    std::string oldValue;  // what the module held before
    std::string readBack;  // what the module answered after the Set
    Outcome outcome = Outcome::Reserved;
    std::string message;   // the window's words
    std::string reason;    // why, for a failure; what was found, for skipped
    std::int64_t durationMs = 0;
    std::string exchange;  // every line sent and received (serial/Transcript.h)
    std::int64_t earlierId = 0; // repeat: the attempt that gave the module's value; recovered: the reservation's own id
    std::int64_t counter = 0;   // Serial: the number drawn

    bool operator==(const Attempt&) const = default;
};

// One row of `runs`.
struct Run {
    std::int64_t id = 0;
    std::string startedAt;
    std::string finishedAt;
    std::string station;
    std::string operatorName;
    std::string programVersion;
    std::string options; // the command line's options, as one text
    std::string host;
    std::int64_t pid = 0;
};

// What to draw for one module.
struct ValueRequest {
    ValueKind kind = ValueKind::Fixed;
    std::string format;              // Serial: the format, also the counter's name
    std::int64_t first = 1;          // Serial: the first number when the counter is new (or higher than it)
    std::string listName;            // File: the file's name as given (for the record)
    std::vector<std::string> lines;  // File: every value, in order
    std::string text;                // Line and Fixed: the value
};

// The reservation made: the row's id and the value it holds.
struct Reservation {
    std::int64_t attemptId = 0;
    std::string value;
    std::int64_t counter = 0; // Serial: the number drawn
};

// Which rows report() returns; empty fields match everything.
struct Query {
    std::string since;   // started_at >= since (UTC ISO 8601, as stored)
    std::string value;   // value or old_value equal to this
    std::optional<Outcome> outcome;
};

// A reservation still open, with what is known of the run that made it.
struct OpenReservation {
    Attempt attempt;
    Run run;
};

class Store {
public:
    virtual ~Store() = default;

    // Where the store is, for the first line a run prints (no password).
    virtual std::string describe() const = 0;

    // Creates the tables when missing and migrates older ones; refuses a
    // schema newer than this program's (Kind::Schema).
    virtual StoreStatus migrate() = 0;

    // A new run row; its id.
    virtual StoreResult<std::int64_t> beginRun(const Run& run) = 0;
    virtual StoreStatus endRun(std::int64_t runId, const std::string& finishedAt) = 0;

    // Draws the value and commits a row (attempt's fields, outcome Reserved)
    // in one transaction. Serial: the counter `format` moves on by one (from
    // max(counter, first)). File: the first line not given out before.
    // Line: the text, unless given out before (AlreadyGiven). Fixed: the text.
    virtual StoreResult<Reservation> reserve(const Attempt& attempt, const ValueRequest& request) = 0;

    // Records the outcome of a reserved attempt (row `attempt.id`): finished_at,
    // read_back, outcome, message, reason, duration_ms, exchange, old_value, device.
    virtual StoreStatus finish(const Attempt& attempt) = 0;

    // Records a whole attempt that gave out nothing (skipped, repeat, a
    // failure before the reservation); its id.
    virtual StoreResult<std::int64_t> record(const Attempt& attempt) = 0;

    // Reservations whose outcome is still "reserved", oldest first.
    virtual StoreResult<std::vector<OpenReservation>> openReservations() = 0;
    // Marks a reserved row interrupted (only if still reserved).
    virtual StoreStatus markInterrupted(std::int64_t attemptId, const std::string& finishedAt) = 0;

    // The earliest row that gave out `value` (a unique kind: not Fixed), if any.
    virtual StoreResult<std::optional<Attempt>> findGiven(const std::string& value) = 0;

    // Rows matching `query`, by id.
    virtual StoreResult<std::vector<Attempt>> attempts(const Query& query) = 0;
};

// Where the SQLite store goes when --db is not given:
// $XDG_DATA_HOME/project1/runs.sqlite, else $HOME/.local/share/project1/runs.sqlite.
// Empty when neither is set.
std::string defaultStorePath(const char* xdgDataHome, const char* home);

// Opens the store a --db text names: "postgresql://..." / "postgres://..." or
// a libpq connection string ("host=... dbname=...") is PostgreSQL (when built
// in: PROJECT1_WITH_PG), anything else an SQLite file (its folder is made).
// The store is not yet migrated.
StoreResult<std::unique_ptr<Store>> openStore(const std::string& target);

// True when `target` names a PostgreSQL database rather than a file.
bool isPostgresName(std::string_view target);

// The UTC time as stored: "2026-12-16T19:23:03.123Z".
std::string utcTimestamp();

} // namespace production

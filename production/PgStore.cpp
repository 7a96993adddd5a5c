/*
 * Keeps runs, and the values handed out to their attempts, in a PostgreSQL database that several
 * stations can draw from at once. The constructor connects and leaves the outcome in m_status,
 * which the operations on the database test first; migrate must have made the tables before the
 * others are used. Statements go through exec, which reopens a lost connection only outside a
 * transaction. reserve wraps each try of reserveOnce in its own transaction and draws again when
 * the insert is refused. finish later completes the reserved row, while openReservations and
 * markInterrupted serve the rows that were never completed.
 */
#include "production/PgStore.h"

#include "production/Engine.h"
#include "production/Schema.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>

namespace production {

// Owns the PGresult alone: a copy would clear it twice, so exec hands it round in a shared_ptr.
// PQclear accepts null, which covers a statement that gave no result.
struct PgStore::Result {
    PGresult* res = nullptr;
    ~Result() { PQclear(res); }
    int rows() const { return PQntuples(res); }
    // A NULL column reads as an empty string, so callers cannot tell the two apart.
    std::string text(int row, int col) const
    {
        return std::string(PQgetvalue(res, row, col), static_cast<std::size_t>(PQgetlength(res, row, col)));
    }
    // Results arrive as text, so numbers are parsed here. A NULL or empty field, or a number too
    // large for 64 bits, leaves n at 0.
    std::int64_t integer(int row, int col) const
    {
        std::int64_t n = 0;
        const char* p = PQgetvalue(res, row, col);
        std::from_chars(p, p + PQgetlength(res, row, col), n);
        return n;
    }
};

namespace {

// Another station's row holds the value (unique_violation), or two
// transactions crossed (serialization_failure, deadlock_detected): draw again.
bool drawAgain(const char* sqlState)
{
    // An error raised by libpq itself may carry no SQLSTATE; null then counts as no reason to draw
    // again.
    const std::string state = sqlState ? sqlState : "";
    return state == "23505" || state == "40001" || state == "40P01";
}

// Bounds the draws of one reserve() call, so that a station that keeps losing its value to others
// gets an error in the end instead of looping on.
constexpr int kDrawTries = 50;

// attemptFrom reads by position, so this order is fixed: id is column 0, counter is 19.
// openReservations repeats the same twenty columns before it adds the run's own.
constexpr std::string_view kSelectAttempt =
    "SELECT id, run_id, started_at, finished_at, station, operator, program_version, port, device, kind, value, "
    "old_value, read_back, outcome, message, reason, duration_ms, exchange, earlier_id, counter FROM attempts";

// What counts as given out. A reserved or interrupted row still uses its value up; fixed values
// may be repeated and so do not count.
constexpr const char* kGivenCondition = "kind <> 'fixed' AND value <> '' AND outcome NOT IN ('skipped','repeat')";

// Needs an existing row whose first twenty columns are those of kSelectAttempt; further columns
// may follow.
Attempt attemptFrom(const PgStore::Result& r, int row)
{
    Attempt a;
    a.id = r.integer(row, 0);
    a.runId = r.integer(row, 1);
    a.startedAt = r.text(row, 2);
    a.finishedAt = r.text(row, 3);
    a.station = r.text(row, 4);
    a.operatorName = r.text(row, 5);
    a.programVersion = r.text(row, 6);
    a.port = r.text(row, 7);
    a.device = r.text(row, 8);
    // A kind this program does not know reads as Fixed, and an unknown outcome below as Fail, so
    // one odd row does not stop the reading of the others.
    a.kind = valueKindFromString(r.text(row, 9)).value_or(ValueKind::Fixed);
    a.value = r.text(row, 10);
    a.oldValue = r.text(row, 11);
    a.readBack = r.text(row, 12);
    a.outcome = outcomeFromString(r.text(row, 13)).value_or(Outcome::Fail);
    a.message = r.text(row, 14);
    a.reason = r.text(row, 15);
    a.durationMs = r.integer(row, 16);
    a.exchange = r.text(row, 17);
    a.earlierId = r.integer(row, 18);
    a.counter = r.integer(row, 19);
    return a;
}

// The length of the valid UTF-8 sequence at `i`, 0 if there is none.
std::size_t utf8Sequence(const std::string& s, std::size_t i)
{
    // char may be signed: without the cast a byte such as 0xC3 could turn negative and pass for
    // ASCII in the test below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
        return c == 0 ? 0 : 1; // PostgreSQL's text holds no NUL
    // n is the length the first byte announces, min the smallest code point that needs that
    // length, cp the bits gathered so far.
    std::size_t n;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid; testing this first keeps the loop
    // inside s.
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        // Each further byte adds six bits: C3 A9 starts with cp = 3 and ends at 3 * 64 + 0x29 =
        // 0xE9.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses sequences of the right shape with a wrong meaning: C0 80 gives 0, below the minimum
    // 0x80; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code
    // point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Where the database is, for messages: never the password.
std::string whereOf(PGconn* conn, const std::string& target)
{
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        // The URI's part before a password or user: scheme and host only.
        const auto at = target.find('@');
        if (target.starts_with("postgres")) {
            const auto scheme = target.find("://");
            return at == std::string::npos ? target : target.substr(0, scheme + 3) + "..." + target.substr(at);
        }
        return "the PostgreSQL database";
    }
    // libpq may return null for these, from which a std::string must not be built.
    const std::string host = PQhost(conn) ? PQhost(conn) : "";
    const std::string port = PQport(conn) ? PQport(conn) : "";
    const std::string db = PQdb(conn) ? PQdb(conn) : "";
    return "database " + db + " on " + host + (port.empty() ? "" : " port " + port);
}

// Takes line breaks and blanks off the end, since libpq ends its messages with a newline; breaks
// inside the text stay. Null gives an empty string.
std::string firstLine(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

// Moves from sequence to sequence and stops at the first bad byte. Empty text passes; a NUL byte
// does not, because utf8Sequence refuses it.
bool isUtf8(const std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8Sequence(bytes, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Text that is valid throughout comes back untouched, backslashes included; one bad byte anywhere
// has the whole string rewritten. The bytes 41 FF 5C become A, then \xFF, then two backslashes.
std::string pgText(const std::string& bytes)
{
    if (isUtf8(bytes))
        return bytes;
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8Sequence(bytes, i);
        if (n == 0) {
            // High half first: 0xE9 gives E (14), then 9. Moving on by a single byte lets the scan
            // pick up at the next valid sequence.
            const auto u = static_cast<unsigned char>(bytes[i]);
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
            ++i;
        } else if (bytes[i] == '\\') {
            // Doubled, so that a backslash of the input is not taken for the start of an escape
            // written here.
            out += "\\\\";
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

// A failed connection is not thrown but kept in m_status. Nothing sets m_status after the
// constructor, so a store that failed here stays unusable.
PgStore::PgStore(std::string target) : m_target(std::move(target))
{
    // Settings of our own after the user's: UTF-8 on the wire, UTC, and a
    // commit that waits for the disk, whatever the server's default.
    const char* keys[] = {"dbname", "client_encoding", "options", "application_name", "connect_timeout", nullptr};
    // A named string because values below holds only a pointer into it, which must be good until
    // the connect call returns.
    const std::string options = "-c synchronous_commit=on -c TimeZone=UTC";
    const char* values[] = {m_target.c_str(), "UTF8", options.c_str(), "project1", "10", nullptr};
    // expand_dbname: the first dbname is a whole connection string or URI,
    // whose own settings win over the ones after it only where we give none.
    m_conn = PQconnectdbParams(keys, values, 1);
    // Must come before the status test: failure() puts m_where into its message.
    m_where = whereOf(m_conn, m_target);
    if (!m_conn) {
        m_status = StoreStatus::failure("PostgreSQL store: out of memory");
        return;
    }
    if (PQstatus(m_conn) != CONNECTION_OK)
        m_status = failure("cannot connect", PQerrorMessage(m_conn));
}

// libpq hands out a PGconn even when the connection failed, so it has to be freed in that case
// too; null is ignored.
PgStore::~PgStore()
{
    PQfinish(m_conn);
}

std::string PgStore::describe() const
{
    return "PostgreSQL " + m_where;
}

StoreStatus PgStore::failure(const std::string& what, const std::string& why) const
{
    return StoreStatus::failure("PostgreSQL store (" + m_where + "): " + what + ": " + firstLine(why.c_str()));
}

// Called by exec before each statement; an empty status means it may be sent. PQstatus tells only
// what libpq has noticed so far, so a line that dropped unseen passes here and the statement
// itself then fails.
StoreStatus PgStore::connectionUsable()
{
    if (!m_conn)
        return m_status;
    if (PQstatus(m_conn) == CONNECTION_OK)
        return {};
    // Inside a transaction the work so far is lost with the connection: the
    // operation fails rather than go on outside it.
    if (m_inTransaction)
        return failure("the connection is lost", PQerrorMessage(m_conn));
    // Once: the server may have been restarted. A statement under way when
    // the line went is not repeated; its transaction was rolled back.
    PQreset(m_conn);
    // PQreset connects with the constructor's parameters, so the session settings hold on the new
    // connection too. A failure here is not kept in m_status, so the next statement tries again.
    if (PQstatus(m_conn) != CONNECTION_OK)
        return failure("the connection is lost", PQerrorMessage(m_conn));
    return {};
}

// Values travel apart from the SQL as $1, $2 and so on, so quotes in them need no escaping. A
// refused statement returns both a failed status and a result; without a usable connection the
// value is null, so test it before reading an SQLSTATE.
StoreResult<std::shared_ptr<PgStore::Result>> PgStore::exec(const std::string& what, const std::string& sql,
                                                              const std::vector<std::string>& params)
{
    if (auto st = connectionUsable(); !st.ok())
        return {st};
    // Pointers into params, which must stay unchanged until PQexecParams returns.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params)
        values.push_back(p.c_str());
    auto result = std::make_shared<Result>();
    result->res = PQexecParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    // With no result at all, the reason stands on the connection and not on the result.
    const ExecStatusType st = result->res ? PQresultStatus(result->res) : PGRES_FATAL_ERROR;
    // COMMAND_OK answers a statement that yields no rows by nature, TUPLES_OK a SELECT or
    // RETURNING, even one that found nothing.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        StoreResult<std::shared_ptr<Result>> out{failure(what, result->res ? PQresultErrorMessage(result->res)
                                                                          : PQerrorMessage(m_conn))};
        out.value = result; // for the SQLSTATE
        return out;
    }
    return {{}, result};
}

// The flag is set only by a BEGIN that worked; while it is set, connectionUsable refuses to
// reconnect.
StoreStatus PgStore::begin()
{
    auto st = execOnly("begin", "BEGIN");
    m_inTransaction = st.ok();
    return st;
}

// The flag is cleared even when COMMIT fails; left set, it would keep the next statement from
// reopening a dead connection.
StoreStatus PgStore::commit(const std::string& what)
{
    auto st = execOnly(what, "COMMIT");
    m_inTransaction = false;
    return st;
}

// The status is dropped because the callers already have a failure to report, and on a lost
// connection the server ends the transaction itself. Clearing the flag lets the next begin()
// reconnect.
void PgStore::rollback()
{
    static_cast<void>(execOnly("rollback", "ROLLBACK"));
    m_inTransaction = false;
}

StoreStatus PgStore::execOnly(const std::string& what, const std::string& sql, const std::vector<std::string>& params)
{
    return exec(what, sql, params).status;
}

// The whole change is one transaction, and PostgreSQL undoes CREATE TABLE on rollback as well, so
// a failure part way leaves the database as it was.
StoreStatus PgStore::migrate()
{
    if (!m_status.ok())
        return m_status;
    if (auto st = begin(); !st.ok())
        return st;
    // Each early return below rolls back through this destructor. done is set before commit() is
    // called, since commit() clears the transaction flag whatever the outcome.
    struct Rollback {
        PgStore* store;
        bool done = false;
        ~Rollback()
        {
            if (!done)
                store->rollback();
        }
    } rollback{this};
    // Two stations starting at once on a new database: one makes the tables,
    // the other waits here and finds them made.
    if (auto st = execOnly("locking the schema", "SELECT pg_advisory_xact_lock(7061726)"); !st.ok())
        return st;
    // Asked only once the lock is held, so tables another station has just made are seen.
    // to_regclass gives NULL for a missing table, where an error would abort the transaction.
    const auto table = exec("looking for the schema", "SELECT to_regclass('schema_version') IS NOT NULL");
    if (!table.ok())
        return table.status;
    std::int64_t version = 0;
    if (table.value->text(0, 0) == "t") {
        // MAX over an empty table is NULL; COALESCE makes it 0, the same as having no table.
        const auto v = exec("reading the schema's version", "SELECT COALESCE(MAX(version), 0) FROM schema_version");
        if (!v.ok())
            return v.status;
        version = v.value->integer(0, 0);
    }
    if (version > schema::kVersion)
        return StoreStatus::failure("PostgreSQL store (" + m_where + "): its schema is version " +
                                        std::to_string(version) + ", newer than this program knows (" +
                                        std::to_string(schema::kVersion) + "): use a newer program",
                                    StoreStatus::Kind::Schema);
    // Nothing was changed; the commit ends the transaction and with it the advisory lock.
    if (version == schema::kVersion) {
        rollback.done = true;
        return commit("commit");
    }
    for (const std::string& sql : schema::createStatements(schema::Dialect::Postgres))
        if (auto st = execOnly("making the tables", sql); !st.ok())
            return st;
    // Emptied first, so that the table holds a single row with the current version.
    if (auto st = execOnly("setting the schema's version", "DELETE FROM schema_version"); !st.ok())
        return st;
    if (auto st = execOnly("setting the schema's version", "INSERT INTO schema_version (version) VALUES ($1)",
                           {std::to_string(schema::kVersion)});
        !st.ok())
        return st;
    rollback.done = true;
    return commit("commit");
}

// RETURNING gives the new id in the same statement; attempts then carry it as their run_id.
StoreResult<std::int64_t> PgStore::beginRun(const Run& run)
{
    if (!m_status.ok())
        return {m_status};
    const auto r = exec("recording the run",
                        "INSERT INTO runs (started_at, station, operator, program_version, options, host, pid) "
                        "VALUES ($1,$2,$3,$4,$5,$6,$7) RETURNING id",
                        {pgText(run.startedAt), pgText(run.station), pgText(run.operatorName),
                         pgText(run.programVersion), pgText(run.options), pgText(run.host), std::to_string(run.pid)});
    if (!r.ok())
        return {r.status};
    return {{}, r.value->integer(0, 0)};
}

StoreStatus PgStore::endRun(std::int64_t runId, const std::string& finishedAt)
{
    if (!m_status.ok())
        return m_status;
    return execOnly("recording the run's end", "UPDATE runs SET finished_at = $1 WHERE id = $2",
                    {pgText(finishedAt), std::to_string(runId)});
}

// Makes no m_status test of its own, since reserve() has done so. It cannot see a row another
// station has not committed yet; that case shows up as a refused insert.
StoreResult<bool> PgStore::given(const std::string& value)
{
    const auto r = exec("looking up a value",
                        std::string("SELECT 1 FROM attempts WHERE value = $1 AND ") + kGivenCondition + " LIMIT 1",
                        {value});
    if (!r.ok())
        return {r.status};
    return {{}, r.value->rows() > 0};
}

// The nineteen values must stand in the order of schema::kAttemptColumns. a.value is the one free
// text sent without pgText, so both callers first see to it that it is valid UTF-8.
StoreResult<std::int64_t> PgStore::insertAttempt(const Attempt& a, bool& duplicate)
{
    duplicate = false;
    const auto r = exec("recording an attempt",
                        "INSERT INTO attempts (" + std::string(schema::kAttemptColumns) +
                            ") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19) RETURNING id",
                        {std::to_string(a.runId), pgText(a.startedAt), pgText(a.finishedAt), pgText(a.station),
                         pgText(a.operatorName), pgText(a.programVersion), pgText(a.port), pgText(a.device),
                         toString(a.kind), a.value, pgText(a.oldValue), pgText(a.readBack), toString(a.outcome),
                         pgText(a.message), pgText(a.reason), std::to_string(a.durationMs), pgText(a.exchange),
                         std::to_string(a.earlierId), std::to_string(a.counter)});
    if (!r.ok()) {
        // Only an answer from the server has an SQLSTATE; a lost connection leaves duplicate
        // false.
        duplicate = r.value && r.value->res && drawAgain(PQresultErrorField(r.value->res, PG_DIAG_SQLSTATE));
        return {r.status};
    }
    return {{}, r.value->integer(0, 0)};
}

// Picks a value by kind, then inserts the row that claims it. It relies on reserve() for the
// transaction: on failure the rollback there also takes back a step of the counter made here.
StoreResult<Reservation> PgStore::reserveOnce(const Attempt& attempt, const ValueRequest& request, bool& retry)
{
    retry = false;
    Reservation res;
    switch (request.kind) {
    case ValueKind::Serial: {
        // The counter's row stays locked until this transaction ends, so
        // stations drawing from one counter take turns.
        if (auto st = execOnly("making the counter",
                               "INSERT INTO counters (name, next_value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
                               {request.format, std::to_string(request.first)});
            !st.ok())
            return {st};
        // The insert above leaves an existing counter alone. FOR UPDATE waits for a station that
        // holds the row and then reads the number it left.
        const auto c = exec("reading the counter", "SELECT next_value FROM counters WHERE name = $1 FOR UPDATE",
                            {request.format});
        if (!c.ok())
            return {c.status};
        if (c.value->rows() != 1)
            return {failure("reading the counter", "the counter " + request.format + " is not there")};
        // first is a floor, not a reset: with the counter at 57, first = 100 starts at 100, while
        // first = 1 still starts at 57.
        std::int64_t n = std::max(request.first, c.value->integer(0, 0));
        // A number whose value was given out by another format is passed over.
        for (;; ++n) {
            const auto value = formatSerial(request.format, n);
            if (!value)
                return {StoreStatus::failure("--serial " + request.format + ": not a format")};
            const auto g = given(*value);
            if (!g.ok())
                return {g.status};
            if (!g.value) {
                res.value = *value;
                res.counter = n;
                break;
            }
        }
        // Stores the number after the one used: if 57 and 58 are found given, n stops at 59 and
        // next_value becomes 60.
        if (auto st = execOnly("moving the counter on", "UPDATE counters SET next_value = $2 WHERE name = $1",
                               {request.format, std::to_string(n + 1)});
            !st.ok())
            return {st};
        break;
    }
    case ValueKind::File: {
        // Goes on from the line where the last draw stopped, which relies on request.lines being
        // the same list on each call. With A, A, B the second A is found given once the first is
        // committed, and B is drawn.
        std::size_t i = m_fileCursor;
        for (; i < request.lines.size(); ++i) {
            const auto g = given(request.lines[i]);
            if (!g.ok())
                return {g.status};
            if (!g.value)
                break;
        }
        // Points at the line found, not past it: if the insert is refused, the next try tests this
        // line again and moves on only when it has been given by then.
        m_fileCursor = i;
        if (i == request.lines.size())
            return {StoreStatus::failure("every value of " + request.listName + " has been given out",
                                         StoreStatus::Kind::Exhausted)};
        res.value = request.lines[i];
        break;
    }
    case ValueKind::Line: {
        // If another station commits the text between this look and the insert, the insert is
        // refused and the next try ends here with AlreadyGiven.
        const auto g = given(request.text);
        if (!g.ok())
            return {g.status};
        if (g.value)
            return {StoreStatus::failure(request.text + " has been given out before", StoreStatus::Kind::AlreadyGiven)};
        res.value = request.text;
        break;
    }
    case ValueKind::Fixed: res.value = request.text; break;
    }
    if (!isUtf8(res.value))
        return {StoreStatus::failure("PostgreSQL store (" + m_where +
                                     "): the value is not UTF-8 text, which a PostgreSQL database keeps exactly; use an SQLite file")};
    // Kind, value, counter and outcome come from this draw, the rest from the caller. The row
    // stays reserved until finish() or markInterrupted() changes it.
    Attempt row = attempt;
    row.kind = request.kind;
    row.value = res.value;
    row.counter = res.counter;
    row.outcome = Outcome::Reserved;
    const auto id = insertAttempt(row, retry);
    if (!id.ok())
        return {id.status};
    res.attemptId = id.value;
    return {{}, res};
}

// Each try needs a transaction of its own, because PostgreSQL takes no further statements in one
// where a statement has failed. Failures that do not set retry, such as an exhausted list, go back
// at once.
StoreResult<Reservation> PgStore::reserve(const Attempt& attempt, const ValueRequest& request)
{
    if (!m_status.ok())
        return {m_status};
    StoreStatus last;
    for (int tries = 0; tries < kDrawTries; ++tries) {
        if (auto st = begin(); !st.ok())
            return {st};
        bool retry = false;
        auto r = reserveOnce(attempt, request, retry);
        if (!r.ok()) {
            rollback();
            if (!retry)
                return r;
            last = r.status;
            continue;
        }
        if (auto st = commit("committing the reservation"); !st.ok())
            return {st}; // not known to be given: the run stops, the next start looks
        return r;
    }
    return {last};
}

// Completes the row reserve() made, found by a.id. Kind, value and counter are not in the list, so
// what was given out cannot change here.
StoreStatus PgStore::finish(const Attempt& a)
{
    if (!m_status.ok())
        return m_status;
    const auto r = exec("recording the outcome",
                        "UPDATE attempts SET finished_at = $1, device = $2, old_value = $3, read_back = $4, outcome = $5, "
                        "message = $6, reason = $7, duration_ms = $8, exchange = $9, earlier_id = $10 WHERE id = $11",
                        {pgText(a.finishedAt), pgText(a.device), pgText(a.oldValue), pgText(a.readBack),
                         toString(a.outcome), pgText(a.message), pgText(a.reason), std::to_string(a.durationMs),
                         pgText(a.exchange), std::to_string(a.earlierId), std::to_string(a.id)});
    if (!r.ok())
        return r.status;
    // An UPDATE that matches no row still succeeds; only the row count, which libpq gives as text,
    // shows that the id is missing.
    if (std::string(PQcmdTuples(r.value->res)) != "1")
        return StoreStatus::failure("PostgreSQL store (" + m_where + "): attempt " + std::to_string(a.id) +
                                    " is not there");
    return {};
}

// Writes a row without a reservation, as a single statement that commits by itself. The duplicate
// flag is ignored, as there is no other value to draw.
StoreResult<std::int64_t> PgStore::record(const Attempt& attempt)
{
    if (!m_status.ok())
        return {m_status};
    Attempt row = attempt;
    if (!isUtf8(row.value))
        row.value = pgText(row.value); // skipped, repeat: what was found, not a value given
    bool duplicate = false;
    return insertAttempt(row, duplicate);
}

// Returns reserved rows of all stations, those of runs still going included; the run's station,
// host and pid let the caller tell them apart.
StoreResult<std::vector<OpenReservation>> PgStore::openReservations()
{
    if (!m_status.ok())
        return {m_status};
    const auto r = exec("reading open reservations",
                        "SELECT a.id, a.run_id, a.started_at, a.finished_at, a.station, a.operator, a.program_version, "
                        "a.port, a.device, a.kind, a.value, a.old_value, a.read_back, a.outcome, a.message, a.reason, "
                        "a.duration_ms, a.exchange, a.earlier_id, a.counter, r.station, r.host, r.pid, r.started_at, "
                        "r.finished_at FROM attempts a JOIN runs r ON r.id = a.run_id "
                        "WHERE a.outcome = 'reserved' ORDER BY a.id");
    if (!r.ok())
        return {r.status};
    StoreResult<std::vector<OpenReservation>> out;
    for (int row = 0; row < r.value->rows(); ++row) {
        OpenReservation o;
        o.attempt = attemptFrom(*r.value, row);
        o.run.id = o.attempt.runId;
        o.run.station = r.value->text(row, 20);
        o.run.host = r.value->text(row, 21);
        o.run.pid = r.value->integer(row, 22);
        o.run.startedAt = r.value->text(row, 23);
        o.run.finishedAt = r.value->text(row, 24);
        out.value.push_back(std::move(o));
    }
    return out;
}

// The outcome test keeps a row that has been finished meanwhile as it is; matching no row is not
// an error.
StoreStatus PgStore::markInterrupted(std::int64_t attemptId, const std::string& finishedAt)
{
    if (!m_status.ok())
        return m_status;
    return execOnly("marking an attempt interrupted",
                    "UPDATE attempts SET outcome = 'interrupted', finished_at = $1, "
                    "reason = 'The run ended before this attempt was recorded.' WHERE id = $2 AND outcome = 'reserved'",
                    {pgText(finishedAt), std::to_string(attemptId)});
}

// The row with the lowest id is returned. nullopt with a good status means not given, as opposed
// to a look-up that failed.
StoreResult<std::optional<Attempt>> PgStore::findGiven(const std::string& value)
{
    if (!m_status.ok())
        return {m_status};
    if (!isUtf8(value))
        return {{}, std::nullopt}; // never stored: a given value is UTF-8
    const auto r = exec("looking up a value",
                        std::string(kSelectAttempt) + " WHERE value = $1 AND " + kGivenCondition + " ORDER BY id LIMIT 1",
                        {value});
    if (!r.ok())
        return {r.status};
    if (r.value->rows() == 0)
        return {{}, std::nullopt};
    return {{}, attemptFrom(*r.value, 0)};
}

// Placeholders are numbered from params.size() just after each push, so they fit whichever filters
// are set: with value and outcome but no since, value is $1 and outcome $2.
StoreResult<std::vector<Attempt>> PgStore::attempts(const Query& q)
{
    if (!m_status.ok())
        return {m_status};
    std::string sql(kSelectAttempt);
    std::vector<std::string> params;
    // Gives each optional filter a condition to follow with AND.
    sql += " WHERE TRUE";
    if (!q.since.empty()) {
        params.push_back(pgText(q.since));
        sql += " AND started_at >= $" + std::to_string(params.size());
    }
    if (!q.value.empty()) {
        // Escaped like the stored old_value, or a search for bytes that are not UTF-8 would not
        // match. One placeholder serves both comparisons.
        params.push_back(pgText(q.value));
        const std::string n = "$" + std::to_string(params.size());
        sql += " AND (value = " + n + " OR old_value = " + n + ")";
    }
    if (q.outcome) {
        params.push_back(toString(*q.outcome));
        sql += " AND outcome = $" + std::to_string(params.size());
    }
    sql += " ORDER BY id";
    const auto r = exec("reading the record", sql, params);
    if (!r.ok())
        return {r.status};
    StoreResult<std::vector<Attempt>> out;
    for (int row = 0; row < r.value->rows(); ++row)
        out.value.push_back(attemptFrom(*r.value, row));
    return out;
}

// On failure the store is destroyed here and only its status goes back.
StoreResult<std::unique_ptr<Store>> openPgStore(const std::string& target)
{
    auto store = std::make_unique<PgStore>(target);
    if (!store->status().ok())
        return {store->status()};
    return {{}, std::move(store)};
}

} // namespace production

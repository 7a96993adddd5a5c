/*
 * Keeps runs, and the values handed out to their attempts, in one SQLite file that several
 * processes may share. The constructor opens the file and sets its journal, sync and waiting
 * behaviour, leaving any failure in m_status, which the public operations on the database test
 * first; migrate must have made the tables before the others are used. reserve picks a value and
 * inserts its row under the write lock, so no other writer can come between and no second draw is
 * needed. finish completes that row later. Stmt and Transaction clean up by themselves on each
 * early return.
 */
#include "production/SqliteStore.h"

#include "production/Engine.h"
#include "production/Schema.h"

#include <sqlite3.h>

namespace production {

namespace {

// A prepared statement, finalized when it dies.
class Stmt {
public:
    // An error in the SQL is kept in m_rc and comes out of step(), so callers test only there.
    // SQLite keeps its own copy of the text, so a temporary string will do.
    Stmt(sqlite3* db, std::string_view sql) : m_db(db)
    {
        m_rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr);
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool prepared() const { return m_rc == SQLITE_OK; }
    // Fills the next ? from the left. After an error it does nothing, so a chain of binds needs no
    // tests in between. SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers bind
    // temporaries.
    Stmt& bind(const std::string& text)
    {
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_text(m_stmt, ++m_index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(std::int64_t n)
    {
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_int64(m_stmt, ++m_index, n);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE, or an error (bind errors included).
    int step()
    {
        // ROW and DONE are answers of an earlier step, not errors. Anything else comes from
        // prepare, bind or a failed step and is handed back without running the statement.
        if (m_rc != SQLITE_OK && m_rc != SQLITE_ROW && m_rc != SQLITE_DONE)
            return m_rc;
        m_rc = sqlite3_step(m_stmt);
        return m_rc;
    }
    // sqlite3_column_text goes first because it may convert the column; sqlite3_column_bytes then
    // counts the converted text. NULL reads as an empty string.
    std::string text(int col) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_OK;
    // Number of the last parameter bound; SQLite counts them from 1, hence the increment before
    // use.
    int m_index = 0;
};

// Rolls back an open transaction unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : m_db(db) {}
    ~Transaction()
    {
        if (m_open)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // IMMEDIATE takes the write lock at once. With a plain BEGIN two stations could both read the
    // same state and clash only when they came to write.
    int begin()
    {
        const int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        m_open = rc == SQLITE_OK;
        return rc;
    }
    // A COMMIT that fails, for instance because the file is busy, can leave the transaction open;
    // m_open then stays set and the destructor rolls back.
    int commit()
    {
        const int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            m_open = false;
        return rc;
    }

private:
    sqlite3* m_db;
    bool m_open = false;
};

// attemptFrom reads by position, so this order is fixed: id is column 0, counter is 19.
constexpr std::string_view kSelectAttempt =
    "SELECT id, run_id, started_at, finished_at, station, operator, program_version, port, device, kind, value, "
    "old_value, read_back, outcome, message, reason, duration_ms, exchange, earlier_id, counter FROM attempts";

// c is the column where the attempt begins. The statement must stand on a row, that is, its last
// step() gave SQLITE_ROW.
Attempt attemptFrom(const Stmt& s, int c = 0)
{
    Attempt a;
    a.id = s.integer(c + 0);
    a.runId = s.integer(c + 1);
    a.startedAt = s.text(c + 2);
    a.finishedAt = s.text(c + 3);
    a.station = s.text(c + 4);
    a.operatorName = s.text(c + 5);
    a.programVersion = s.text(c + 6);
    a.port = s.text(c + 7);
    a.device = s.text(c + 8);
    // An unknown kind reads as Fixed, and an unknown outcome below as Fail, so the row can still
    // be listed.
    a.kind = valueKindFromString(s.text(c + 9)).value_or(ValueKind::Fixed);
    a.value = s.text(c + 10);
    a.oldValue = s.text(c + 11);
    a.readBack = s.text(c + 12);
    a.outcome = outcomeFromString(s.text(c + 13)).value_or(Outcome::Fail);
    a.message = s.text(c + 14);
    a.reason = s.text(c + 15);
    a.durationMs = s.integer(c + 16);
    a.exchange = s.text(c + 17);
    a.earlierId = s.integer(c + 18);
    a.counter = s.integer(c + 19);
    return a;
}

// What uses a value up: a reserved or interrupted row counts too, while fixed, skipped and repeat
// rows do not.
constexpr const char* kGivenCondition = "kind <> 'fixed' AND value <> '' AND outcome NOT IN ('skipped','repeat')";

} // namespace

// Nothing is thrown when opening fails: the first step that goes wrong leaves its message in
// m_status and the later ones are not tried.
SqliteStore::SqliteStore(std::string path) : m_path(std::move(path))
{
    const int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        m_status = failure("cannot open " + m_path);
        return;
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Several stations and ports share one file: wait for a writer rather
    // than fail at once.
    sqlite3_busy_timeout(m_db, 10000);
    // WAL: a commit appends to the log; FULL: the log is synced at every
    // commit, so a committed reservation survives a power loss.
    if (auto st = exec("PRAGMA journal_mode=WAL"); !st.ok()) {
        m_status = st;
        return;
    }
    // SQLite does not report an error when it cannot switch to WAL; it keeps the old mode. So the
    // mode is read back and compared.
    if (journalMode() != "wal") {
        m_status = StoreStatus::failure("SQLite store " + m_path + ": the WAL journal could not be turned on");
        return;
    }
    if (auto st = exec("PRAGMA synchronous=FULL"); !st.ok()) {
        m_status = st;
        return;
    }
    // SQLite keeps this setting per connection, so it has to be made at each opening.
    m_status = exec("PRAGMA foreign_keys=ON");
}

// Also needed after a failed open, which as a rule still gives a handle; null is ignored.
SqliteStore::~SqliteStore()
{
    sqlite3_close_v2(m_db);
}

std::string SqliteStore::describe() const
{
    return "SQLite " + m_path;
}

// sqlite3_errmsg speaks of the latest call on the connection, so this must be called before
// anything else uses m_db. Without a handle the one cause is lack of memory.
StoreStatus SqliteStore::failure(const std::string& what) const
{
    std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    return StoreStatus::failure("SQLite store " + m_path + ": " + what + ": " + why);
}

// For statements without parameters whose rows nobody needs. The SQL itself serves as the
// description in the message.
StoreStatus SqliteStore::exec(const char* sql)
{
    if (!m_db)
        return m_status;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return failure(sql);
    return {};
}

std::string SqliteStore::journalMode()
{
    Stmt s(m_db, "PRAGMA journal_mode");
    return s.step() == SQLITE_ROW ? s.text(0) : std::string();
}

// Reads the setting back from this connection; -1 means it could not be read.
int SqliteStore::synchronousLevel()
{
    Stmt s(m_db, "PRAGMA synchronous");
    return s.step() == SQLITE_ROW ? static_cast<int>(s.integer(0)) : -1;
}

// One transaction covers the look at the version and the making of the tables, so a second station
// starting at the same time waits at begin() and then finds the schema made. SQLite undoes CREATE
// TABLE on rollback too.
StoreStatus SqliteStore::migrate()
{
    if (!m_status.ok())
        return m_status;
    Transaction t(m_db);
    if (t.begin() != SQLITE_OK)
        return failure("begin");
    std::int64_t version = 0;
    {
        Stmt s(m_db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version'");
        const int rc = s.step();
        if (rc == SQLITE_ROW) {
            // MAX over an empty table gives one row holding NULL, which integer() reads as 0, the
            // same as having no table.
            Stmt v(m_db, "SELECT MAX(version) FROM schema_version");
            if (v.step() != SQLITE_ROW)
                return failure("reading the schema's version");
            version = v.integer(0);
        } else if (rc != SQLITE_DONE) {
            return failure("looking for the schema");
        }
    }
    if (version > schema::kVersion)
        return StoreStatus::failure("SQLite store " + m_path + ": its schema is version " + std::to_string(version) +
                                        ", newer than this program knows (" + std::to_string(schema::kVersion) +
                                        "): use a newer program",
                                    StoreStatus::Kind::Schema);
    // Nothing was written, so the rollback by the destructor of t loses nothing.
    if (version == schema::kVersion)
        return {};
    for (const std::string& sql : schema::createStatements(schema::Dialect::Sqlite))
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return failure("making the tables");
    // Emptied first, so that the table holds a single row with the current version.
    Stmt del(m_db, "DELETE FROM schema_version");
    if (del.step() != SQLITE_DONE)
        return failure("setting the schema's version");
    Stmt ins(m_db, "INSERT INTO schema_version (version) VALUES (?)");
    if (ins.bind(std::int64_t{schema::kVersion}).step() != SQLITE_DONE)
        return failure("setting the schema's version");
    // failure() builds its message before the destructor of t runs, so the ROLLBACK cannot replace
    // the error text.
    if (t.commit() != SQLITE_OK)
        return failure("commit");
    return {};
}

StoreResult<std::int64_t> SqliteStore::beginRun(const Run& run)
{
    if (!m_status.ok())
        return {m_status};
    Stmt s(m_db, "INSERT INTO runs (started_at, station, operator, program_version, options, host, pid) "
                 "VALUES (?,?,?,?,?,?,?)");
    s.bind(run.startedAt).bind(run.station).bind(run.operatorName).bind(run.programVersion).bind(run.options)
        .bind(run.host).bind(run.pid);
    if (s.step() != SQLITE_DONE)
        return {failure("recording the run")};
    // The rowid belongs to this connection's own last insert; other stations writing to the file
    // do not affect it.
    return {{}, sqlite3_last_insert_rowid(m_db)};
}

// A runId that matches no row is not an error here, whereas finish() does count the rows it
// changed.
StoreStatus SqliteStore::endRun(std::int64_t runId, const std::string& finishedAt)
{
    if (!m_status.ok())
        return m_status;
    Stmt s(m_db, "UPDATE runs SET finished_at = ? WHERE id = ?");
    if (s.bind(finishedAt).bind(runId).step() != SQLITE_DONE)
        return failure("recording the run's end");
    return {};
}

// Makes no m_status test, since reserve() has done so. Called inside that transaction, its answer
// holds until the commit because no one else can write.
StoreResult<bool> SqliteStore::given(const std::string& value)
{
    Stmt s(m_db, std::string("SELECT 1 FROM attempts WHERE value = ? AND ") + kGivenCondition + " LIMIT 1");
    const int rc = s.bind(value).step();
    if (rc == SQLITE_ROW)
        return {{}, true};
    if (rc == SQLITE_DONE)
        return {{}, false};
    return {failure("looking up a value")};
}

// Serves reserve(), inside its transaction, and record(), where the insert commits by itself. The
// nineteen binds must follow the order of schema::kAttemptColumns.
StoreResult<std::int64_t> SqliteStore::insertAttempt(const Attempt& a)
{
    Stmt s(m_db, "INSERT INTO attempts (" + std::string(schema::kAttemptColumns) +
                     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(a.runId).bind(a.startedAt).bind(a.finishedAt).bind(a.station).bind(a.operatorName).bind(a.programVersion)
        .bind(a.port).bind(a.device).bind(std::string(toString(a.kind))).bind(a.value).bind(a.oldValue)
        .bind(a.readBack).bind(std::string(toString(a.outcome))).bind(a.message).bind(a.reason).bind(a.durationMs)
        .bind(a.exchange).bind(a.earlierId).bind(a.counter);
    if (s.step() != SQLITE_DONE)
        return {failure("recording an attempt")};
    return {{}, sqlite3_last_insert_rowid(m_db)};
}

// Each failing return drops the whole draw through the destructor of t, a moved counter included,
// so a number is not used up by a reservation that did not succeed.
StoreResult<Reservation> SqliteStore::reserve(const Attempt& attempt, const ValueRequest& request)
{
    if (!m_status.ok())
        return {m_status};
    Transaction t(m_db);
    if (t.begin() != SQLITE_OK)
        return {failure("begin")};
    Reservation r;
    switch (request.kind) {
    case ValueKind::Serial: {
        // first is used as it is for a new counter and is a floor for an existing one: with
        // next_value 57, first = 100 starts at 100, while first = 1 starts at 57.
        std::int64_t n = request.first;
        {
            Stmt s(m_db, "SELECT next_value FROM counters WHERE name = ?");
            const int rc = s.bind(request.format).step();
            if (rc == SQLITE_ROW)
                n = std::max(n, s.integer(0));
            else if (rc != SQLITE_DONE)
                return {failure("reading the counter")};
        }
        // A number whose value was given out by another format is passed over.
        for (;; ++n) {
            const auto value = formatSerial(request.format, n);
            if (!value)
                return {StoreStatus::failure("--serial " + request.format + ": not a format")};
            const auto g = given(*value);
            if (!g.ok())
                return {g.status};
            if (!g.value) {
                r.value = *value;
                r.counter = n;
                break;
            }
        }
        // Makes the counter or moves it on in one statement. If 57 and 58 are found given, n stops
        // at 59 and 60 is stored.
        Stmt up(m_db, "INSERT INTO counters (name, next_value) VALUES (?, ?) "
                      "ON CONFLICT (name) DO UPDATE SET next_value = excluded.next_value");
        if (up.bind(request.format).bind(n + 1).step() != SQLITE_DONE)
            return {failure("moving the counter on")};
        break;
    }
    case ValueKind::File: {
        // Goes on from the line where the last draw stopped, which relies on request.lines being
        // the same list on each call. Repeated lines do no harm: in A, A, B the second A is found
        // given after the first.
        std::size_t i = m_fileCursor;
        for (; i < request.lines.size(); ++i) {
            const auto g = given(request.lines[i]);
            if (!g.ok())
                return {g.status};
            if (!g.value)
                break;
        }
        // Left on the line found, not past it: if the insert or commit fails, the next call tests
        // the same line again.
        m_fileCursor = i;
        if (i == request.lines.size())
            return {StoreStatus::failure("every value of " + request.listName + " has been given out",
                                         StoreStatus::Kind::Exhausted)};
        r.value = request.lines[i];
        break;
    }
    case ValueKind::Line: {
        // A text named by the caller has no substitute, so one that is already given ends the
        // reservation instead of moving on to another.
        const auto g = given(request.text);
        if (!g.ok())
            return {g.status};
        if (g.value)
            return {StoreStatus::failure(request.text + " has been given out before", StoreStatus::Kind::AlreadyGiven)};
        r.value = request.text;
        break;
    }
    // A fixed value may be used any number of times, so given() is not asked.
    case ValueKind::Fixed: r.value = request.text; break;
    }
    // Kind, value, counter and outcome come from this draw, the rest from the caller. The row
    // stays reserved until finish() or markInterrupted() changes it.
    Attempt row = attempt;
    row.kind = request.kind;
    row.value = r.value;
    row.counter = r.counter;
    row.outcome = Outcome::Reserved;
    const auto id = insertAttempt(row);
    if (!id.ok())
        return {id.status};
    // The value may be used only after this succeeds; until then the row can still vanish.
    if (t.commit() != SQLITE_OK)
        return {failure("committing the reservation")};
    r.attemptId = id.value;
    return {{}, r};
}

// Completes the row reserve() made. Kind, value and counter are not in the list, so what was given
// out cannot change here.
StoreStatus SqliteStore::finish(const Attempt& a)
{
    if (!m_status.ok())
        return m_status;
    Stmt s(m_db, "UPDATE attempts SET finished_at = ?, device = ?, old_value = ?, read_back = ?, outcome = ?, "
                 "message = ?, reason = ?, duration_ms = ?, exchange = ?, earlier_id = ? WHERE id = ?");
    s.bind(a.finishedAt).bind(a.device).bind(a.oldValue).bind(a.readBack).bind(std::string(toString(a.outcome)))
        .bind(a.message).bind(a.reason).bind(a.durationMs).bind(a.exchange).bind(a.earlierId).bind(a.id);
    if (s.step() != SQLITE_DONE)
        return failure("recording the outcome");
    // An UPDATE that matches no row also ends with SQLITE_DONE; only the count of changed rows
    // shows a missing id.
    if (sqlite3_changes(m_db) != 1)
        return StoreStatus::failure("SQLite store " + m_path + ": attempt " + std::to_string(a.id) + " is not there");
    return {};
}

StoreResult<std::int64_t> SqliteStore::record(const Attempt& attempt)
{
    if (!m_status.ok())
        return {m_status};
    return insertAttempt(attempt);
}

// Returns reserved rows of all stations, those of runs still going included; the run's station,
// host and pid let the caller tell them apart.
StoreResult<std::vector<OpenReservation>> SqliteStore::openReservations()
{
    if (!m_status.ok())
        return {m_status};
    Stmt s(m_db, "SELECT a.id, a.run_id, a.started_at, a.finished_at, a.station, a.operator, a.program_version, a.port, "
                 "a.device, a.kind, a.value, a.old_value, a.read_back, a.outcome, a.message, a.reason, a.duration_ms, "
                 "a.exchange, a.earlier_id, a.counter, r.station, r.host, r.pid, r.started_at, r.finished_at "
                 "FROM attempts a JOIN runs r ON r.id = a.run_id WHERE a.outcome = 'reserved' ORDER BY a.id");
    StoreResult<std::vector<OpenReservation>> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        OpenReservation o;
        o.attempt = attemptFrom(s);
        o.run.id = o.attempt.runId;
        // Columns 20 to 24 are the run's, right after the twenty attemptFrom has read.
        o.run.station = s.text(20);
        o.run.host = s.text(21);
        o.run.pid = s.integer(22);
        o.run.startedAt = s.text(23);
        o.run.finishedAt = s.text(24);
        out.value.push_back(std::move(o));
    }
    // The loop ends on an error as well as at the last row; without this test a list cut short
    // would pass for a whole one.
    if (rc != SQLITE_DONE)
        return {failure("reading open reservations")};
    return out;
}

// The outcome test keeps a row that has been finished meanwhile as it is; matching no row is not
// an error.
StoreStatus SqliteStore::markInterrupted(std::int64_t attemptId, const std::string& finishedAt)
{
    if (!m_status.ok())
        return m_status;
    Stmt s(m_db, "UPDATE attempts SET outcome = 'interrupted', finished_at = ?, "
                 "reason = 'The run ended before this attempt was recorded.' WHERE id = ? AND outcome = 'reserved'");
    if (s.bind(finishedAt).bind(attemptId).step() != SQLITE_DONE)
        return failure("marking an attempt interrupted");
    return {};
}

// The row with the lowest id is returned. nullopt with a good status means not given, as opposed
// to a look-up that failed.
StoreResult<std::optional<Attempt>> SqliteStore::findGiven(const std::string& value)
{
    if (!m_status.ok())
        return {m_status};
    Stmt s(m_db, std::string(kSelectAttempt) + " WHERE value = ? AND " + kGivenCondition + " ORDER BY id LIMIT 1");
    const int rc = s.bind(value).step();
    if (rc == SQLITE_ROW)
        return {{}, attemptFrom(s)};
    if (rc != SQLITE_DONE)
        return {failure("looking up a value")};
    return {{}, std::nullopt};
}

// The SQL is put together first and the values bound afterwards, so both runs of tests must name
// the same filters in the same order, or a value lands at the wrong ?.
StoreResult<std::vector<Attempt>> SqliteStore::attempts(const Query& q)
{
    if (!m_status.ok())
        return {m_status};
    std::string sql(kSelectAttempt);
    // Gives each optional filter a condition to follow with AND.
    sql += " WHERE 1=1";
    if (!q.since.empty())
        sql += " AND started_at >= ?";
    if (!q.value.empty())
        sql += " AND (value = ? OR old_value = ?)";
    if (q.outcome)
        sql += " AND outcome = ?";
    sql += " ORDER BY id";
    Stmt s(m_db, sql);
    if (!q.since.empty())
        s.bind(q.since);
    // Bound twice, because each ? is a parameter of its own and the filter compares both value and
    // old_value.
    if (!q.value.empty())
        s.bind(q.value).bind(q.value);
    if (q.outcome)
        s.bind(std::string(toString(*q.outcome)));
    StoreResult<std::vector<Attempt>> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
        out.value.push_back(attemptFrom(s));
    if (rc != SQLITE_DONE)
        return {failure("reading the record")};
    return out;
}

} // namespace production

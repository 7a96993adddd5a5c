// The SQLite store on files in temporary folders: the schema and its version,
// the journal and synchronous mode, draws from several connections at once,
// values that look like SQL, the queries report uses, and the engine over it.
#include "fakebench.h"

#include "production/Engine.h"
#include "production/Schema.h"
#include "production/SqliteStore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

using namespace production;

namespace {

// mkdtemp replaces the X's in place, hence the writable t.data(). Declare it before any store in a
// test: locals are destroyed in reverse order, so the store closes its files before the folder is
// removed.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "p1storeXXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Leaves kind, value and outcome at their defaults, since reserve fills them in; tests that call
// record set them themselves.
Attempt attemptIn(std::int64_t runId, std::string port = "p1")
{
    Attempt a;
    a.runId = runId;
    a.startedAt = utcTimestamp();
    a.station = "st";
    a.operatorName = "op";
    a.programVersion = "1";
    a.port = std::move(port);
    return a;
}

// Uses EXPECT because gtest's ASSERT macros return void and can't be used in a function with a
// result. The pid of 1 is looked for again when open reservations are read.
std::int64_t newRun(Store& s)
{
    Run r;
    r.startedAt = utcTimestamp();
    r.station = "st";
    r.operatorName = "op";
    r.programVersion = "1";
    r.host = "h";
    r.pid = 1;
    const auto id = s.beginRun(r);
    EXPECT_TRUE(id.ok()) << id.status.what;
    return id.value;
}

} // namespace

// Only an absolute first folder is used; null, empty or relative ones fall back to the home
// folder. With neither, the result is empty.
TEST(DefaultStorePath, Table)
{
    EXPECT_EQ(defaultStorePath("/x/data", "/home/u"), "/x/data/project1/runs.sqlite");
    EXPECT_EQ(defaultStorePath(nullptr, "/home/u"), "/home/u/.local/share/project1/runs.sqlite");
    EXPECT_EQ(defaultStorePath("", "/home/u"), "/home/u/.local/share/project1/runs.sqlite");
    EXPECT_EQ(defaultStorePath("relative", "/home/u"), "/home/u/.local/share/project1/runs.sqlite");
    EXPECT_EQ(defaultStorePath(nullptr, nullptr), "");
}

// A key=value string counts only with a known key, so neither x=1 nor a file path that contains an
// equals sign is taken for a database.
TEST(StoreName, PostgresOrFile)
{
    EXPECT_TRUE(isPostgresName("postgresql://u@h/db"));
    EXPECT_TRUE(isPostgresName("postgres://h/db"));
    EXPECT_TRUE(isPostgresName("host=/tmp dbname=runs"));
    EXPECT_TRUE(isPostgresName("dbname=runs"));
    EXPECT_FALSE(isPostgresName("runs.sqlite"));
    EXPECT_FALSE(isPostgresName("/tmp/a=b.sqlite"));
    EXPECT_FALSE(isPostgresName("x=1"));
}

// The width is fixed: 10 for the date, T, 8 for the time, a dot, 3 digits and Z make 24. That lets
// timestamps be compared as text.
TEST(UtcTimestamp, IsoWithMilliseconds)
{
    const std::string t = utcTimestamp();
    ASSERT_EQ(t.size(), 24u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_EQ(t.back(), 'Z');
}

TEST(SqliteStore, MakesItsFolderSchemaAndDurableJournal)
{
    TempDir dir;
    const std::string path = dir.path + "/deeper/runs.sqlite";
    auto opened = openStore(path);
    ASSERT_TRUE(opened.ok()) << opened.status.what;
    ASSERT_TRUE(opened.value->migrate().ok());
    // journalMode and synchronousLevel are called on the concrete class; the cast holds because a
    // plain path opens a SqliteStore.
    auto& s = static_cast<SqliteStore&>(*opened.value);
    EXPECT_EQ(s.journalMode(), "wal");
    // In WAL mode FULL syncs the log at every commit, so a committed reservation outlasts a power
    // cut; NORMAL could lose the latest ones.
    EXPECT_EQ(s.synchronousLevel(), 2) << "FULL";
    // Migrating again changes nothing; the version is recorded.
    ASSERT_TRUE(s.migrate().ok());
    // A raw connection of its own reads what is really in the file, not what the store reports
    // about itself.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(version) FROM schema_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // One row after two migrations: the second must not record the version again.
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_int(st, 1), schema::kVersion);
    sqlite3_finalize(st);
    // Every column the record needs is there.
    for (const char* col : {"id", "run_id", "started_at", "finished_at", "station", "operator", "program_version", "port",
                            "device", "value", "old_value", "read_back", "outcome", "message", "reason", "duration_ms",
                            "exchange"}) {
        // Preparing resolves the column names without running anything, so a missing column fails
        // here even though the table is empty. Finalizing the null statement left by a failure
        // does nothing.
        const std::string sql = std::string("SELECT ") + col + " FROM attempts";
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << col;
        sqlite3_finalize(st);
    }
    // A newer schema is refused, not written to.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Needs a fresh store, one that meets version 99 when it first looks at the file.
    SqliteStore later(path);
    const auto st2 = later.migrate();
    EXPECT_EQ(st2.kind, StoreStatus::Kind::Schema) << st2.what;
}

TEST(SqliteStore, ValueThatLooksLikeSqlIsJustAValue)
{
    TempDir dir;
    SqliteStore s(dir.path + "/r.sqlite");
    ASSERT_TRUE(s.migrate().ok());
    const auto run = newRun(s);
    // Spliced into a statement, the quote would end the literal and the rest would drop the table.
    // Getting the same text back from findGiven shows that the value was stored whole and the
    // table is still there.
    const std::string evil = "'); DROP TABLE attempts; --";
    ValueRequest req;
    req.kind = ValueKind::Line;
    req.text = evil;
    const auto r = s.reserve(attemptIn(run), req);
    ASSERT_TRUE(r.ok()) << r.status.what;
    const auto found = s.findGiven(evil);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found.value);
    EXPECT_EQ(found.value->value, evil);
    EXPECT_EQ(found.value->outcome, Outcome::Reserved);
    // Given once: a second reservation of it is refused.
    EXPECT_EQ(s.reserve(attemptIn(run), req).status.kind, StoreStatus::Kind::AlreadyGiven);
}

// Uses record, not reserve, so that reserve's own refusal is out of the picture and the database
// has to stop the duplicate. The first row is a Fail: a failed attempt uses up its value too.
TEST(SqliteStore, DatabaseRefusesASecondGivenRowOfAValue)
{
    TempDir dir;
    SqliteStore s(dir.path + "/r.sqlite");
    ASSERT_TRUE(s.migrate().ok());
    const auto run = newRun(s);
    Attempt a = attemptIn(run);
    a.kind = ValueKind::Serial;
    a.value = "V-1";
    a.outcome = Outcome::Fail;
    ASSERT_TRUE(s.record(a).ok());
    a.outcome = Outcome::Pass;
    EXPECT_FALSE(s.record(a).ok()) << "the unique index must refuse it";
    // Skipped and repeat rows name it in old_value only; fixed values repeat freely.
    a.kind = ValueKind::Fixed;
    EXPECT_TRUE(s.record(a).ok());
    EXPECT_TRUE(s.record(a).ok());
}

// Each thread has its own store on the same file, so no lock inside one object can keep the draws
// apart; only the database can.
TEST(SqliteStore, ConnectionsDrawingAtOnceNeverShareAValue)
{
    TempDir dir;
    const std::string path = dir.path + "/r.sqlite";
    {
        // The schema is made and this connection closed before the threads start, so they compete
        // over draws and not over the migration.
        SqliteStore s(path);
        ASSERT_TRUE(s.migrate().ok());
    }
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // t is captured by value, as the loop goes on changing it. A failed ASSERT leaves only
            // this lambda; the count after the join then shows the missing values.
            SqliteStore s(path);
            const auto run = newRun(s);
            ValueRequest req;
            req.kind = ValueKind::Serial;
            req.format = "S{n}";
            for (int i = 0; i < kEach; ++i) {
                const auto r = s.reserve(attemptIn(run), req);
                ASSERT_TRUE(r.ok()) << r.status.what;
                // Needs no lock: each thread appends to its own vector, and the outer one got its
                // full size before the threads started.
                drawn[t].push_back(r.value.value);
            }
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> all;
    for (const auto& d : drawn)
        for (const auto& v : d)
            EXPECT_TRUE(all.insert(v).second) << v << " drawn twice";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    // 4 threads with 25 draws each must give exactly S1 to S100. A number skipped by a draw that
    // had to wait or retry would show up as a gap.
    for (int n = 1; n <= kThreads * kEach; ++n)
        EXPECT_TRUE(all.count("S" + std::to_string(n))) << "gap at " << n;
}

TEST(SqliteStore, FileValuesAndReservationsThroughTheirLife)
{
    TempDir dir;
    SqliteStore s(dir.path + "/r.sqlite");
    ASSERT_TRUE(s.migrate().ok());
    const auto run = newRun(s);
    ValueRequest req;
    req.kind = ValueKind::File;
    req.listName = "v.txt";
    req.lines = {"A", "B"};
    const auto a = s.reserve(attemptIn(run), req);
    const auto b = s.reserve(attemptIn(run), req);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value.value, "A");
    EXPECT_EQ(b.value.value, "B");
    // Both lines are only reserved so far, yet the list is exhausted: a reservation holds its
    // value before the attempt has a result.
    EXPECT_EQ(s.reserve(attemptIn(run), req).status.kind, StoreStatus::Kind::Exhausted);

    auto open = s.openReservations();
    ASSERT_TRUE(open.ok());
    ASSERT_EQ(open.value.size(), 2u);
    EXPECT_EQ(open.value[0].run.pid, 1);
    ASSERT_TRUE(s.markInterrupted(a.value.attemptId, utcTimestamp()).ok());
    // Value and kind are left unset on purpose: finish must keep those of the reservation, which
    // the query for B and the check for ValueKind::File confirm below.
    Attempt done = attemptIn(run);
    done.id = b.value.attemptId;
    done.outcome = Outcome::Pass;
    done.readBack = "B";
    done.exchange = "+0 ms > x\n";
    done.durationMs = 12;
    ASSERT_TRUE(s.finish(done).ok());
    EXPECT_TRUE(s.openReservations().value.empty());

    Query q;
    q.outcome = Outcome::Interrupted;
    auto rows = s.attempts(q);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(rows.value[0].value, "A");
    // Resetting drops the outcome filter; otherwise it would still apply and hide B, which passed.
    q = {};
    q.value = "B";
    rows = s.attempts(q);
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(rows.value[0].readBack, "B");
    EXPECT_EQ(rows.value[0].durationMs, 12);
    EXPECT_EQ(rows.value[0].kind, ValueKind::File);
    q = {};
    // Later than any row's start, so the since filter must leave nothing.
    q.since = "2999-01-01T00:00:00.000Z";
    EXPECT_TRUE(s.attempts(q).value.empty());
    EXPECT_TRUE(s.endRun(run, utcTimestamp()).ok());
}

// The observer and the bench drive each other: on WaitingForRemoval the module goes, two GETs get
// no answer, the second of them plugs in the next module, and the third GET finds it. Three empty
// modules and a count of 3 let the run end by itself.
TEST(SqliteStore, EngineRunsOverIt)
{
    TempDir dir;
    const std::string path = dir.path + "/r.sqlite";
    FakeBench bench({FakeModule{}, FakeModule{}, FakeModule{}});
    EngineConfig config;
    config.ports = {"p1"};
    config.values.kind = ValueKind::Serial;
    config.values.format = "M{n:03}";
    config.station = "st";
    config.pollInterval = std::chrono::milliseconds(1);
    config.count = 3;
    struct Remover : Observer {
        FakeBench& b;
        explicit Remover(FakeBench& bench) : b(bench) {}
        void onEvent(const Event& e) override
        {
            if (e.kind == Event::Kind::WaitingForRemoval)
                b.remove();
        }
    } observer(bench);
    EngineHooks hooks;
    // Every open gives a new port on the same bench, so the modules' state outlives a port that is
    // closed.
    hooks.openPort = [&](const std::string&) {
        OpenedPort o;
        o.port = std::make_unique<FakeBenchPort>(bench);
        return o;
    };
    hooks.connect = [&] { return openStore(path); };
    // Returns at once: the bench moves on by polls, not by time, so the test needs no real
    // waiting.
    hooks.pause = [](std::chrono::milliseconds) {};
    Engine engine(config, hooks, observer);
    const Summary s = engine.run();
    EXPECT_EQ(s.passed, 3) << s.setupFailure << s.storeFailure;
    // A connection apart from the engine's, so the rows must have been committed to the file.
    SqliteStore check(path);
    Query q;
    q.outcome = Outcome::Pass;
    const auto rows = check.attempts(q);
    ASSERT_EQ(rows.value.size(), 3u);
    // The third row holds the third number, padded to three digits by {n:03}; the rows come in the
    // order they were drawn.
    EXPECT_EQ(rows.value[2].value, "M003");
    EXPECT_EQ(rows.value[2].runId, s.runId);
}

// One table of cases for every store behind production::Store: the SQLite
// file and a PostgreSQL database on a server of the test's own (pgrig). Each
// case gets a new, empty store.

#include "pgrig.h"
#include "production/PgStore.h"
#include "production/Schema.h"
#include "production/SqliteStore.h"
#include "production/Store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace production;

// The PostgreSQL server, started by the first case that needs it and
// stopped when the program ends.
pgrig::Server& pgServer()
{
    static pgrig::Server server;
    return server;
}

struct Backend {
    std::string name;
    // A new store's --db text, or "" with `skip` set.
    std::function<std::string(const std::string& id, std::string& skip)> fresh;
    // Runs SQL outside the store; "" or the error.
    std::function<std::string(const std::string& target, const std::string& sql)> exec;
};

std::string sqliteExec(const std::string& target, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(target.c_str(), &db) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
    } else {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            error = message ? message : "failed";
        sqlite3_free(message);
    }
    sqlite3_close(db);
    return error;
}

std::string pgExec(const std::string& target, const std::string& sql)
{
    PGconn* conn = PQconnectdb(target.c_str());
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
            error = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(conn);
    return error;
}

Query query(std::string since, std::string value, std::optional<Outcome> outcome = std::nullopt)
{
    Query q;
    q.since = std::move(since);
    q.value = std::move(value);
    q.outcome = outcome;
    return q;
}

production::Run someRun()
{
    production::Run r;
    r.startedAt = "2026-12-16T10:00:00.000Z";
    r.station = "s";
    r.operatorName = "o";
    r.programVersion = "1";
    r.host = "h";
    r.pid = 1;
    return r;
}

std::filesystem::path scratch()
{
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/store-contract-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        return std::filesystem::path(made ? made : "/tmp");
    }();
    return dir;
}

const std::vector<Backend>& backends()
{
    static const std::vector<Backend> all{
        {"SQLite",
         [](const std::string& id, std::string&) { return (scratch() / (id + ".sqlite")).string(); },
         sqliteExec},
        {"PostgreSQL",
         [](const std::string& id, std::string& skip) -> std::string {
             pgrig::Server& server = pgServer();
             if (!server.skipReason().empty()) {
                 skip = server.skipReason();
                 return {};
             }
             if (!server.running()) {
                 skip = "the test's PostgreSQL server did not start: " + server.error();
                 return {};
             }
             std::string db;
             for (const char c : id)
                 db += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
             const std::string target = server.freshDatabase(db);
             if (target.empty())
                 skip = server.error();
             return target;
         },
         pgExec},
    };
    return all;
}

class StoreContract : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string id = std::string(info->name());
        for (char& c : id)
            if (c == '/')
                c = '_';
        std::string skip;
        m_target = backend().fresh(id, skip);
        if (m_target.empty()) {
            // A missing server is a skip; a server that fails is a failure.
            if (skip.find("not in") != std::string::npos || skip.find("runuser") != std::string::npos)
                GTEST_SKIP() << skip;
            FAIL() << skip;
        }
        m_store = open();
        ASSERT_TRUE(m_store);
        const auto st = m_store->migrate();
        ASSERT_TRUE(st.ok()) << st.what;
        const auto run = m_store->beginRun(runRow());
        ASSERT_TRUE(run.ok()) << run.status.what;
        m_runId = run.value;
    }

    const Backend& backend() const { return backends()[GetParam()]; }

    std::unique_ptr<Store> open()
    {
        auto opened = openStore(m_target);
        EXPECT_TRUE(opened.ok()) << opened.status.what;
        return std::move(opened.value);
    }

    static production::Run runRow()
    {
        production::Run r;
        r.startedAt = "2026-12-16T10:00:00.000Z";
        r.station = "bench-1";
        r.operatorName = "ana";
        r.programVersion = "1.0";
        r.options = "--serial MOD-{n:06}";
        r.host = "host-1";
        r.pid = 4242;
        return r;
    }

    Attempt attemptRow(const std::string& port = "/dev/ttyUSB0") const
    {
        Attempt a;
        a.runId = m_runId;
        a.startedAt = "2026-12-16T10:00:01.000Z";
        a.station = "bench-1";
        a.operatorName = "ana";
        a.programVersion = "1.0";
        a.port = port;
        return a;
    }

    static ValueRequest serial(const std::string& format = "MOD-{n:06}", std::int64_t first = 1)
    {
        ValueRequest r;
        r.kind = ValueKind::Serial;
        r.format = format;
        r.first = first;
        return r;
    }

    static ValueRequest file(std::vector<std::string> lines)
    {
        ValueRequest r;
        r.kind = ValueKind::File;
        r.listName = "serials.txt";
        r.lines = std::move(lines);
        return r;
    }

    static ValueRequest text(ValueKind kind, const std::string& value)
    {
        ValueRequest r;
        r.kind = kind;
        r.text = value;
        return r;
    }

    std::string draw(const ValueRequest& request, Store* store = nullptr)
    {
        const auto r = (store ? *store : *m_store).reserve(attemptRow(), request);
        EXPECT_TRUE(r.ok()) << r.status.what;
        return r.value.value;
    }

    std::string m_target;
    std::unique_ptr<Store> m_store;
    std::int64_t m_runId = 0;
};

TEST_P(StoreContract, MigrateMakesTheSchemaOnceAndRefusesANewerOne)
{
    EXPECT_TRUE(m_store->migrate().ok()) << "a second migrate finds the schema made";
    // Another object on the same store sees the tables and the run.
    auto other = open();
    ASSERT_TRUE(other->migrate().ok());
    EXPECT_TRUE(other->reserve(attemptRow(), serial()).ok());

    ASSERT_EQ(backend().exec(m_target, "UPDATE schema_version SET version = " + std::to_string(schema::kVersion + 1)), "");
    auto newer = open();
    const auto st = newer->migrate();
    EXPECT_EQ(st.kind, StoreStatus::Kind::Schema) << st.what;
    EXPECT_NE(st.what.find("newer"), std::string::npos) << st.what;
}

TEST_P(StoreContract, SerialCounterContinuesAcrossConnectionsAndHonoursFirst)
{
    EXPECT_EQ(draw(serial()), "MOD-000001");
    EXPECT_EQ(draw(serial()), "MOD-000002");
    auto again = open(); // a later run, or another station
    EXPECT_EQ(draw(serial(), again.get()), "MOD-000003");
    // --first higher than the counter moves it on; lower does not move it back.
    EXPECT_EQ(draw(serial("MOD-{n:06}", 100)), "MOD-000100");
    EXPECT_EQ(draw(serial("MOD-{n:06}", 5)), "MOD-000101");
    // Another format is a counter of its own.
    EXPECT_EQ(draw(serial("X{n}")), "X1");
}

TEST_P(StoreContract, SerialPassesOverAValueAnotherFormatGaveOut)
{
    EXPECT_EQ(draw(serial("A{n}")), "A1");
    EXPECT_EQ(draw(text(ValueKind::Line, "A2")), "A2");
    EXPECT_EQ(draw(serial("A{n}")), "A3") << "A2 was given out as a scanned line";
}

TEST_P(StoreContract, FileGivesEachLineOnceInOrderThenIsExhausted)
{
    const auto lines = file({"S-1", "S-2", "S-3"});
    EXPECT_EQ(draw(text(ValueKind::Line, "S-2")), "S-2");
    EXPECT_EQ(draw(lines), "S-1");
    auto again = open(); // a second run of the same file
    EXPECT_EQ(draw(lines, again.get()), "S-3") << "S-2 was given before";
    const auto end = again->reserve(attemptRow(), lines);
    EXPECT_EQ(end.status.kind, StoreStatus::Kind::Exhausted) << end.status.what;
}

TEST_P(StoreContract, LineOnceFixedAlways)
{
    EXPECT_EQ(draw(text(ValueKind::Line, "SCAN-7")), "SCAN-7");
    const auto second = m_store->reserve(attemptRow(), text(ValueKind::Line, "SCAN-7"));
    EXPECT_EQ(second.status.kind, StoreStatus::Kind::AlreadyGiven) << second.status.what;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(draw(text(ValueKind::Fixed, "cfg=1")), "cfg=1");
    const auto given = m_store->findGiven("cfg=1");
    ASSERT_TRUE(given.ok()) << given.status.what;
    EXPECT_FALSE(given.value) << "a fixed text is never a given value";
}

TEST_P(StoreContract, AFailedAttemptsValueIsNeverGivenAgain)
{
    const auto r = m_store->reserve(attemptRow(), serial());
    ASSERT_TRUE(r.ok()) << r.status.what;
    Attempt done = attemptRow();
    done.id = r.value.attemptId;
    done.outcome = Outcome::Fail;
    done.finishedAt = "2026-12-16T10:00:02.000Z";
    done.reason = "read back differs";
    ASSERT_TRUE(m_store->finish(done).ok());
    EXPECT_EQ(draw(serial()), "MOD-000002");
    const auto found = m_store->findGiven("MOD-000001");
    ASSERT_TRUE(found.ok() && found.value) << found.status.what;
    EXPECT_EQ(found.value->outcome, Outcome::Fail);
    EXPECT_EQ(found.value->id, r.value.attemptId);
}

TEST_P(StoreContract, EveryFieldComesBackAsWritten)
{
    const auto r = m_store->reserve(attemptRow(), serial("Ü-{n:03}"));
    ASSERT_TRUE(r.ok()) << r.status.what;
    EXPECT_EQ(r.value.value, "Ü-001");
    EXPECT_EQ(r.value.counter, 1);
    Attempt done = attemptRow();
    done.id = r.value.attemptId;
    done.kind = ValueKind::Serial;
    done.value = r.value.value;
    done.counter = 1;
    done.finishedAt = "2026-12-16T10:00:02.345Z";
    done.device = "/dev/ttyACM0 usb:0403:6001:A1B2";
    done.oldValue = "old, \"quoted\"\twith tab";
    done.readBack = r.value.value;
    done.outcome = Outcome::Pass;
    done.message = "Data has been sended to module";
    done.reason = "";
    done.durationMs = 312;
    done.exchange = "0 -> $KE,UD,GET\\r\\n\n95 <- #UD,NOTSET\\r\\n";
    done.earlierId = 0;
    ASSERT_TRUE(m_store->finish(done).ok());
    const auto rows = m_store->attempts({});
    ASSERT_TRUE(rows.ok()) << rows.status.what;
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(rows.value[0], done);

    Attempt unknown = done;
    unknown.id = done.id + 1000;
    EXPECT_FALSE(m_store->finish(unknown).ok()) << "finishing an attempt that is not there is a failure";
}

TEST_P(StoreContract, SkippedAndRepeatGiveNothingOut)
{
    Attempt skipped = attemptRow();
    skipped.outcome = Outcome::Skipped;
    skipped.kind = ValueKind::Serial;
    skipped.value = "MOD-000001"; // what the module held: not given by this row
    skipped.oldValue = "MOD-000001";
    const auto id = m_store->record(skipped);
    ASSERT_TRUE(id.ok()) << id.status.what;
    EXPECT_GT(id.value, 0);
    const auto found = m_store->findGiven("MOD-000001");
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found.value);
    EXPECT_EQ(draw(serial()), "MOD-000001");
}

TEST_P(StoreContract, OpenReservationsAreFoundAndMarkedInterruptedOnce)
{
    const auto a = m_store->reserve(attemptRow("p1"), serial());
    const auto b = m_store->reserve(attemptRow("p2"), serial());
    ASSERT_TRUE(a.ok() && b.ok());
    Attempt done = attemptRow("p2");
    done.id = b.value.attemptId;
    done.outcome = Outcome::Pass;
    ASSERT_TRUE(m_store->finish(done).ok());

    auto later = open();
    const auto open = later->openReservations();
    ASSERT_TRUE(open.ok()) << open.status.what;
    ASSERT_EQ(open.value.size(), 1u);
    EXPECT_EQ(open.value[0].attempt.id, a.value.attemptId);
    EXPECT_EQ(open.value[0].attempt.value, "MOD-000001");
    EXPECT_EQ(open.value[0].run.host, "host-1");
    EXPECT_EQ(open.value[0].run.pid, 4242);

    ASSERT_TRUE(later->markInterrupted(a.value.attemptId, "2026-12-16T11:00:00.000Z").ok());
    ASSERT_TRUE(later->markInterrupted(b.value.attemptId, "2026-12-16T11:00:00.000Z").ok());
    const auto rows = later->attempts({});
    ASSERT_TRUE(rows.ok());
    std::map<std::int64_t, Outcome> outcomes;
    for (const auto& row : rows.value)
        outcomes[row.id] = row.outcome;
    EXPECT_EQ(outcomes[a.value.attemptId], Outcome::Interrupted);
    EXPECT_EQ(outcomes[b.value.attemptId], Outcome::Pass) << "a finished attempt is not marked interrupted";
    EXPECT_TRUE(later->openReservations().value.empty());
    EXPECT_EQ(draw(serial(), later.get()), "MOD-000003") << "an interrupted value is not given again";
}

TEST_P(StoreContract, ReportFiltersBySinceValueAndOutcome)
{
    struct Row {
        const char* started;
        const char* value;
        const char* old;
        Outcome outcome;
    };
    const Row rows[] = {
        {"2026-12-16T09:00:00.000Z", "V1", "", Outcome::Pass},
        {"2026-12-16T10:00:00.000Z", "V2", "V1", Outcome::Fail},
        {"2026-12-16T11:00:00.000Z", "", "V9", Outcome::Skipped},
    };
    for (const Row& row : rows) {
        Attempt a = attemptRow();
        a.startedAt = row.started;
        a.kind = ValueKind::Line;
        a.value = row.value;
        a.oldValue = row.old;
        a.outcome = row.outcome;
        ASSERT_TRUE(m_store->record(a).ok());
    }
    struct Case {
        Query query;
        std::vector<std::string> started;
    };
    const Case cases[] = {
        {query("", ""), {"2026-12-16T09:00:00.000Z", "2026-12-16T10:00:00.000Z", "2026-12-16T11:00:00.000Z"}},
        {query("2026-12-16T10:00:00.000Z", ""), {"2026-12-16T10:00:00.000Z", "2026-12-16T11:00:00.000Z"}},
        {query("", "V1"), {"2026-12-16T09:00:00.000Z", "2026-12-16T10:00:00.000Z"}},
        {query("", "V9"), {"2026-12-16T11:00:00.000Z"}},
        {query("", "", Outcome::Fail), {"2026-12-16T10:00:00.000Z"}},
        {query("2026-12-16T10:00:00.000Z", "V1", Outcome::Pass), {}},
    };
    for (const Case& c : cases) {
        const auto got = m_store->attempts(c.query);
        ASSERT_TRUE(got.ok()) << got.status.what;
        std::vector<std::string> started;
        for (const auto& a : got.value)
            started.push_back(a.startedAt);
        EXPECT_EQ(started, c.started) << "since '" << c.query.since << "' value '" << c.query.value << "'";
    }
}

// Several connections drawing at once, as ports and stations do: every value
// once, none skipped.
TEST_P(StoreContract, ConnectionsDrawingAtOnceNeverShareAValueNorLeaveAGap)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::vector<std::string> lines;
    // Fewer lines than draws of them: some draws find the file used up.
    for (int i = 1; i <= kThreads * (kEach / 2) - 4; ++i)
        lines.push_back("F-" + std::to_string(i));
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto opened = openStore(m_target);
            if (!opened.ok()) {
                errors[t] = opened.status.what;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                // Half serial numbers, half lines of one file.
                const auto r = opened.value->reserve(attemptRow("t" + std::to_string(t)),
                                                     i % 2 ? file(lines) : serial("C{n}"));
                if (!r.ok()) {
                    if (r.status.kind != StoreStatus::Kind::Exhausted)
                        errors[t] = r.status.what;
                    continue;
                }
                drawn[t].push_back(r.value.value);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::string> all;
    std::size_t count = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "") << "connection " << t;
        count += drawn[t].size();
        all.insert(drawn[t].begin(), drawn[t].end());
    }
    EXPECT_EQ(all.size(), count) << "a value was drawn twice";
    std::set<std::string> expected(lines.begin(), lines.end());
    for (int n = 1; n <= kThreads * ((kEach + 1) / 2); ++n)
        expected.insert("C" + std::to_string(n));
    EXPECT_EQ(all, expected) << "every serial number from 1 on and every line, none left out";
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Range<std::size_t>(0, 2),
                         [](const auto& param) { return backends()[param.param].name; });

// What only the PostgreSQL store has.
class PgStoreOnly : public ::testing::Test {
protected:
    void SetUp() override
    {
        pgrig::Server& server = pgServer();
        if (!server.skipReason().empty())
            GTEST_SKIP() << server.skipReason();
        ASSERT_TRUE(server.running()) << server.error();
    }
};

TEST_F(PgStoreOnly, ConnectionStringsOfBothFormsOpenIt)
{
    const std::string target = pgServer().freshDatabase("forms");
    ASSERT_FALSE(target.empty()) << pgServer().error();
    const std::string uri = "postgresql:///forms?host=" + pgServer().folder() + "&port=5432&user=project1";
    for (const std::string& s : {target, uri}) {
        EXPECT_TRUE(isPostgresName(s)) << s;
        auto opened = openStore(s);
        ASSERT_TRUE(opened.ok()) << s << ": " << opened.status.what;
        EXPECT_NE(opened.value->describe().find("PostgreSQL"), std::string::npos) << opened.value->describe();
        EXPECT_NE(opened.value->describe().find("forms"), std::string::npos) << opened.value->describe();
        EXPECT_TRUE(opened.value->migrate().ok());
    }
}

TEST_F(PgStoreOnly, AStoreThatGoesAwayFailsEveryCallTruthfully)
{
    const std::string target = pgServer().freshDatabase("away");
    ASSERT_FALSE(target.empty()) << pgServer().error();
    auto opened = openStore(target);
    ASSERT_TRUE(opened.ok()) << opened.status.what;
    Store& store = *opened.value;
    ASSERT_TRUE(store.migrate().ok());
    const auto run = store.beginRun(someRun());
    ASSERT_TRUE(run.ok());
    // The database is dropped under the store's feet (its sessions ended).
    ASSERT_EQ(pgExec(pgServer().connectionString(), "DROP DATABASE away WITH (FORCE)"), "");
    Attempt a;
    a.runId = run.value;
    a.startedAt = "2026-12-16T10:00:01.000Z";
    ValueRequest serialZ;
    serialZ.kind = ValueKind::Serial;
    serialZ.format = "Z{n}";
    const auto r = store.reserve(a, serialZ);
    EXPECT_FALSE(r.ok()) << "a reservation in a store that is gone";
    EXPECT_NE(r.status.what.find("PostgreSQL store"), std::string::npos) << r.status.what;
    EXPECT_FALSE(store.attempts({}).ok());

    auto refused = openStore(target);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.status.what.find("password"), std::string::npos) << refused.status.what;
}

TEST_F(PgStoreOnly, TextThatIsNotUtf8IsKeptReadablyNotRefused)
{
    struct Case {
        std::string bytes;
        std::string kept;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9", "caf\\xE9"},
        {"a\\b\xFF", "a\\\\b\\xFF"},
        {"\xC0\x80", "\\xC0\\x80"},       // an overlong NUL
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"}, // a surrogate
    };
    for (const Case& c : cases)
        EXPECT_EQ(pgText(c.bytes), c.kept);

    const std::string target = pgServer().freshDatabase("latin");
    ASSERT_FALSE(target.empty()) << pgServer().error();
    auto opened = openStore(target);
    ASSERT_TRUE(opened.ok() && opened.value->migrate().ok());
    const auto run = opened.value->beginRun(someRun());
    ASSERT_TRUE(run.ok());
    Attempt a;
    a.runId = run.value;
    a.outcome = Outcome::Skipped;
    a.oldValue = "caf\xE9";
    ASSERT_TRUE(opened.value->record(a).ok());
    const auto rows = opened.value->attempts({});
    ASSERT_TRUE(rows.ok() && rows.value.size() == 1) << rows.status.what;
    EXPECT_EQ(rows.value[0].oldValue, "caf\\xE9");
}

} // namespace

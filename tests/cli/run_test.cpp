// project1-cli run and report as programs against simulated modules: a bench
// per port (a link that leads to one module after another, each on a
// pseudo-terminal of its own, hung up when it is "removed"), several ports at
// once; report's CSV read by an RFC 4180 reader and its JSON Lines by a strict
// JSON parser; and the run killed with SIGKILL at each point of a module's
// cycle, then started again, with the invariants checked every time.
#include "tools/simmodule.h"

#include "ptypair.h"
#include "strictjson.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A running project1-cli with its output collected.
class Cli {
public:
    Cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, const std::string& input = {})
    {
        int in[2], outPipe[2], errPipe[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<std::string> all{PROJECT1_CLI};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("PROJECT1_RUN_PAUSE_AT=", 0) != 0 && std::string(*e).rfind("NO_COLOR=", 0) != 0)
                envs.push_back(*e);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, PROJECT1_CLI, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (!input.empty()) {
            EXPECT_TRUE(writeAll(in[1], input));
        }
        ::close(in[1]);
        m_fds[0] = outPipe[0];
        m_fds[1] = errPipe[0];
    }
    ~Cli()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    // Reads output until `done` holds for standard error, the program ends or
    // the time is up; true when `done` held.
    bool waitErr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        while (!done(err)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || (m_fds[0] < 0 && m_fds[1] < 0))
                return done(err);
            pump(static_cast<int>(left));
        }
        return true;
    }
    // Waits for the end (killing it after `timeout`); the exit code, or 128 + signal.
    int wait(std::chrono::milliseconds timeout = 60s)
    {
        waitErr([](const std::string&) { return false; }, timeout);
        if (m_fds[0] >= 0 || m_fds[1] >= 0) {
            ADD_FAILURE() << "project1-cli did not end; stderr: " << err;
            ::kill(m_pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { ::kill(m_pid, sig); }

    std::string out, err;

private:
    void pump(int timeoutMs)
    {
        pollfd fds[2] = {{m_fds[0], POLLIN, 0}, {m_fds[1], POLLIN, 0}};
        if (::poll(fds, 2, std::min(timeoutMs, 200)) <= 0)
            return;
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(m_fds[i]);
                m_fds[i] = -1;
            }
        }
    }
    pid_t m_pid = -1;
    int m_fds[2] = {-1, -1};
};

// A module on a fresh pseudo-terminal, reached through `link`.
struct PluggedModule {
    std::unique_ptr<sim::Module> module;
    std::string slavePath;

    PluggedModule(const std::string& link, std::optional<std::string> data)
    {
        int master = -1, slave = -1;
        termios raw{};
        ::cfmakeraw(&raw);
        char name[256] = {};
        EXPECT_EQ(::openpty(&master, &slave, name, &raw, nullptr), 0);
        slavePath = name;
        ::close(slave);
        sim::ModuleOptions o;
        o.initialData = std::move(data);
        module = std::make_unique<sim::Module>(master, o);
        module->start();
        const std::string tmp = link + ".new";
        std::filesystem::remove(tmp);
        std::filesystem::create_symlink(slavePath, tmp);
        std::filesystem::rename(tmp, link);
    }
    // Unplugs it: the link goes and the line hangs up.
    void unplug(const std::string& link)
    {
        std::filesystem::remove(link);
        module->stop();
    }
};

// Counts GET lines after the last SET line.
int getsAfterSet(const std::string& received)
{
    const auto set = received.rfind("$KE,UD,SET,");
    if (set == std::string::npos)
        return -1;
    int n = 0;
    for (auto at = received.find("$KE,UD,GET\r\n", set); at != std::string::npos; at = received.find("$KE,UD,GET\r\n", at + 1))
        ++n;
    return n;
}

// A bench on one port: `count` empty modules, one after another. A module is
// unplugged once its value was read back and the program polls for its removal.
class Bench {
public:
    Bench(std::string link, int count) : m_link(std::move(link))
    {
        m_thread = std::thread([this, count] {
            for (int i = 0; i < count && !m_stop; ++i) {
                PluggedModule m(m_link, std::nullopt);
                const std::string got = m.module->waitReceived(
                    [this](const std::string& r) { return m_stop || getsAfterSet(r) >= 2; }, 30s);
                const auto stored = m.module->storedData();
                {
                    std::lock_guard lock(m_mutex);
                    m_stored.push_back(stored.value_or(""));
                }
                m.unplug(m_link);
            }
        });
    }
    ~Bench()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<std::string> stored()
    {
        std::lock_guard lock(m_mutex);
        return m_stored;
    }
    void join() { m_thread.join(); }

private:
    std::string m_link;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_stored;
    std::thread m_thread;
};

// RFC 4180: fields separated by commas, records by CR LF; a quoted field may
// hold commas, CR LF and doubled quotes. None when the text breaks the rules.
std::optional<std::vector<std::vector<std::string>>> parseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    std::size_t i = 0;
    bool fieldStarted = false;
    while (i < text.size()) {
        if (!fieldStarted && text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size())
                    return std::nullopt; // unterminated
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            fieldStarted = true;
            if (i < text.size() && text[i] != ',' && text[i] != '\r')
                return std::nullopt; // text after a closing quote
            continue;
        }
        if (text[i] == ',') {
            record.push_back(field);
            field.clear();
            fieldStarted = false;
            ++i;
        } else if (text[i] == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n')
                return std::nullopt;
            record.push_back(field);
            records.push_back(record);
            record.clear();
            field.clear();
            fieldStarted = false;
            i += 2;
        } else if (text[i] == '"' || text[i] == '\n') {
            return std::nullopt; // a quote or bare LF inside an unquoted field
        } else {
            field += text[i++];
            fieldStarted = true;
        }
    }
    if (fieldStarted || !record.empty())
        return std::nullopt; // the last record must end with CR LF
    return records;
}

std::vector<strictjson::Value> parseLines(const std::string& text)
{
    std::vector<strictjson::Value> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string why;
        auto v = strictjson::parse(std::string_view(text).substr(start, nl - start), &why);
        EXPECT_TRUE(v) << why << ": " << text.substr(start, nl - start);
        if (v)
            out.push_back(*v);
    }
    EXPECT_EQ(start, text.size()) << "the last line must end with a newline";
    return out;
}

std::string field(const strictjson::Value& v, const char* name)
{
    const auto* f = v.find(name);
    if (!f)
        return "<missing " + std::string(name) + ">";
    if (f->type == strictjson::Value::Type::Number)
        return std::to_string(static_cast<long long>(f->number));
    return f->text;
}

struct Row {
    std::string id, value, outcome, port, readBack;
};

// The record as report --json gives it.
std::vector<Row> report(const std::string& db)
{
    Cli r({"report", "--db", db, "--json"});
    EXPECT_EQ(r.wait(), 0) << r.err;
    std::vector<Row> rows;
    for (const auto& v : parseLines(r.out))
        rows.push_back({field(v, "id"), field(v, "value"), field(v, "outcome"), field(v, "port"), field(v, "read_back")});
    return rows;
}

// No value is in two rows that gave it out; no reservation is left open.
void expectGivenOnce(const std::vector<Row>& rows)
{
    std::set<std::string> given;
    for (const auto& r : rows) {
        if (r.outcome == "skipped" || r.outcome == "repeat" || r.value.empty())
            continue;
        EXPECT_TRUE(given.insert(r.value).second) << r.value << " given twice";
        EXPECT_NE(r.outcome, "reserved") << r.value << " left reserved";
    }
}

} // namespace

TEST(RunCli, SeveralPortsManyModulesEachMatchesTheRecord)
{
    TempDir dir;
    const std::string db = dir.path() + "/runs.sqlite";
    constexpr int kPorts = 3, kEach = 3;
    std::vector<std::unique_ptr<Bench>> benches;
    std::vector<std::string> args{"run"};
    for (int p = 0; p < kPorts; ++p) {
        const std::string link = dir.path() + "/port" + std::to_string(p);
        benches.push_back(std::make_unique<Bench>(link, kEach));
        args.push_back(link);
    }
    for (const std::string a : {"--db", db.c_str(), "--serial", "MOD-{n:06}", "--count", "9", "--station", "bench-7",
                                "--operator", "ann"})
        args.push_back(a);
    Cli run(args);
    const int code = run.wait(120s);
    EXPECT_EQ(code, 0) << run.err << run.out;
    EXPECT_EQ(run.out.find('\033'), std::string::npos) << "no colour or cursor codes when piped";
    EXPECT_EQ(run.out.rfind("Store: SQLite " + db + "\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Passed 9, failed 0, skipped 0, repeats 0; first MOD-000001, last MOD-000009"),
              std::string::npos)
        << run.out;

    // Each module holds what the record says its port was given; 9 values, no gap.
    std::map<std::string, std::multiset<std::string>> recorded;
    const auto rows = report(db);
    std::set<std::string> values;
    for (const auto& r : rows) {
        EXPECT_EQ(r.outcome, "pass") << r.value;
        EXPECT_EQ(r.readBack, r.value);
        recorded[r.port].insert(r.value);
        values.insert(r.value);
    }
    EXPECT_EQ(values.size(), 9u);
    EXPECT_EQ(*values.begin(), "MOD-000001");
    EXPECT_EQ(*values.rbegin(), "MOD-000009");
    for (int p = 0; p < kPorts; ++p) {
        benches[static_cast<std::size_t>(p)]->join();
        const auto stored = benches[static_cast<std::size_t>(p)]->stored();
        const std::multiset<std::string> held(stored.begin(), stored.end());
        EXPECT_EQ(held, recorded[dir.path() + "/port" + std::to_string(p)]) << "port " << p;
    }

    // report --csv: RFC 4180 with a header, one record per attempt, the same values.
    Cli csv({"report", "--db", db, "--csv"});
    ASSERT_EQ(csv.wait(), 0) << csv.err;
    const auto records = parseCsv(csv.out);
    ASSERT_TRUE(records) << csv.out;
    ASSERT_EQ(records->size(), 10u);
    const auto& header = records->front();
    const auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    for (const char* name : {"id", "run_id", "started_at", "finished_at", "station", "operator", "program_version", "port",
                             "device", "value", "old_value", "read_back", "outcome", "message", "reason", "duration_ms",
                             "exchange"})
        EXPECT_LT(column(name), header.size()) << name;
    std::set<std::string> csvValues;
    for (std::size_t i = 1; i < records->size(); ++i) {
        const auto& rec = (*records)[i];
        ASSERT_EQ(rec.size(), header.size());
        csvValues.insert(rec[column("value")]);
        EXPECT_EQ(rec[column("station")], "bench-7");
        EXPECT_EQ(rec[column("operator")], "ann");
        EXPECT_EQ(rec[column("message")], "Data has been sended to module");
        // The exchange: lines sent and received, with offsets, as text and hex.
        const std::string& ex = rec[column("exchange")];
        EXPECT_NE(ex.find("> $KE,UD,SET," + rec[column("value")] + "\\r\\n"), std::string::npos) << ex;
        EXPECT_NE(ex.find("> 24 4B 45 2C 55 44 2C 47 45 54 0D 0A"), std::string::npos) << ex;
        EXPECT_EQ(rec[column("started_at")].size(), 24u);
    }
    EXPECT_EQ(csvValues, values);

    // --value finds the module that got a value; --outcome filters.
    Cli one({"report", "--db", db, "--json", "--value", "MOD-000005"});
    ASSERT_EQ(one.wait(), 0);
    const auto found = parseLines(one.out);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(field(found[0], "value"), "MOD-000005");
    Cli none({"report", "--db", db, "--json", "--outcome", "fail"});
    ASSERT_EQ(none.wait(), 0);
    EXPECT_EQ(none.out, "");
}

TEST(RunCli, JsonLinesAndPolicyAndExitCodes)
{
    TempDir dir;
    const std::string db = dir.path() + "/runs.sqlite";
    const std::string a = dir.path() + "/a", b = dir.path() + "/b";
    PluggedModule empty(a, std::nullopt);
    PluggedModule full(b, "OLD, \"quoted\"");
    Cli run({"run", a, b, "--db", db, "--value", "CFG=1", "--count", "1", "--json"});
    EXPECT_EQ(run.wait(), 0) << run.err;
    const auto lines = parseLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    std::map<std::string, std::string> outcomeByPort;
    for (const auto& v : lines) {
        outcomeByPort[field(v, "port")] = field(v, "outcome");
        for (const char* name : {"id", "run_id", "started_at", "finished_at", "station", "operator", "program_version",
                                 "port", "device", "value", "old_value", "read_back", "outcome", "message", "reason",
                                 "duration_ms", "exchange"})
            EXPECT_NE(v.find(name), nullptr) << name;
    }
    EXPECT_EQ(outcomeByPort[a], "pass");
    EXPECT_EQ(outcomeByPort[b], "skipped");
    EXPECT_EQ(full.module->storedData(), "OLD, \"quoted\"") << "--if-empty leaves it alone";
    EXPECT_EQ(empty.module->storedData(), "CFG=1");

    // Usage errors and refused values touch no module.
    const std::size_t linesBefore = empty.module->linesSeen();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* errHas;
    } cases[] = {
        {{"run", a, "--db", db}, 2, "exactly one of"},
        {{"run", a, "--db", db, "--value", ""}, 2, "empty"},
        {{"run", a, "--db", db, "--value", std::string(900, 'x')}, 2, "longer than 899"},
        {{"run", a, "--db", db, "--serial", "MOD"}, 2, "exactly one {n}"},
        {{"run", a, "--db", db, "--serial", "M{n}", "--overwrite", "--if-empty"}, 2, "exclude"},
        {{"run", a, "--db", db, "--value", "x", "--first", "3"}, 2, "--first goes with --serial"},
        {{"run", "--db", db, "--value", "x"}, 2, "at least one PORT"},
        {{"run", a, "--db", "postgresql://nobody@localhost/none", "--value", "x"}, 11, "PostgreSQL"},
        {{"report", "--db", db, "--outcome", "great"}, 2, "--outcome takes"},
        {{"report", "--db", db, "--since", "yesterday"}, 2, "not a time"},
        {{"report", "--db", db + ".typo"}, 11, "no store at"},
    };
    for (const auto& c : cases) {
        Cli bad(c.args);
        EXPECT_EQ(bad.wait(), c.code) << c.args.back() << ": " << bad.err;
        EXPECT_NE(bad.err.find(c.errHas), std::string::npos) << bad.err;
    }
    EXPECT_EQ(empty.module->linesSeen(), linesBefore) << "a refused run must not touch the module";
}

TEST(RunCli, ValuesFromStandardInputAndAFileUsedUp)
{
    TempDir dir;
    const std::string db = dir.path() + "/runs.sqlite";
    const std::string a = dir.path() + "/a";
    {
        PluggedModule m(a, std::nullopt);
        Cli run({"run", a, "--db", db, "--values", "-", "--count", "1"}, {}, "SCAN-42\n");
        EXPECT_EQ(run.wait(), 0) << run.err;
        EXPECT_EQ(m.module->storedData(), "SCAN-42");
    }
    {
        // Input that ends before a module came: the run ends, nothing written.
        PluggedModule m(a, std::nullopt);
        Cli run({"run", a, "--db", db, "--values", "-"});
        EXPECT_EQ(run.wait(), 0) << run.err;
        EXPECT_FALSE(m.module->storedData());
    }
    {
        // A file of one value: the first module takes it, the second is not touched.
        const std::string file = dir.path() + "/tags.txt";
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs("T-1\r\n", f);
        std::fclose(f);
        auto first = std::make_unique<PluggedModule>(a, std::nullopt);
        Cli run({"run", a, "--db", db, "--values", file, "--count", "2"});
        first->module->waitReceived([](const std::string& r) { return getsAfterSet(r) >= 2; }, 30s);
        EXPECT_EQ(first->module->storedData(), "T-1");
        first->unplug(a);
        PluggedModule second(a, std::nullopt);
        EXPECT_EQ(run.wait(), 12) << run.err << run.out;
        EXPECT_FALSE(second.module->storedData());
        EXPECT_NE(run.err.find("every value of"), std::string::npos) << run.err;
    }
}

TEST(RunCli, NextOnEnterAndAModulePutBackIsARepeat)
{
    TempDir dir;
    const std::string db = dir.path() + "/runs.sqlite";
    const std::string a = dir.path() + "/a";
    PluggedModule m(a, std::nullopt);
    // Enter after the first module; the same module is still there: a repeat.
    // The input then ends, and so does the run.
    Cli run({"run", a, "--db", db, "--serial", "R{n}", "--next", "enter", "--overwrite"}, {}, "\n");
    EXPECT_EQ(run.wait(), 0) << run.err;
    EXPECT_EQ(m.module->storedData(), "R1");
    const auto rows = report(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].outcome, "pass");
    EXPECT_EQ(rows[1].outcome, "repeat");
    EXPECT_NE(run.out.find("Passed 1, failed 0, skipped 0, repeats 1"), std::string::npos) << run.out;
}

TEST(RunCli, SignalFinishesAndEndsAsTheSignal)
{
    TempDir dir;
    const std::string db = dir.path() + "/runs.sqlite";
    const std::string a = dir.path() + "/a";
    Cli run({"run", a, "--db", db, "--serial", "S{n}"});
    std::this_thread::sleep_for(500ms); // waiting for its port
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(20s), 128 + SIGTERM) << run.err;
    EXPECT_NE(run.out.find("Passed 0"), std::string::npos) << run.out;
}

// SIGKILL at each point of a module's cycle, then a second run: nothing
// reported passed is missing, no value is given twice, a module that holds an
// interrupted attempt's value is recorded as that attempt's pass.
TEST(RunCli, KilledAtEachPointThenStartedAgain)
{
    struct Case {
        const char* point;
        bool setWentOut; // the module holds the first value when killed
    } cases[] = {
        {"reserve", false}, {"reserved", false}, {"set", false}, {"sent", true}, {"record", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        TempDir dir;
        const std::string db = dir.path() + "/runs.sqlite";
        const std::string port = dir.path() + "/port";
        std::optional<std::string> held;
        {
            PluggedModule m(port, std::nullopt);
            Cli first({"run", port, "--db", db, "--serial", "MOD-{n:06}"}, {std::string("PROJECT1_RUN_PAUSE_AT=") + c.point});
            ASSERT_TRUE(first.waitErr([](const std::string& e) { return e.find("paused at") != std::string::npos; }, 30s))
                << first.err;
            first.signal(SIGKILL);
            EXPECT_EQ(first.wait(), 128 + SIGKILL);
            held = m.module->storedData();
            m.unplug(port);
        }
        EXPECT_EQ(held.has_value(), c.setWentOut) << held.value_or("(none)");
        const auto before = report(db);
        if (std::string(c.point) == "reserve") {
            EXPECT_TRUE(before.empty());
        } else {
            ASSERT_EQ(before.size(), 1u);
            EXPECT_EQ(before[0].outcome, "reserved");
            EXPECT_EQ(before[0].value, "MOD-000001");
        }

        // The same module plugged in again (a fresh line: the killed program's
        // exclusive hold stays on the old one), and a second, empty one after it.
        PluggedModule again(port, held);
        Cli second({"run", port, "--db", db, "--serial", "MOD-{n:06}", "--count", "1"});
        EXPECT_EQ(second.wait(60s), 0) << second.err << second.out;
        const auto rows = report(db);
        expectGivenOnce(rows);
        const auto stored = again.module->storedData();
        ASSERT_TRUE(stored);
        // The module's value is on record as passed.
        bool found = false;
        for (const auto& r : rows)
            if (r.value == *stored && r.outcome == "pass")
                found = true;
        EXPECT_TRUE(found) << *stored;
        if (c.setWentOut) {
            EXPECT_EQ(*stored, "MOD-000001") << "recovered, not written again";
            EXPECT_EQ(rows.size(), 1u);
            EXPECT_NE(second.out.find("Recovered"), std::string::npos) << second.out;
        } else if (std::string(c.point) != "reserve") {
            EXPECT_EQ(*stored, "MOD-000002") << "the interrupted value is never given again";
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0].outcome, "interrupted");
        } else {
            EXPECT_EQ(*stored, "MOD-000001");
        }
    }
}

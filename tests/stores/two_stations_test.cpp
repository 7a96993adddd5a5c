// Two stations, each a project1-cli run over several simulated bench ports,
// drawing serial numbers from one PostgreSQL store at once: no value given
// twice, no number skipped except by a failed attempt, and every module
// holds what the record says.

#include "pgrig.h"
#include "production/Store.h"
#include "tools/bench_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A program of the test's own, its output in a file; killed if still
// running when the test ends.
class Process {
public:
    Process(std::vector<std::string> args, const std::string& outPath)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        m_error = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (m_error != 0)
            m_pid = -1;
    }
    ~Process()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            wait(10s);
        }
    }
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Waits for the end; false if it did not come in time.
    bool wait(std::chrono::seconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status) {
            int s = 0;
            const pid_t r = ::waitpid(m_pid, &s, WNOHANG);
            if (r == m_pid)
                m_status = s;
            else if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    int exitCode() const { return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1; }

private:
    pid_t m_pid = -1;
    int m_error = 0;
    std::optional<int> m_status;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitForLines(const std::string& path, std::size_t lines, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string text = slurp(path);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(TwoStations, ShareOnePostgresStoreWithoutADuplicateOrAGap)
{
    pgrig::Server server;
    if (!server.skipReason().empty())
        GTEST_SKIP() << server.skipReason();
    ASSERT_TRUE(server.running()) << server.error();
    const std::string db = server.freshDatabase("stations");
    ASSERT_FALSE(db.empty()) << server.error();

    char tmpl[] = "/tmp/two-stations-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    constexpr int kPorts = 3;
    constexpr int kCount = 9; // passes per station
    const std::string log = dir + "/modules.log";
    struct Station {
        std::string name;
        std::vector<std::string> benchArgs; // its faults
    };
    const Station stations[] = {
        {"A", {}},
        // Every other module of B stores nothing: failed attempts, whose
        // numbers are gone for good.
        {"B", {"--fail-set-every", "2"}},
    };
    std::vector<std::unique_ptr<Process>> benches;
    std::map<std::string, std::vector<std::string>> ports;
    for (const Station& s : stations) {
        std::vector<std::string> args{SIMMODULE_PATH, "--bench", "--count", std::to_string(kPorts), "--removal",
                                      "hangup", "--absent", "100", "--link", dir + "/" + s.name, "--bench-log", log};
        args.insert(args.end(), s.benchArgs.begin(), s.benchArgs.end());
        const std::string out = dir + "/bench-" + s.name;
        benches.push_back(std::make_unique<Process>(args, out));
        ASSERT_TRUE(benches.back()->started());
        ASSERT_TRUE(waitForLines(out, kPorts, 10s)) << slurp(out) << slurp(out + ".err");
        for (int i = 1; i <= kPorts; ++i)
            ports[s.name].push_back(dir + "/" + s.name + std::to_string(i));
    }

    std::vector<std::unique_ptr<Process>> runs;
    for (const Station& s : stations) {
        std::vector<std::string> args{PROJECT1_CLI, "run"};
        args.insert(args.end(), ports[s.name].begin(), ports[s.name].end());
        const std::vector<std::string> options{"--db", db, "--serial", "S-{n:05}", "--count", std::to_string(kCount),
                                               "--station", s.name, "--json"};
        args.insert(args.end(), options.begin(), options.end());
        runs.push_back(std::make_unique<Process>(args, dir + "/run-" + s.name));
        ASSERT_TRUE(runs.back()->started());
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string out = dir + "/run-" + stations[i].name;
        ASSERT_TRUE(runs[i]->wait(180s)) << "station " << stations[i].name << " did not finish:\n" << slurp(out + ".err");
        // 10: an attempt failed (B's modules that store nothing).
        EXPECT_EQ(runs[i]->exitCode(), i == 0 ? 0 : 10) << slurp(out + ".err");
    }
    for (auto& b : benches) {
        ASSERT_EQ(::kill(b->pid(), SIGTERM), 0);
        ASSERT_TRUE(b->wait(10s));
    }

    // What each module ended up holding, by port.
    std::map<std::string, std::vector<sim::BenchRecord>> held;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto r = sim::parseBenchLogLine(line);
        ASSERT_TRUE(r) << "log line: " << line;
        held[r->port].push_back(*r);
    }

    auto store = production::openStore(db);
    ASSERT_TRUE(store.ok()) << store.status.what;
    const auto rows = store.value->attempts({});
    ASSERT_TRUE(rows.ok()) << rows.status.what;

    std::set<std::string> given;
    std::set<std::int64_t> numbers;
    std::map<std::string, int> passes;
    std::map<std::string, std::multiset<std::string>> passedOnPort;
    int failures = 0;
    for (const auto& a : rows.value) {
        SCOPED_TRACE("attempt " + std::to_string(a.id) + " " + a.value + " " + production::toString(a.outcome));
        EXPECT_NE(a.outcome, production::Outcome::Reserved) << "left open";
        EXPECT_NE(a.outcome, production::Outcome::Interrupted);
        if (a.outcome == production::Outcome::Skipped || a.outcome == production::Outcome::Repeat)
            continue;
        EXPECT_TRUE(given.insert(a.value).second) << a.value << " given twice";
        numbers.insert(a.counter);
        if (a.outcome == production::Outcome::Pass) {
            ++passes[a.station];
            passedOnPort[a.port].insert(a.value);
        } else {
            EXPECT_EQ(a.outcome, production::Outcome::Fail);
            EXPECT_EQ(a.station, "B") << "only B's modules fail";
            ++failures;
        }
    }
    EXPECT_EQ(passes["A"], kCount);
    EXPECT_EQ(passes["B"], kCount);
    EXPECT_GE(failures, 1) << "every other module of B fails";
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(static_cast<std::size_t>(*numbers.rbegin()), numbers.size()) << "a number was skipped";

    // Each module holds what its record says: the passes of a port are the
    // values its modules hold, and a failed one holds nothing.
    for (const auto& [port, modules] : held) {
        std::multiset<std::string> holding;
        for (const auto& m : modules)
            if (m.held)
                holding.insert(*m.held);
        EXPECT_EQ(holding, passedOnPort[port]) << port;
    }
    EXPECT_EQ(held.size(), static_cast<std::size_t>(2 * kPorts));
}

} // namespace

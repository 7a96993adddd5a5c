// The simulated module playing a bench (tools/bench_fixture.h): one module
// after another on a line, each removed once its value was read back.

#include "ptypair.h"
#include "tools/bench_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Plays the program's side of a simulated bench through Port and checks both the answers on the
// line and the records the bench keeps of its modules. A module's normal life is the sequence in
// program(): a GET, a SET that gets no answer, and a second GET that reads the value back. After
// that the module goes silent or hangs up, and the next one comes once the absence is over. The
// tests run in real time, so their waits must stay in proportion to the absence set in
// benchWith(). The last test drives the same cycle against a separate process and reads its log
// file instead of the records.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 5s; // generous: only reached when something is broken

const std::string kGet = "$KE,UD,GET\r\n";
std::string set(const std::string& data) { return "$KE,UD,SET," + data + "\r\n"; }
std::string ud(const std::string& data) { return "#UD," + data + "\r\n"; }

// The program's side: the port opened by its path, raw, as the program does.
class Port {
public:
    explicit Port(const std::string& path)
    {
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_NONBLOCK makes
        // read() fail with EAGAIN instead of waiting, so poll() in ask() alone decides how long to
        // wait.
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_fd >= 0) {
            termios t{};
            ::tcgetattr(m_fd, &t);
            // Without raw mode the terminal layer would echo the module's answers back to it and
            // could translate the CR and LF that both sides match on.
            cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~Port()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open() const { return m_fd >= 0; }

    // Sends `line` and collects the answer until a CR LF, a hang-up or
    // `timeout`; nullopt when nothing came.
    // `lateBy`: a program that looks at the line only that long after sending.
    std::optional<std::string> ask(const std::string& line, std::chrono::milliseconds timeout = 1500ms,
                                   std::chrono::milliseconds lateBy = 0ms)
    {
        // A failed write gives the same nullopt as a silent module, so the result alone does not
        // tell them apart.
        if (!writeAll(m_fd, line))
            return std::nullopt;
        std::this_thread::sleep_for(lateBy);
        std::string got;
        // Counted from the end of the `lateBy` pause, so a late reader still has the full timeout
        // for the answer.
        const auto deadline = Clock::now() + timeout;
        while (got.find("\r\n") == std::string::npos) {
            // Rounded up: with 0.4 ms left, truncation would give 0 and end the wait early, while
            // this gives poll() 1 ms.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            char buffer[256];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // End of file or an error such as EIO is how this side sees that the module closed its
            // end. Bytes collected before it are still returned.
            if (n <= 0) {
                m_hungUp = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (got.empty())
            return std::nullopt;
        // This can be part of a line when time ran out or the line was hung up, or more than one
        // line when a read brought them together. The exact comparisons in the tests catch both.
        return got;
    }
    // Sends a line that gets no answer, and lets the module take it in.
    void tell(const std::string& line)
    {
        // A failed ASSERT leaves only this function, not the test that called it, and it needs the
        // void return type.
        ASSERT_TRUE(writeAll(m_fd, line));
        std::this_thread::sleep_for(50ms);
    }
    bool hungUp()
    {
        if (m_hungUp)
            return true;
        pollfd p{m_fd, POLLIN, 0};
        // The zero timeout makes this a look without waiting; eventually() does the repeating. A
        // byte still unread makes the read return 1, so the answer stays false until the line is
        // drained.
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
            char c;
            const ssize_t n = ::read(m_fd, &c, 1);
            m_hungUp = n == 0 || (n < 0 && errno == EIO);
        }
        return m_hungUp;
    }

private:
    int m_fd = -1;
    bool m_hungUp = false;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDeadline)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        // The clock is looked at only after a failed try, so the condition is tested at least once
        // and a slow try that succeeds still counts.
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One module's whole cycle as the run makes it: GET, SET, the read-back GET.
std::optional<std::string> program(Port& port, const std::string& value,
                                   std::chrono::milliseconds lateBy = 0ms)
{
    // What the first answer says is left unchecked, so the cycle fits a module that is empty as
    // well as one that holds a value. No answer at all ends the cycle before the SET.
    const auto first = port.ask(kGet);
    if (!first)
        return std::nullopt;
    port.tell(set(value));
    // Only the read-back is taken late, because that is the answer after which the bench removes
    // the module.
    return port.ask(kGet, 1500ms, lateBy);
}

sim::BenchOptions benchWith(const std::function<void(sim::BenchOptions&)>& change)
{
    sim::BenchOptions o;
    // Set before `change` runs, so a case can still choose another absence. The pauses in the
    // tests below are measured against these 200 ms.
    o.absent = 200ms;
    change(o);
    return o;
}

TEST(Bench, ModuleGoesSilentOnceReadBackThenTheNextIsPluggedIn)
{
    sim::Bench bench(benchWith([](auto&) {}), {}, "");
    bench.start();
    Port port(bench.port());
    ASSERT_TRUE(port.open()) << bench.port() << ": " << std::strerror(errno);

    EXPECT_EQ(program(port, "V-1"), ud("V-1"));
    // This wait gives up after 100 ms, inside the 200 ms absence. The 250 ms pause after it brings
    // the total to about 350 ms, by which time the next module must be there.
    EXPECT_EQ(port.ask(kGet, 100ms), std::nullopt) << "a removed module answers nothing";
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(port.ask(kGet), ud("NOTSET")) << "the next module is plugged in, empty";
    port.tell(set("V-2"));
    EXPECT_EQ(port.ask(kGet), ud("V-2"));
    bench.stop();
    // Modules are numbered from 1. The second counts as removed too, since its value was read back
    // before stop().
    const std::vector<sim::BenchRecord> expected{{bench.port(), 1, true, "V-1"}, {bench.port(), 2, true, "V-2"}};
    EXPECT_EQ(bench.records(), expected);
}

TEST(Bench, HangUpRemovesTheDeviceAndItsLinkThenPlugsInANewOne)
{
    TempDir dir;
    const std::string link = dir.path() + "/bench";
    sim::Bench bench(benchWith([](auto& o) { o.removal = sim::BenchOptions::Removal::HangUp; }), {}, link);
    bench.start();
    const std::string firstDevice = bench.device();
    EXPECT_EQ(std::filesystem::read_symlink(link), firstDevice);
    {
        // The block closes the first module's port before the next module is opened through the
        // same link.
        Port port(link);
        ASSERT_TRUE(port.open());
        // A busy program reads the answer a little late: the hang-up waits for it.
        EXPECT_EQ(program(port, "H-1", 300ms), ud("H-1")) << "the last answer arrives before the hang-up";
        EXPECT_TRUE(eventually([&] { return port.hungUp(); })) << "the port is hung up";
    }
    std::error_code ec;
    // symlink_status() looks at the link itself, so a link that leads nowhere would still count as
    // present here. The exists() call after it follows the link, so it holds only once the new
    // device is there.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(std::filesystem::symlink_status(link, ec)); }))
        << "the link goes with the module";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(link, ec); })) << "the next module comes";
    Port next(link);
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.ask(kGet), ud("NOTSET"));
    bench.stop();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link, ec))) << "link left behind";
    ASSERT_EQ(bench.records().size(), 2u);
    EXPECT_EQ(bench.records()[0], (sim::BenchRecord{link, 1, true, "H-1"}));
    // Module 2 answered a GET but was given no value, so it is recorded as not removed and holding
    // nothing.
    EXPECT_EQ(bench.records()[1], (sim::BenchRecord{link, 2, false, std::nullopt}));
}

// Modules that misbehave, every other one: module 1 is healthy, module 2
// does what the case says.
struct FaultCase {
    const char* name;
    std::function<void(sim::BenchOptions&)> options;
    std::optional<std::string> readBack2; // the answer to module 2's read-back
    std::optional<std::string> held2;
};

TEST(Bench, EveryNthModuleFailsItsSetOrComesBackHoldingAnEarlierValue)
{
    // Module 2 is sent "M-" in each case. With the set failing it still answers NOTSET, with
    // garbage it holds "M?", and as a repeat it starts with module 1's "M-1" and then takes "M-"
    // normally.
    const FaultCase cases[] = {
        {"stores nothing", [](auto& o) { o.failSetEvery = 2; }, ud("NOTSET"), std::nullopt},
        {"stores garbage", [](auto& o) { o.garbageSetEvery = 2; }, ud("M?"), "M?"},
        {"comes back", [](auto& o) { o.repeatEvery = 2; }, ud("M-"), "M-"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bench bench(benchWith(c.options), {}, "");
        bench.start();
        Port port(bench.port());
        ASSERT_TRUE(port.open());
        EXPECT_EQ(program(port, "M-1"), ud("M-1"));
        // A GET sent during the absence gets no answer, so short asks are repeated until one is
        // answered.
        ASSERT_TRUE(eventually([&] { return port.ask(kGet, 100ms).has_value(); })) << "module 2 never came";
        // Module 2: its first answer was taken above; a repeat holds M-1.
        if (std::string(c.name) == "comes back") {
            EXPECT_EQ(port.ask(kGet), ud("M-1"));
        }
        port.tell(set("M-"));
        EXPECT_EQ(port.ask(kGet), c.readBack2);
        bench.stop();
        ASSERT_EQ(bench.records().size(), 2u);
        EXPECT_EQ(bench.records()[1].held, c.held2);
    }
}

TEST(Bench, ASlowModuleTakesItsTimeForEachLine)
{
    // An interval of 1 makes the first module slow already, so one GET is enough to measure.
    sim::Bench bench(benchWith([](auto& o) {
        o.slowEvery = 1;
        o.slow = 300ms;
    }), {}, "");
    bench.start();
    Port port(bench.port());
    ASSERT_TRUE(port.open());
    const auto start = Clock::now();
    EXPECT_EQ(port.ask(kGet, 3s), ud("NOTSET"));
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(Bench, AModuleTheRunLeavesAloneGoesAfterItsGets)
{
    // These options go to the module, not to the bench: it starts out holding "OLD" and answers
    // that where an empty one would say NOTSET.
    sim::ModuleOptions held;
    held.initialData = "OLD";
    sim::Bench bench(benchWith([](auto& o) { o.leaveAfter = 2; }), held, "");
    bench.start();
    Port port(bench.port());
    ASSERT_TRUE(port.open());
    EXPECT_EQ(port.ask(kGet), ud("OLD"));
    EXPECT_EQ(port.ask(kGet), ud("OLD"));
    EXPECT_EQ(port.ask(kGet, 100ms), std::nullopt) << "gone after two GETs without a Set";
    bench.stop();
    // The unanswered ask took 100 ms of the 200 ms absence, so stop() comes before a second module
    // could add a record.
    ASSERT_EQ(bench.records().size(), 1u);
    EXPECT_EQ(bench.records()[0].held, "OLD");
}

TEST(Bench, LogLinesReadBackAsWritten)
{
    // The third value holds the tab that separates fields and the LF that ends a record, so it
    // survives only if both are escaped. The second and fourth records keep "no value" apart from
    // "an empty value".
    const sim::BenchRecord records[] = {
        {"/tmp/a b", 1, true, "plain"},
        {"/dev/pts/3", 12, false, std::nullopt},
        {"p", 3, true, std::string("tab\there\\ \r\n\x01\xFF", 14)},
        {"p", 4, true, ""},
    };
    for (const auto& r : records) {
        const std::string line = sim::benchLogLine(r);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(sim::parseBenchLogLine(line), r) << line;
    }
    // In turn: nothing at all, a held value missing, a number that is none, an unknown state, a
    // value after "empty", and an unknown escape.
    for (const char* bad : {"", "p\t1\tremoved\theld", "p\tx\tremoved\theld\tv", "p\t1\tgone\theld\tv",
                            "p\t1\tremoved\tempty\tv", "p\t1\tremoved\theld\t\\q"})
        EXPECT_EQ(sim::parseBenchLogLine(bad), std::nullopt) << bad;
}

// The program: several benches at once, a log line per module.
TEST(BenchProgram, SeveralBenchesEachLoggingItsModules)
{
    TempDir dir;
    const std::string log = dir.path() + "/modules.log";
    std::vector<std::string> args{SIMMODULE_PATH, "--bench", "--count", "2", "--link", dir.path() + "/m", "--absent",
                                  "100", "--bench-log", log};
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the child from inheriting both pipe ends; the copy made as its
    // descriptor 1 does not carry the flag.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0); // its traffic log
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string ready;
    const auto deadline = Clock::now() + kDeadline;
    // Each bench prints one ready line, so two line ends mean both can be opened. Polling in steps
    // of 100 ms lets the deadline be checked again.
    while (std::count(ready.begin(), ready.end(), '\n') < 2 && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            char buffer[512];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            ready.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    const std::regex line("Simulated module ready on /dev/\\S+ \\(type (\\S+) into \"COM port:\"\\)");
    std::vector<std::string> ports;
    for (std::sregex_iterator i(ready.begin(), ready.end(), line), end; i != end; ++i)
        ports.push_back((*i)[1]);
    EXPECT_EQ(ports, (std::vector<std::string>{dir.path() + "/m1", dir.path() + "/m2"})) << ready;

    for (std::size_t i = 0; i < ports.size(); ++i) {
        Port port(ports[i]);
        ASSERT_TRUE(port.open()) << ports[i];
        EXPECT_EQ(program(port, "P" + std::to_string(i)), ud("P" + std::to_string(i)));
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    // The log is read only after the process has ended, when nothing more can be added to it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(log);
    std::vector<sim::BenchRecord> logged;
    for (std::string text; std::getline(in, text);) {
        const auto r = sim::parseBenchLogLine(text);
        ASSERT_TRUE(r) << "log line: " << text;
        logged.push_back(*r);
    }
    // The benches work independently, so the order of their log lines is not fixed. With one
    // record per port, sorting by port makes it so.
    std::sort(logged.begin(), logged.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    // at() throws when a ready line was missing, where [] would read past the end: the comparison
    // of `ports` above does not stop the test.
    const std::vector<sim::BenchRecord> expected{{ports.at(0), 1, true, "P0"}, {ports.at(1), 1, true, "P1"}};
    EXPECT_EQ(logged, expected) << "modules removed before the end; none plugged in since";
}

} // namespace

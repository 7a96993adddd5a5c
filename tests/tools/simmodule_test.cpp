/*
 * Tests the simulated module both as a sim::Module object on the master side of a pty and as the
 * simmodule program in a child process. Line sets up the first: the test writes and reads on the
 * slave side, then compares the answers with what the module recorded. Child sets up the second:
 * its ready line on stdout names the device and the path to open, and from there the test works
 * through that port, signals, exit codes and the links in the file system. Most waits end on an
 * event and have a generous deadline; fixed windows serve to show that nothing happens.
 */
#include "ptypair.h"
#include "serial/discovery/ports.h"
#include "tools/simmodule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using Mode = sim::ModuleOptions::Mode;

constexpr auto kDeadline = 5s; // generous: only reached when something is broken

const std::string kGet = "$KE,UD,GET\r\n";
std::string set(const std::string& data) { return "$KE,UD,SET," + data + "\r\n"; }
std::string ud(const std::string& data) { return "#UD," + data + "\r\n"; }

// The time left as a poll() timeout. It is never negative, because poll() takes a negative value
// as waiting for ever. It is rounded up, so 0.3 ms left gives 1 rather than a run of polls that do
// not wait.
int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads from `fd` until `count` bytes came, the other side ended, or the
// timeout passed. Each read is timed, for the tests that care when bytes came.
struct Arrival {
    std::string bytes;
    // One entry for each read, not for each byte: bytes that came together share an entry.
    std::vector<Clock::time_point> readTimes;
};
Arrival readTimed(int fd, std::size_t count, std::chrono::milliseconds timeout = kDeadline)
{
    const auto deadline = Clock::now() + timeout;
    Arrival got;
    while (got.bytes.size() < count) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        // On a timeout the bytes so far are returned, so a missing answer shows up as a short
        // string in the caller's comparison.
        if (r <= 0)
            break;
        char buffer[4096];
        // Asks for no more than is still missing: with 9 bytes wanted and 4 in hand it reads at
        // most 5. Anything beyond stays in the line, where the next receive() finds it as a stray
        // answer.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.bytes.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        got.bytes.append(buffer, static_cast<std::size_t>(n));
        got.readTimes.push_back(Clock::now());
    }
    return got;
}
std::string readCount(int fd, std::size_t count) { return readTimed(fd, count).bytes; }

// Asks again and again until `condition` holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDeadline)
{
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Tells only that the number is in use, not that it still stands for the same file.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Needed on a port the test opens itself. In the default mode the terminal layer would echo
// answers back to the module and hold input until a line end. A failed ASSERT leaves only this
// function.
void makeRaw(int fd)
{
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0) << std::strerror(errno);
    cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0) << std::strerror(errno);
}

// A module on the master side of a fresh pty; the test plays the program on
// the slave side.
struct Line {
    // Declared before `module`, so it is destroyed after it: the pty is still open while the
    // module goes away.
    PtyPair pair;
    // Kept only to check whether the module closed it. The descriptor belongs to the module, so
    // Line does not close it.
    int moduleFd = -1;
    std::unique_ptr<sim::Module> module;

    explicit Line(sim::ModuleOptions options = {}, bool start = true)
    {
        // The module gets its own copy of the master, because it closes what it is given. The
        // pair's copy stays open, so the slave sees a hang-up only when both are closed.
        moduleFd = ::dup(pair.master());
        // ASSERT cannot be used in a constructor; the exception makes the test fail instead.
        if (moduleFd < 0)
            throw std::system_error(errno, std::generic_category(), "dup");
        module = std::make_unique<sim::Module>(moduleFd, std::move(options));
        if (start)
            module->start();
    }
    bool send(const std::string& bytes) { return writeAll(pair.slave(), bytes); }
    std::string receive(std::size_t count) { return readCount(pair.slave(), count); }
    // True if nothing arrives on the slave side within `window`.
    bool quietFor(std::chrono::milliseconds window)
    {
        pollfd p{pair.slave(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(window.count()));
        // A hang-up or an error also makes poll() return something other than 0, so neither passes
        // for quiet.
        return r == 0;
    }
};

sim::ModuleOptions with(const std::function<void(sim::ModuleOptions&)>& change)
{
    sim::ModuleOptions o;
    change(o);
    return o;
}

// ---------------------------------------------------------------------------

struct Exchange {
    std::string send;
    std::string expect; // the complete answer, or "" for none
};

struct ConversationCase {
    const char* name;
    sim::ModuleOptions options;
    std::vector<Exchange> exchanges; // each ends where a known answer is due
    std::optional<std::string> storedAfter;
    // Counts each CR LF the module has taken in, whether or not it knew the line.
    std::size_t lines;
};

// Every conversation ends with an answered line: any stray answer before it
// would show up as a mismatch there.
TEST(SimModule, AnswersConversations)
{
    // Only CR and LF together end a line. Here a "c" stands between them, so this is still one
    // line, and the GET at its end is data that must not be answered.
    const std::string odd = "a, b,,\rc\n\x01\xff ~$KE,UD,GET";
    // The `s` suffix keeps all 8 bytes; as a plain C string it would end at the NUL after 4. It
    // has no CR LF, so the test must read by count and not up to a line end.
    const std::string fixed = "#UD,\0zz\r"s;
    const std::vector<ConversationCase> cases = {
        {"set then get", {}, {{set("abc"), ""}, {kGet, ud("abc")}}, "abc", 2},
        {"get before any set", {}, {{kGet, ud("NOTSET")}}, std::nullopt, 1},
        {"initial data", with([](auto& o) { o.initialData = "ready"; }), {{kGet, ud("ready")}}, "ready", 1},
        {"data kept byte for byte", {}, {{set(odd), ""}, {kGet, ud(odd)}}, odd, 2},
        {"empty data", {}, {{set(""), ""}, {kGet, ud("")}}, "", 2},
        {"later set replaces", with([](auto& o) { o.initialData = "zero"; }),
         {{set("one"), ""}, {set("two"), ""}, {kGet, ud("two")}}, "two", 3},
        {"set answer", with([](auto& o) { o.setAnswer = "$OK\r\n"; }),
         {{set("x"), "$OK\r\n"}, {kGet, ud("x")}, {set("y"), "$OK\r\n"}}, "y", 3},
        {"fixed reply whatever is stored", with([&](auto& o) {
             // A fixed reply changes only the answers. The SET in this case is still stored, which
             // is why "other" is expected at the end.
             o.mode = Mode::FixedReply;
             o.fixedReply = fixed;
             o.initialData = "real";
         }),
         {{kGet, fixed}, {set("other"), ""}, {kGet, fixed}}, "other", 3},
        {"unknown lines ignored", {},
         {{"HELLO\r\n$KE,UD,SET\r\n$KE,UD,GET,\r\n$ke,ud,get\r\n\r\n $KE,UD,GET\r\n", ""},
          {"$KE,UD,GET\n$KE,UD,GET\r\n", ""}, // a lone LF ends no line
          {"$KE,UD,GET\r$KE,UD,GET\r\n", ""}, // nor does a lone CR
          {kGet, ud("NOTSET")}},
         std::nullopt, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pty and module for each case, so neither stored data nor stray answers carry
        // over.
        Line line(c.options);
        std::string sent;
        for (const auto& x : c.exchanges) {
            ASSERT_TRUE(line.send(x.send));
            sent += x.send;
            if (!x.expect.empty()) {
                EXPECT_EQ(line.receive(x.expect.size()), x.expect);
            }
        }
        // By now the last answer has arrived, so the module has taken in every line sent. If a
        // conversation ended with an unanswered line, these three checks would race with the
        // module. In the last case the 9 lines are 6 from the first send, the empty one included,
        // then 1 from each of the other three.
        EXPECT_EQ(line.module->received(), sent);
        EXPECT_EQ(line.module->storedData(), c.storedAfter);
        EXPECT_EQ(line.module->linesSeen(), c.lines);
    }
}

TEST(SimModule, JoinsLinesHoweverTheyArrive)
{
    const std::string whole = set("abc") + kGet;
    // The list holds strings of one byte each, so the CR and LF of both lines also arrive apart.
    std::vector<std::string> oneByteEach;
    for (const char c : whole)
        oneByteEach.emplace_back(1, c);
    const struct {
        const char* name;
        std::vector<std::string> writes;
        std::string expect;
    } cases[] = {
        {"split inside words", {"$KE,UD,S", "ET,ab", "c\r\n$KE,UD,", "GET\r\n"}, ud("abc")},
        {"split between CR and LF", {"$KE,UD,SET,abc\r", "\n", "$KE,UD,GET\r", "\n"}, ud("abc")},
        {"two lines in one write", {whole}, ud("abc")},
        {"three lines in one write", {set("x") + kGet + kGet}, ud("x") + ud("x")},
        {"one byte per write", oneByteEach, ud("abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        std::string sent;
        // Without the wait after each write, the module could find two pieces in one read, and the
        // split named by the case would not be tested.
        for (const auto& w : c.writes) {
            ASSERT_TRUE(line.send(w));
            sent += w;
            // Let the module take each piece on its own before the next.
            ASSERT_TRUE(eventually([&] { return line.module->received().size() == sent.size(); }));
        }
        EXPECT_EQ(line.receive(c.expect.size()), c.expect);
        EXPECT_EQ(line.module->received(), sent);
    }
}

TEST(SimModule, SilentRecordsEverythingAndNeverAnswers)
{
    Line line(with([](auto& o) {
        o.mode = Mode::Silent;
        o.setAnswer = "$OK\r\n";
        o.initialData = "kept";
    }));
    // Three complete lines: the SET, the GET and "junk". The unfinished "partial" is recorded in
    // received() but is not counted as a line.
    const std::string sent = set("abc") + kGet + "junk\r\npartial";
    ASSERT_TRUE(line.send(sent));
    ASSERT_TRUE(eventually([&] { return line.module->received() == sent; }));
    EXPECT_EQ(line.module->linesSeen(), 3u);
    // The quiet window starts only once the module has taken in everything. Both the SET and the
    // GET would have had an answer in the normal mode, so the silence covers both.
    EXPECT_TRUE(line.quietFor(300ms));
}

TEST(SimModule, WaitsReplyDelayBeforeAnswering)
{
    Line line(with([](auto& o) { o.replyDelay = 400ms; }));
    const auto before = Clock::now();
    ASSERT_TRUE(line.send(kGet));
    EXPECT_EQ(line.receive(ud("NOTSET").size()), ud("NOTSET"));
    const auto took = Clock::now() - before;
    // The 20 ms below the delay is slack for timing differences. The upper bound only rules out a
    // module that hangs, since a busy machine can add time of its own.
    EXPECT_GE(took, 380ms);
    EXPECT_LT(took, 400ms + kDeadline);
}

// A stalled module reads nothing until the stall ends, then takes everything
// that waited in the line; waitReceived() wakes as the bytes come.
TEST(SimModule, StallLeavesBytesInTheLineUntilItEnds)
{
    Line line;
    const auto before = Clock::now();
    // Set before anything is sent, so the module cannot take the line in before the stall begins.
    line.module->stallFor(400ms);
    EXPECT_GT(line.module->stallEnd(), before);
    ASSERT_TRUE(line.send(set("abc")));
    const auto endsWithLine = [](const std::string& got) { return got.ends_with("abc\r\n"); };
    // This wait gives up about 200 ms into the 400 ms stall. The empty result shows that the line
    // is still waiting in the pty; the second wait then sees it arrive whole.
    EXPECT_EQ(line.module->waitReceived(endsWithLine, 200ms), "");
    EXPECT_EQ(line.module->waitReceived(endsWithLine, kDeadline), set("abc"));
    const auto took = Clock::now() - before;
    EXPECT_GE(took, 380ms);
    EXPECT_LT(took, 400ms + kDeadline);
    // Once the stall is over the module answers as before.
    ASSERT_TRUE(line.send(kGet));
    EXPECT_EQ(line.receive(ud("abc").size()), ud("abc"));
}

TEST(SimModule, TricklesAnswersByteByByte)
{
    Line line(with([](auto& o) {
        o.byteInterval = 50ms;
        o.initialData = "abcdef";
        o.setAnswer = "$OK\r\n";
    }));
    // Both kinds of answer must trickle, the one to a GET and the one to a SET.
    for (const auto& [send, expect] : {Exchange{kGet, ud("abcdef")}, Exchange{set("x"), "$OK\r\n"}}) {
        SCOPED_TRACE(expect);
        ASSERT_TRUE(line.send(send));
        const Arrival got = readTimed(line.pair.slave(), expect.size(), 10s);
        ASSERT_EQ(got.bytes, expect);
        // Bytes come one by one, spread over time; other pauses only add.
        EXPECT_GE(got.readTimes.size(), expect.size() / 2);
        // "#UD,abcdef" with its CR LF has 12 bytes and so 11 pauses, about 550 ms. The test asks
        // for half: at least 6 reads spread over 300 ms, because a slow reader may find several
        // bytes waiting. The ASSERT before this ensures there is a first and a last read.
        EXPECT_GE(got.readTimes.back() - got.readTimes.front(), (expect.size() / 2) * 50ms);
    }
}

TEST(SimModule, HangsUpOnGetAndStopDoesNotCloseAgain)
{
    Line line(with([](auto& o) { o.mode = Mode::HangUp; }));
    line.pair.hangUp(); // the module's descriptor is now the only master
    // The SET goes first in the same write, so the stored value checked below shows that lines
    // before the GET were still handled.
    ASSERT_TRUE(line.send(set("abc") + kGet));

    pollfd p{line.pair.slave(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    // poll() reports POLLHUP even though only POLLIN was asked for.
    EXPECT_TRUE(p.revents & POLLHUP) << "revents " << p.revents;
    char byte;
    const ssize_t n = ::read(line.pair.slave(), &byte, 1);
    // Saved at once, because building the message below may change errno.
    const int readError = errno;
    EXPECT_TRUE(n == 0 || (n < 0 && readError == EIO)) << "read gave " << n << ", " << std::strerror(readError);
    EXPECT_EQ(line.module->linesSeen(), 2u);
    EXPECT_EQ(line.module->storedData(), "abc");
    // stop() has not been called yet, so the module must have closed the descriptor itself when
    // the GET came.
    EXPECT_FALSE(isOpen(line.moduleFd));

    // Something else now likely holds the same number; stop() must leave it be.
    int other[2];
    ASSERT_EQ(::pipe(other), 0);
    line.module->stop();
    EXPECT_TRUE(isOpen(other[0]));
    EXPECT_TRUE(isOpen(other[1]));
    // isOpen() cannot tell whose file has the number, so a byte is passed through to show that the
    // pipe still works.
    EXPECT_TRUE(writeAll(other[1], "x"));
    EXPECT_EQ(readCount(other[0], 1), "x");
    EXPECT_EQ(::close(other[0]), 0);
    EXPECT_EQ(::close(other[1]), 0);
}

TEST(SimModule, StopIsPromptAndIdempotentWhateverTheModuleIsDoing)
{
    // Large enough that the answer cannot fit in the pty's buffers, so a module whose reader stops
    // is stuck in the middle of writing.
    const std::string big(200'000, 'd');
    const struct {
        const char* name;
        sim::ModuleOptions options;
        // False leaves the module unstarted; stop() must close its descriptor even then.
        bool start;
        // Brings the module into the state in which stop() is to find it.
        std::function<void(Line&)> setUp;
    } cases[] = {
        {"never started", {}, false, [](Line&) {}},
        {"idle", {}, true, [](Line&) {}},
        {"waiting out a reply delay", with([](auto& o) { o.replyDelay = 60s; }), true,
         [](Line& l) {
             ASSERT_TRUE(l.send(kGet));
             // Once the line is counted, the module has the GET and faces a 60 s delay, far longer
             // than the 3 s that stop() is allowed.
             ASSERT_TRUE(eventually([&] { return l.module->linesSeen() == 1; }));
         }},
        {"between trickled bytes", with([](auto& o) { o.byteInterval = 60s; }), true,
         [](Line& l) {
             ASSERT_TRUE(l.send(kGet));
             // The first byte is out and the next is due only in 60 s, so stop() comes in the
             // pause between them.
             ASSERT_EQ(l.receive(1), "#");
         }},
        {"nobody on the other side", {}, true, [](Line& l) { l.pair.closeSlave(); }},
        {"answer nobody reads", with([&](auto& o) { o.initialData = big; }), true,
         [&](Line& l) {
             // The answer is far more than the pty buffers (some 20 kB here),
             // so the module is still busy writing it.
             ASSERT_TRUE(l.send(kGet));
             // Four bytes of prefix and one of data show that writing has begun. The rest is left
             // unread.
             ASSERT_EQ(l.receive(5), "#UD," + big.substr(0, 1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(c.options, c.start);
        c.setUp(line);
        // A failed ASSERT in `setUp` leaves only the lambda, so the test has to stop here itself.
        if (::testing::Test::HasFatalFailure())
            return;
        const auto before = Clock::now();
        line.module->stop();
        // A stop() that waited out a delay or the blocked write would take far longer than this.
        EXPECT_LT(Clock::now() - before, 3s);
        EXPECT_FALSE(isOpen(line.moduleFd));
        line.module->stop();
        line.module->start(); // stopped for good: does nothing
        line.module->stop();
        EXPECT_FALSE(isOpen(line.moduleFd));
    }
}

TEST(SimModule, WaitsQuietlyWhileNobodyHoldsTheLineAndServesWhenReopened)
{
    Line line;
    line.pair.closeSlave(); // the program closed the port: the master sees EIO

    // This clock counts the CPU time of the whole process, but the test's own thread sleeps
    // through the window, so what is used is the module's.
    timespec cpuBefore{}, cpuAfter{};
    ASSERT_EQ(::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore), 0);
    const auto before = Clock::now();
    std::this_thread::sleep_for(600ms); // a window to measure, not a wait for an event
    const auto wall = Clock::now() - before;
    ASSERT_EQ(::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter), 0);
    // The nanosecond part may be negative, and the sum is still right: from 1.9 s to 2.1 s gives 1
    // s minus 800 ms, which is 200 ms.
    const auto cpu = std::chrono::seconds(cpuAfter.tv_sec - cpuBefore.tv_sec)
        + std::chrono::nanoseconds(cpuAfter.tv_nsec - cpuBefore.tv_nsec);
    // A busy loop would use close to the full 600 ms. Half of that leaves room for a module that
    // wakes now and then to look.
    EXPECT_LT(cpu, wall / 2) << "the module spins while the line is closed";

    // The module still holds the master, so the pty exists and its path can be opened again.
    const int reopened = ::open(line.pair.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(reopened, 0) << std::strerror(errno);
    makeRaw(reopened);
    EXPECT_TRUE(writeAll(reopened, set("again") + kGet));
    EXPECT_EQ(readCount(reopened, ud("again").size()), ud("again"));
    EXPECT_EQ(::close(reopened), 0);
}

// ---------------------------------------------------------------------------
// The program itself, as a child process.

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        // Close-on-exec matters when several children run at once: a later child that inherited an
        // earlier one's write end would keep that pipe from reaching end of file.
        if (::pipe2(fd, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    ~Pipe()
    {
        closeWrite();
        closeRead();
    }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }
    void closeEnd(int i)
    {
        if (fd[i] >= 0 && ::close(fd[i]) != 0)
            ADD_FAILURE() << "close: " << std::strerror(errno);
        // The -1 marks the end as closed, so the destructor does nothing after closeWrite().
        // Closing again could hit another file that has since been given the number.
        fd[i] = -1;
    }
};

// The program with its stdout and stderr on pipes; killed if still running
// when this dies.
struct Child {
    pid_t pid = -1;
    Pipe out, err;
    // The raw waitpid() status, empty until the child was waited for. The destructor goes by it to
    // decide whether to kill.
    std::optional<int> status;

    // `env`: NAME=value entries that replace the test's own; NAME alone unsets it.
    // XDG_RUNTIME_DIR is always replaced, so that no test makes a link in the
    // user's real folder unless it says so.
    explicit Child(const std::vector<std::string>& args, std::vector<std::string> env = {"XDG_RUNTIME_DIR=/nonexistent"})
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Without a '=' the whole entry is the name, so "XDG_RUNTIME_DIR" and
            // "XDG_RUNTIME_DIR=/x" replace the same variable.
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& own : env)
                replaced = replaced || own.substr(0, own.find('=')) == name;
            if (!replaced)
                environment.push_back(entry);
        }
        for (const std::string& own : env) {
            // A bare NAME was already left out of the copy above and is not put back, which is
            // what unsets it.
            if (own.find('=') != std::string::npos)
                environment.push_back(own);
        }
        // These pointers lead into the strings of `environment`, so nothing may be added to it
        // from here on. The same holds for `all` and `argv`.
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> all{SIMMODULE_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0)
            throw std::runtime_error("posix_spawn_file_actions_init");
        const int e1 = posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
        const int e2 = posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
        // Not tried when a redirection failed. These functions return the error number instead of
        // setting errno, so the results are kept for the exception.
        const int e3 = e1 || e2 ? 0 : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        // The destroy call stands first in the condition, so it runs whichever of the other steps
        // failed.
        if (posix_spawn_file_actions_destroy(&actions) != 0 || e1 || e2 || e3)
            throw std::system_error(e1 ? e1 : e2 ? e2 : e3, std::generic_category(), "posix_spawn");
        // The parent's copies of the write ends must go, or the pipes would never reach end of
        // file and readAll() would wait for its whole deadline.
        out.closeWrite();
        err.closeWrite();
    }
    ~Child()
    {
        // A child that was already waited for must not be signalled, because its number may by now
        // belong to another process.
        if (pid > 0 && !status) {
            if (::kill(pid, SIGKILL) != 0)
                ADD_FAILURE() << "kill: " << std::strerror(errno);
            wait(kDeadline);
        }
    }
    // Waits for the child to end; false if it did not in time.
    bool wait(std::chrono::milliseconds timeout)
    {
        return eventually([&] {
            int s = 0;
            // WNOHANG returns 0 while the child is running, so the timeout stays with
            // eventually().
            const pid_t r = ::waitpid(pid, &s, WNOHANG);
            if (r == pid)
                status = s;
            else if (r < 0 && errno != EINTR)
                ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            // An error also ends the waiting, since asking again would not help. The failure is
            // recorded, `status` stays empty and exitCode() then gives -1.
            return r == pid || (r < 0 && errno != EINTR);
        }, timeout);
    }
    // Gives -1 both for a child not yet waited for and for one ended by a signal, so neither
    // passes for a real exit code.
    int exitCode() const { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }
    // Reads `fd` until `done` says so, end of file, or the timeout.
    static std::string readUntil(int fd, const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds timeout = kDeadline)
    {
        // `done` is first asked about an empty string. What a read brings beyond the point `done`
        // looks for is returned as well and cannot be read again.
        const auto deadline = Clock::now() + timeout;
        std::string got;
        while (!done(got)) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, msLeft(deadline));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Ends at end of file or at the deadline, so it returns quickly only once the child has ended.
    static std::string readAll(int fd) { return readUntil(fd, [](const std::string&) { return false; }); }
};

TEST(SimModuleProgram, ServesOnItsPtyUntilTerminated)
{
    TempDir dir;
    const std::string link = dir.path() + "/ttyMODULE";
    Child child({"--data", "hello", "--link", link});

    const std::string ready = Child::readUntil(child.out.fd[0], [](const std::string& s) {
        return s.find('\n') != std::string::npos;
    });
    // The link is what to type.
    std::smatch m;
    // The whole output must match, line end included, so anything printed before or after the
    // ready line makes this fail.
    ASSERT_TRUE(std::regex_match(ready, m, std::regex("Simulated module ready on (/dev/\\S+) \\(type (\\S+) into \"COM port:\"\\)\n")))
        << "ready line: " << ready;
    const std::string device = m[1];
    EXPECT_EQ(m[2], link);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), device) << ec.message();

    // Twice, as the program closes and opens the port again between operations.
    for (const auto& [path, exchanges] : {
             // The value set through the device is read back through the link, which shows that
             // both lead to the same module and that its data outlives a closed port.
             std::pair{device, std::vector<Exchange>{{kGet, ud("hello")}, {set("via program"), ""}}},
             std::pair{link, std::vector<Exchange>{{kGet, ud("via program")}}},
         }) {
        SCOPED_TRACE(path);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        makeRaw(fd);
        for (const auto& x : exchanges) {
            EXPECT_TRUE(writeAll(fd, x.send));
            if (!x.expect.empty()) {
                EXPECT_EQ(readCount(fd, x.expect.size()), x.expect);
            }
        }
        EXPECT_EQ(::close(fd), 0);
    }

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0) << std::strerror(errno);
    ASSERT_TRUE(child.wait(kDeadline));
    EXPECT_EQ(child.exitCode(), 0);
    // symlink_status() does not follow the link, so one that now leads nowhere would still be
    // noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "link left behind";
    const std::string log = Child::readAll(child.err.fd[0]);
    // The log spells out CR and LF as text and then ends its own line, hence the escaped pair
    // before the real line end.
    for (const char* entry : {"<- $KE,UD,GET\\r\\n\n", "-> #UD,hello\\r\\n\n", "<- $KE,UD,SET,via program\\r\\n\n",
                              "-> #UD,via program\\r\\n\n"})
        EXPECT_NE(log.find(entry), std::string::npos) << "no '" << entry << "' in log:\n" << log;
}

// The ready line of a module started with `env`: the device and what to type.
std::pair<std::string, std::string> readyLine(Child& child)
{
    const std::string ready = Child::readUntil(child.out.fd[0], [](const std::string& s) {
        return s.find('\n') != std::string::npos;
    });
    std::smatch m;
    if (!std::regex_match(ready, m, std::regex("Simulated module ready on (/dev/\\S+) \\(type (\\S+) into \"COM port:\"\\)\n"))) {
        // The failure is recorded but the caller goes on, with two empty strings to compare.
        ADD_FAILURE() << "ready line: " << ready;
        return {};
    }
    return {m[1], m[2]};
}

bool stopped(Child& child)
{
    // The steps run in this order and stop at the first failure. The program must catch SIGTERM
    // and exit with 0; dying from the signal gives -1 and counts as not stopped.
    return ::kill(child.pid, SIGTERM) == 0 && child.wait(kDeadline) && child.exitCode() == 0;
}

// Without --link the module links itself into the per-user folder, which
// port discovery reads: the port list shows it to a user who is not root.
TEST(SimModuleProgram, LinksIntoThePerUserFolderThatThePortListReads)
{
    TempDir runtime;
    const std::string folder = runtime.path() + "/project1";
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.path()};
    // The device and system folders point to places that do not exist under the temporary folder,
    // so the machine's real ports cannot turn up in the list.
    serial::Folders folders{.devices = runtime.path() + "/dev", .locks = "", .sys = runtime.path() + "/sys", .links = folder};
    auto listed = [&folders] {
        std::vector<std::string> links;
        for (const auto& port : serial::listPorts(folders)) {
            if (port.kind == serial::PortInfo::Kind::Virtual)
                links.push_back(port.typeText);
        }
        return links;
    };

    // Held by pointer so that this child can be destroyed in the middle of the test.
    auto first = std::make_unique<Child>(std::vector<std::string>{"--data", "hello"}, env);
    const auto [device, typed] = readyLine(*first);
    EXPECT_EQ(typed, folder + "/simmodule0");
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(typed, ec).string(), device) << ec.message();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type; what is left
    // must be access for the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder is private";
    EXPECT_EQ(listed(), std::vector<std::string>{typed});

    // What the list offers leads to the module.
    const int fd = ::open(typed.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    makeRaw(fd);
    EXPECT_TRUE(writeAll(fd, kGet));
    EXPECT_EQ(readCount(fd, ud("hello").size()), ud("hello"));
    EXPECT_EQ(::close(fd), 0);

    // A second module takes the next name; one killed leaves its link behind,
    // which the list passes over and the next module takes over.
    Child second({}, env);
    EXPECT_EQ(readyLine(second).second, folder + "/simmodule1");
    // SIGKILL cannot be caught, so the program has no chance to remove its link.
    ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
    // Waiting also fills in `status`, so the reset() that follows does not signal the child again.
    ASSERT_TRUE(first->wait(kDeadline));
    first.reset();
    EXPECT_TRUE(eventually([&] { return listed() == std::vector<std::string>{folder + "/simmodule1"}; }, kDeadline))
        << "the killed module's link is still listed";
    Child third({}, env);
    // The name is free for reuse although the dead link was still in the folder.
    EXPECT_EQ(readyLine(third).second, folder + "/simmodule0");

    EXPECT_TRUE(stopped(second));
    EXPECT_TRUE(stopped(third));
    // This covers simmodule0 as well: the killed module left it behind, but the third one took it
    // over and removed it on its way out.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "links left behind";
}

TEST(SimModuleProgram, WithoutAPrivateFolderOrWithNoLinkTheDeviceIsTyped)
{
    // A folder others may write to is not used: the module serves without a link.
    TempDir runtime;
    const std::string folder = runtime.path() + "/project1";
    std::filesystem::create_directory(folder);
    // Set in a step of its own, because the umask would take bits away from the mode given at
    // creation.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    for (const auto& [args, env] : {
             std::pair{std::vector<std::string>{}, std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path()}},
             std::pair{std::vector<std::string>{"--no-link"}, std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path()}},
         }) {
        Child child(args, env);
        const auto [device, typed] = readyLine(child);
        EXPECT_EQ(typed, device);
        EXPECT_TRUE(stopped(child));
        const std::string err = Child::readAll(child.err.fd[0]);
        // Only the first case wanted a link, so only there must the program say that it made none.
        if (args.empty()) {
            EXPECT_NE(err.find("no link made"), std::string::npos) << err;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(SimModuleProgram, WithoutARuntimeFolderAPrivateOneInTmp)
{
    Child child({}, {"XDG_RUNTIME_DIR"});
    const auto [device, typed] = readyLine(child);
    const std::string folder = "/tmp/project1-" + std::to_string(::geteuid());
    // Compares only the start of the path. The folder is shared with other modules this user may
    // be running, so the number at the end is not known.
    EXPECT_EQ(typed.rfind(folder + "/simmodule", 0), 0u) << typed;
    struct stat st {};
    // lstat() does not follow a link, so a link standing in for the folder fails the directory
    // check.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(stopped(child));
    // Only this module's own link is checked, since others may rightly be in the shared folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(typed))) << "link left behind";
}

TEST(SimModuleProgram, RefusesWhatItCannotDo)
{
    TempDir dir;
    const std::string taken = dir.path() + "/taken";
    // The link leads nowhere, yet its name must still count as taken.
    dir.link("taken", "/nonexistent");
    const struct {
        std::vector<std::string> args;
        // 2 stands for arguments that are not accepted and 1 for a link that could not be made. In
        // the last case the conflict between the options is found first, so the taken name does
        // not turn it into 1.
        int exitCode;
        const char* inStdout; // "" for nothing at all
    } cases[] = {
        {{"--help"}, 0, "Usage: simmodule"},
        {{"--bogus"}, 2, ""},
        {{"--delay"}, 2, ""},
        {{"--delay", "soon"}, 2, ""},
        {{"--byte-interval", "-5"}, 2, ""},
        {{"--reply", "\\q"}, 2, ""},
        {{"--reply", "\\x4"}, 2, ""},
        {{"--silent", "--reply", "x"}, 2, ""},
        {{"--silent=yes"}, 2, ""},
        {{"--link", taken}, 1, ""},
        {{"--link", taken, "--no-link"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Child child(c.args);
        ASSERT_TRUE(child.wait(kDeadline));
        EXPECT_EQ(child.exitCode(), c.exitCode);
        const std::string out = Child::readAll(child.out.fd[0]);
        const std::string err = Child::readAll(child.err.fd[0]);
        // An empty string means that stdout must stay empty and the reason must be on stderr.
        if (*c.inStdout) {
            EXPECT_NE(out.find(c.inStdout), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
            EXPECT_NE(err, "");
        }
    }
    std::error_code ec;
    // The link still leads where it did, so the refused program neither replaced nor removed it.
    EXPECT_EQ(std::filesystem::read_symlink(taken, ec), "/nonexistent") << ec.message();
}

} // namespace

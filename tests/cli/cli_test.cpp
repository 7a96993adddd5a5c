// project1-cli run as a program against the simulated module on a
// pseudo-terminal: each outcome, its exit code, what goes to standard output
// and to standard error, and that nothing waits longer than the time-outs.
#include "tools/simmodule.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs the program with `args`, feeding `input` to its standard input; a
// run that takes longer than 10 s is killed and fails the test.
CliRun runCli(const std::vector<std::string>& args, const std::string& input = {})
{
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{PROJECT1_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    CliRun run;
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, PROJECT1_CLI, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << PROJECT1_CLI << ": " << spawned;
        return run;
    }
    if (!input.empty()) {
        EXPECT_TRUE(writeAll(in[1], input));
    }
    ::close(in[1]);

    bool killed = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + std::chrono::seconds(10) - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const auto& p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(killed) << "project1-cli hung";
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

struct Case {
    const char* label;
    std::optional<sim::ModuleOptions> module; // none: no module behind the port
    std::vector<std::string> args;            // "PTY" stands for the module's port
    std::string input;
    int exitCode;
    std::string out;
    std::string err;
    std::optional<std::string> stored; // what the module holds afterwards
    double atMost;                     // seconds
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

sim::ModuleOptions holding(std::optional<std::string> data)
{
    sim::ModuleOptions o;
    o.initialData = std::move(data);
    return o;
}

sim::ModuleOptions behaving(sim::ModuleOptions::Mode mode, std::string reply = {})
{
    sim::ModuleOptions o;
    o.mode = mode;
    o.fixedReply = std::move(reply);
    return o;
}

const std::string kNoAnswer =
    "The module did not answer within 1 second. Check that it is switched on, "
    "connected to this port, and set to 9600 bit/s.\n";

class CliOutcomes : public ::testing::TestWithParam<Case> {};

TEST_P(CliOutcomes, ExitCodeAndOutput)
{
    const Case& c = GetParam();
    PtyPair pty;
    std::optional<sim::Module> module;
    if (c.module) {
        module.emplace(::dup(pty.master()), *c.module);
        module->start();
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
        if (a == "PTY")
            a = pty.slavePath();
    }
    const CliRun run = runCli(args, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_LT(run.seconds, c.atMost);
    if (module) {
        if (c.stored) {
            // The module's thread may still be reading the line: wait for it.
            for (int i = 0; i < 300 && module->storedData() != c.stored; ++i)
                ::usleep(10'000);
        }
        EXPECT_EQ(module->storedData(), c.stored);
        module->stop();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliOutcomes,
    ::testing::Values(
        Case{"get_data", holding("hello"), {"get", "PTY"}, "", 0, "hello\n", "", "hello", 2.5},
        Case{"get_module_empty", holding(std::nullopt), {"get", "PTY"}, "", 1, "", "Module is empty. No data at present.\n", std::nullopt, 2.5},
        Case{"get_no_reply", behaving(sim::ModuleOptions::Mode::Silent), {"get", "PTY"}, "", 5, "", "Read Data Fail #1\n" + kNoAnswer, std::nullopt, 2.5},
        Case{"get_short_reply", behaving(sim::ModuleOptions::Mode::FixedReply, "#UD"), {"get", "PTY"}, "", 6, "",
             "Read Data Fail #2\nThe module's answer was too short to hold any data (fewer than 6 bytes): another device may be on this port, or the line is disturbed.\n",
             std::nullopt, 2.5},
        Case{"get_bytes_unchanged", behaving(sim::ModuleOptions::Mode::FixedReply, "#UD,caf\xE9 \x01\r\n"), {"get", "PTY"}, "", 0, "caf\xE9 \x01\n", "", std::nullopt, 2.5},
        Case{"set_data", holding(std::nullopt), {"set", "PTY", "abc"}, "", 0, "", "Data has been sended to module\n", "abc", 2.5},
        Case{"set_data_with_comma_and_spaces", holding(std::nullopt), {"set", "PTY", " a,b "}, "", 0, "", "Data has been sended to module\n", " a,b ", 2.5},
        Case{"set_from_stdin", holding(std::nullopt), {"set", "PTY", "-"}, "from a file\nsecond line\n", 0, "", "Data has been sended to module\n", "from a file", 2.5},
        Case{"set_from_stdin_crlf", holding(std::nullopt), {"set", "PTY", "-"}, "dos line\r\n", 0, "", "Data has been sended to module\n", "dos line", 2.5},
        Case{"set_data_starting_with_dashes", holding(std::nullopt), {"set", "--", "PTY", "--x"}, "", 0, "", "Data has been sended to module\n", "--x", 2.5},
        Case{"set_empty_refused", holding(std::nullopt), {"set", "PTY", ""}, "", 2, "", "No Data to write\n", std::nullopt, 1.0},
        Case{"set_line_break_refused", holding(std::nullopt), {"set", "PTY", "a\nb"}, "", 2, "", "Data must not contain line breaks\n", std::nullopt, 1.0},
        Case{"set_empty_stdin_refused", holding(std::nullopt), {"set", "PTY", "-"}, "", 2, "",
             "project1-cli: no line on standard input\nTry 'project1-cli --help'.\n", std::nullopt, 1.0},
        Case{"get_missing_device", std::nullopt, {"get", "/nonexistent/ttyUSB7"}, "", 3, "",
             "Error. Can`t Open port\n/nonexistent/ttyUSB7 does not exist. Check the name, and that the adapter is plugged in.\n", std::nullopt, 0.5},
        Case{"set_not_a_serial_device", std::nullopt, {"set", "/dev/null", "abc"}, "", 3, "",
             "Error. Can`t Open port\n/dev/null is not a serial port. Choose a serial device, such as /dev/ttyUSB0.\n", std::nullopt, 0.5},
        Case{"get_port_text_names_nothing", std::nullopt, {"get", "abc"}, "", 3, "",
             "Error. Can`t Open port\nThe port given is neither a port number nor a device path. Type the port's number "
             "(1 is the first serial port, /dev/ttyS0; COM3 works too) or a path starting with /, such as /dev/ttyUSB0.\n", std::nullopt, 0.5},
        Case{"no_command", std::nullopt, {}, "", 2, "", "project1-cli: a command is needed: ports, get or set\nTry 'project1-cli --help'.\n", std::nullopt, 0.5},
        Case{"unknown_command", std::nullopt, {"erase", "1"}, "", 2, "", "project1-cli: unknown command erase\nTry 'project1-cli --help'.\n", std::nullopt, 0.5},
        Case{"get_without_port", std::nullopt, {"get"}, "", 2, "", "project1-cli: usage: get PORT\nTry 'project1-cli --help'.\n", std::nullopt, 0.5},
        Case{"set_without_data", std::nullopt, {"set", "PTY"}, "", 2, "", "project1-cli: usage: set PORT DATA\nTry 'project1-cli --help'.\n", std::nullopt, 0.5},
        Case{"unknown_option", std::nullopt, {"--fast", "get", "1"}, "", 2, "", "project1-cli: unknown option --fast\nTry 'project1-cli --help'.\n", std::nullopt, 0.5}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(Cli, WriteThatCannotGoOutIsWriteFailed)
{
    // Nobody reads the far side and its queue is full: the SET line cannot
    // be written within the 1000 ms write time-out.
    PtyPair pty;
    const int flags = ::fcntl(pty.slave(), F_GETFL);
    ASSERT_EQ(::fcntl(pty.slave(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    // The kernel moves queued bytes into the far side's read buffer in the
    // background, which frees room again: fill until it stays full.
    for (int settled = 0; settled < 3;) {
        bool wrote = false;
        for (const std::size_t piece : {chunk.size(), std::size_t{1}}) {
            while (::write(pty.slave(), chunk.data(), piece) > 0)
                wrote = true;
            ASSERT_EQ(errno, EAGAIN);
        }
        settled = wrote ? 0 : settled + 1;
        ::usleep(50'000);
    }
    const CliRun run = runCli({"set", pty.slavePath(), "abc"});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "Write Data Fail") << run.err;
    EXPECT_NE(run.err.find("did not send the data within 1 second"), std::string::npos) << run.err;
    EXPECT_GT(run.seconds, 0.9);
    EXPECT_LT(run.seconds, 3.5) << "the write time-out, and a close that does not wait on the stuck line";
}

TEST(Cli, JsonGivesOneObjectAndNothingOnStandardError)
{
    PtyPair pty;
    sim::Module module(::dup(pty.master()), holding(std::string("caf\xC3\xA9 \"q\"")));
    module.start();
    CliRun run = runCli({"--json", "get", pty.slavePath()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "{\"command\":\"get\",\"port\":\"" + pty.slavePath() + "\",\"device\":\"" + pty.slavePath()
                           + "\",\"outcome\":\"done\",\"exit_code\":0,\"message\":\"\",\"reason\":\"\","
                             "\"data\":\"caf\xC3\xA9 \\\"q\\\"\",\"data_hex\":\"636166c3a920227122\"}\n");

    // Bytes that are not UTF-8 are given one character each, exactly in data_hex.
    module.stop();
    PtyPair other;
    sim::Module latin(::dup(other.master()), holding(std::string("caf\xE9")));
    latin.start();
    run = runCli({"get", "--json", other.slavePath()});
    EXPECT_NE(run.out.find("\"data\":\"caf\\u00e9\",\"data_hex\":\"636166e9\""), std::string::npos) << run.out;
    latin.stop();

    run = runCli({"--json", "get", "/nonexistent/ttyUSB7"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "{\"command\":\"get\",\"port\":\"/nonexistent/ttyUSB7\",\"device\":\"/nonexistent/ttyUSB7\","
                       "\"outcome\":\"cannot-open\",\"exit_code\":3,\"message\":\"Error. Can`t Open port\","
                       "\"reason\":\"/nonexistent/ttyUSB7 does not exist. Check the name, and that the adapter is plugged in.\"}\n");
}

TEST(Cli, PortsListsWithoutOpeningAndJsonIsOneObject)
{
    // The real machine's ports: discovery reads sysfs only (ports_test covers
    // the entries; scripts check with strace that nothing is opened).
    const CliRun text = runCli({"ports"});
    EXPECT_EQ(text.exitCode, 0);
    for (std::size_t start = 0; start < text.out.size();) {
        const std::size_t end = text.out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.out.substr(start, end - start);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
        start = end + 1;
    }
    const CliRun json = runCli({"ports", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.out.rfind("{\"command\":\"ports\",\"outcome\":\"done\",\"exit_code\":0,\"ports\":[", 0), 0u) << json.out;
    EXPECT_EQ(json.out.substr(json.out.size() - 3), "]}\n");
}

TEST(Cli, HelpAndVersion)
{
    const CliRun help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: project1-cli"), std::string::npos);
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
    const CliRun version = runCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("project1-cli ", 0), 0u);
}

} // namespace

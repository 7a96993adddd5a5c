// project1-cli and the real Project1 stopped by SIGINT, SIGTERM or SIGHUP
// end the way an exit does: the port is let go, then the process ends by
// that signal, as a shell expects.
#include "letgo.h"
#include "tools/simmodule.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Started with the three signals at their default action and unblocked,
// whatever the test itself inherited (a shell's `&` ignores SIGINT).
pid_t spawn(const std::vector<std::string>& args, std::vector<std::string> env = {})
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t stops, none;
    sigemptyset(&stops);
    sigemptyset(&none);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, s);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, all[0].c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(e, 0) << "posix_spawn " << all[0] << ": " << std::strerror(e);
    return e == 0 ? pid : -1;
}

// The process's status once it ended, or nothing when it has not within
// `limit` (it is then killed).
std::optional<int> waitEnd(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < end) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

std::string describe(int status)
{
    if (WIFSIGNALED(status))
        return std::string("ended by signal ") + strsignal(WTERMSIG(status));
    return "exited with " + std::to_string(WEXITSTATUS(status));
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the process catches `signal` (its handler is in place).
bool catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

class CliInterrupt : public ::testing::TestWithParam<int> {};

// The case: the CLI killed during a Get Data, whose module never
// answers, so the signal comes while it waits for the reply.
TEST_P(CliInterrupt, GetDataLetsGoOfThePort)
{
    const int signal = GetParam();
    PtyPair pty;
    TempDir ourLocks;
    sim::ModuleOptions silent;
    silent.mode = sim::ModuleOptions::Mode::Silent;
    sim::Module module(::dup(pty.master()), silent);
    module.start();

    // The program itself has no other lock folder than the system's.
    const std::string lockFile = lockFileFor("/var/lock", pty.slavePath());
    const pid_t pid = spawn({PROJECT1_CLI, "get", pty.slavePath()});
    ASSERT_GT(pid, 0);
    const std::string got = module.waitReceived(
        [](const std::string& b) { return b.find("$KE,UD,GET\r\n") != std::string::npos; }, 5000ms);
    ASSERT_NE(got.find("$KE,UD,GET\r\n"), std::string::npos) << "the CLI sent no GET line: '" << got << "'";
    EXPECT_TRUE(std::filesystem::exists(lockFile)) << "no lock file " << lockFile << " while the port is open";

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(pid, signal), 0) << std::strerror(errno);
    const auto status = waitEnd(pid, 10s);
    ASSERT_TRUE(status) << "project1-cli did not end within 10 s of " << strsignal(signal);
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    // Its read time-out (1 s) at most, then the cleanup.
    EXPECT_LT(seconds, 3.0) << "took " << seconds << " s to end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal)
        << "expected to end by " << strsignal(signal) << ", " << describe(*status);
    expectLetGo(pty.slavePath(), lockFile, ourLocks.path());
    // A failed run leaves the system's folder as it found it.
    std::ifstream left(lockFile);
    long holder = 0;
    if (left >> holder && holder == pid)
        std::filesystem::remove(lockFile);
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// Ctrl+C at `set PORT -` while it waits for its line: the read is
// interrupted, and the program ends by the signal without a word.
TEST(CliInterruptAtPrompt, SaysNothingAndEndsBySignal)
{
    int in[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t stops, none;
    sigemptyset(&stops);
    sigemptyset(&none);
    sigaddset(&stops, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string program = PROJECT1_CLI, set = "set", port = "/nonexistent/ttyUSB7", dash = "-";
    char* argv[] = {program.data(), set.data(), port.data(), dash.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, PROJECT1_CLI, &actions, &attr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(err[1]);
    // Waiting in its read of standard input, with its handler in place.
    ASSERT_TRUE(waitFor([&] { return catches(pid, SIGINT); }, 5s));
    ASSERT_TRUE(waitFor([&] {
        std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
        std::string where;
        // "0" where the kernel does not tell: the handler in place is all we know.
        return std::getline(wchan, where) && (where.find("pipe_read") != std::string::npos || where == "0");
    }, 5s)) << "never waited for standard input";
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const auto status = waitEnd(pid, 10s);
    ::close(in[1]);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << describe(*status);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    EXPECT_EQ(said, "") << "an interrupted read is no error to report";
}

class WindowProgramInterrupt : public ::testing::TestWithParam<int> {};

// The real window program, headless: once its handler is in place, the
// signal closes it and it ends by that same signal.
TEST_P(WindowProgramInterrupt, EndsBySignal)
{
    const int signal = GetParam();
    TempDir home;
    const pid_t pid = spawn({PROJECT1_WINDOW}, {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.path(),
                                                "XDG_RUNTIME_DIR=" + home.path()});
    ASSERT_GT(pid, 0);
    if (!waitFor([&] { return catches(pid, signal); }, 20s)) {
        const auto status = waitEnd(pid, 0ms);
        FAIL() << "Project1 never caught " << strsignal(signal)
               << (status ? ": " + describe(*status) : std::string(" within 20 s"));
    }
    ASSERT_EQ(::kill(pid, signal), 0) << std::strerror(errno);
    const auto status = waitEnd(pid, 10s);
    ASSERT_TRUE(status) << "Project1 did not end within 10 s of " << strsignal(signal);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal)
        << "expected to end by " << strsignal(signal) << ", " << describe(*status);
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowProgramInterrupt, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

} // namespace

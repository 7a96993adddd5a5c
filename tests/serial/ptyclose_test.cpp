// Closing right after a line was reported sent, on a pseudo-terminal (the
// simulated module, socat bridges, virtual machines' serial ports): its
// tcdrain returns before the far side has read, and past the far side's
// 4 KB line buffer the bytes wait in the pseudo-terminal's own buffers,
// where a flush at close would throw them away. Every line reported sent
// must arrive whole, from the library, the CLI and the window's operation.
#include "app/qt/Operations.h"
#include "serial/comport.h"
#include "userdata/userdata.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using serial::ComPort;
using Clock = std::chrono::steady_clock;

namespace {

// 899 bytes, the longest data, a letter of its own per round.
std::string dataFor(int round) { return std::string(899, static_cast<char>('a' + round % 26)); }
std::string lineFor(int round) { return std::string(userdata::kSetPrefix) + dataFor(round) + "\r\n"; }

serial::Folders noLockFiles() { return {"/nonexistent", "", "/sys", "/proc"}; }

// The far side reads a little at a time, slower than the port sends.
class SlowReader {
public:
    explicit SlowReader(int fd)
        : m_fd(fd), m_thread([this] { run(); })
    {
    }
    ~SlowReader() { stop(); }
    // Waits until `count` bytes came or `timeoutMs` passed, then stops.
    std::string collect(std::size_t count, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_size.load() < count && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop();
        return m_received;
    }

private:
    void run()
    {
        char buffer[64];
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1)
                continue;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_received.append(buffer, static_cast<std::size_t>(n));
                m_size = m_received.size();
            }
        }
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    int m_fd;
    std::string m_received;
    std::atomic<std::size_t> m_size{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The CLI's exit code for `set PORT DATA`, or -1 when it did not end normally.
int runCliSet(const std::string& port, const std::string& data)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(PROJECT1_CLI, PROJECT1_CLI, "set", port.c_str(), data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(PtyClose, LinesSentWhileTheFarSideDoesNotReadAllArriveWhole)
{
    PtyPair pty;
    std::string expected;
    for (int round = 0; round < 6; ++round) {
        ComPort port(noLockFiles());
        const auto st = port.open(pty.slavePath());
        ASSERT_TRUE(st.ok()) << st.what;
        const auto outcome = userdata::setData(port, dataFor(round));
        ASSERT_EQ(outcome.result, userdata::SetResult::Sent) << "round " << round << ": " << outcome.status.what;
        port.close();
        expected += lineFor(round);
    }
    const std::string received = pty.receive(expected.size() + 1, 2000);
    EXPECT_EQ(received.size(), expected.size()) << "bytes of lines reported sent were lost at close";
    EXPECT_TRUE(received == expected) << "the lines did not arrive whole and in order";
}

TEST(PtyClose, LinesSetByTheCliAndTheWindowAllArriveWholeAtASlowReader)
{
    PtyPair pty;
    SlowReader reader(pty.master());
    constexpr int kRounds = 8;
    std::string expected;
    for (int round = 0; round < kRounds; ++round) {
        const int code = runCliSet(pty.slavePath(), dataFor(round));
        ASSERT_EQ(code, 0) << "project1-cli set failed in round " << round;
        expected += lineFor(round);
    }
    for (int round = kRounds; round < 2 * kRounds; ++round) {
        // The window: Open, Set Data, and the port closed right after.
        ComPort port(noLockFiles());
        ASSERT_TRUE(port.open(pty.slavePath()).ok());
        const Outcome outcome = setDataOperation(port, QString::fromStdString(dataFor(round)));
        ASSERT_EQ(outcome.text, QString(Messages::kDataSent)) << "round " << round << ": " << outcome.reason.toStdString();
        port.close();
        expected += lineFor(round);
    }
    const std::string received = reader.collect(expected.size(), 15000);
    EXPECT_EQ(received.size(), expected.size()) << "bytes of lines reported sent were lost at close";
    EXPECT_TRUE(received == expected) << "the lines did not arrive whole and in order";
}

} // namespace

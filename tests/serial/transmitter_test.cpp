// The write's wait for the transmitter, which a pseudo-terminal cannot show:
// its tcdrain returns at once and TIOCOUTQ is always 0. This program stands
// in for a UART on the pseudo-terminal under test: its tcdrain() waits, as
// the kernel's does, until the transmitter has sent what it holds (after
// `sendMs`, or never on a stalled line) or until tcflush() throws the
// output away. Every other descriptor gets the C library's own calls.
#include "serial/comport.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

using serial::ComPort;
using serial::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace transmitter {

std::mutex mutex;
std::condition_variable changed;
dev_t device = 0;     // the line it stands in for; 0: none
int sendMs = 0;       // how long it takes to send what it holds; -1: never (stalled)
int outputFlushes = 0;
int drainsStarted = 0;
int drainsEnded = 0;

bool isOurs(int fd)
{
    struct stat info {};
    return device != 0 && ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device;
}

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace transmitter

extern "C" int tcdrain(int fd)
{
    using namespace transmitter;
    if (!isOurs(fd)) {
        static const auto libc = real<int (*)(int)>("tcdrain");
        return libc(fd);
    }
    std::unique_lock lock(mutex);
    ++drainsStarted;
    const int flushesBefore = outputFlushes;
    const auto flushed = [&] { return outputFlushes != flushesBefore; };
    if (sendMs < 0)
        changed.wait(lock, flushed);
    else
        changed.wait_for(lock, std::chrono::milliseconds(sendMs), flushed);
    ++drainsEnded;
    changed.notify_all();
    return 0;
}

extern "C" int tcflush(int fd, int queue)
{
    using namespace transmitter;
    static const auto libc = real<int (*)(int, int)>("tcflush");
    const int r = libc(fd, queue);
    if (r == 0 && isOurs(fd) && (queue == TCOFLUSH || queue == TCIOFLUSH)) {
        const std::lock_guard lock(mutex);
        ++outputFlushes;
        changed.notify_all();
    }
    return r;
}

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Transmitter : ::testing::Test {
    PtyPair pty;
    ComPort port{serial::Folders{"/nonexistent", ""}};
    const std::string line = "$KE,UD,SET,hello\r\n";

    void SetUp() override
    {
        struct stat info {};
        ASSERT_EQ(::stat(pty.slavePath().c_str(), &info), 0);
        const std::lock_guard lock(transmitter::mutex);
        transmitter::device = info.st_rdev;
        transmitter::sendMs = 0;
        transmitter::outputFlushes = transmitter::drainsStarted = transmitter::drainsEnded = 0;
        const auto st = port.open(pty.slavePath());
        ASSERT_TRUE(st.ok()) << st.what;
    }
    void TearDown() override
    {
        port.close();
        const std::lock_guard lock(transmitter::mutex);
        transmitter::device = 0;
    }
    void setSendMs(int ms)
    {
        const std::lock_guard lock(transmitter::mutex);
        transmitter::sendMs = ms;
        transmitter::outputFlushes = 0;
    }
    int flushes()
    {
        const std::lock_guard lock(transmitter::mutex);
        return transmitter::outputFlushes;
    }
    bool everyDrainEnded()
    {
        const std::lock_guard lock(transmitter::mutex);
        return transmitter::drainsStarted > 0 && transmitter::drainsEnded == transmitter::drainsStarted;
    }
};

TEST_F(Transmitter, AWriteReturnsOnceTheBytesHaveBeenSent)
{
    setSendMs(300);
    const auto start = Clock::now();
    const auto w = port.write(line);
    const double took = secondsSince(start);
    EXPECT_TRUE(w.status.ok()) << w.status.what;
    EXPECT_EQ(w.count, line.size());
    EXPECT_GE(took, 0.28) << "returned while the transmitter was still sending";
    EXPECT_LT(took, 0.9) << "returned at the deadline instead of when sent";
    EXPECT_EQ(flushes(), 0) << "nothing of a successful write is thrown away";
    EXPECT_TRUE(everyDrainEnded());
    EXPECT_EQ(pty.receive(line.size() + 1, 500), line);
}

TEST_F(Transmitter, AStalledLineFailsTheWriteAtItsDeadlineAndDropsTheRest)
{
    setSendMs(-1); // flow control held off by the far side, a dead USB adapter...
    const auto start = Clock::now();
    const auto w = port.write(line);
    const double took = secondsSince(start);
    EXPECT_EQ(w.status.kind, ErrorKind::TimedOut) << w.status.what;
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);
    EXPECT_GE(flushes(), 1) << "what the transmitter still held must not go out later";
    EXPECT_TRUE(everyDrainEnded()) << "the waiting thread is released and joined";
    EXPECT_TRUE(port.isOpen()) << "a stalled line is no hang-up";
}

TEST_F(Transmitter, CloseThrowsAwayWhatAStalledLineHolds)
{
    // On a UART, close() waits up to the tty's closing wait (30 s) for a
    // queue that does not move; the port empties it first.
    setSendMs(-1);
    const auto start = Clock::now();
    port.close();
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_GE(flushes(), 1);
}

} // namespace

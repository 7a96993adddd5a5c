// The write's wait for the transmitter, which a pseudo-terminal cannot show:
// its tcdrain returns at once and TIOCOUTQ is always 0. This program stands
// in for a driver on the pseudo-terminal under test. As a UART: its tcdrain()
// waits, as the kernel's does, until the transmitter has sent what it holds
// (after `sendMs`, or never on a stalled line) or until tcflush() throws the
// output away. As a driver without a flush (usb-serial, Debian 12's
// cdc-acm) whose device has stopped reading: tcflush() neither empties the
// queue nor ends a tcdrain, which only a signal ends (or the device reading
// again after 5 s), TIOCOUTQ tells the bytes held, and close() waits its
// closing wait until a signal cuts it, then drops the queue as the driver's
// shutdown does. Its fstat() gives the line a UART's device number, so that
// the port does not take it for the pseudo-terminal it is. Every other
// descriptor gets the C library's own calls.
#include "serial/comport.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include <chrono>
#include <mutex>
#include <string>

using serial::ComPort;
using serial::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace transmitter {


std::mutex mutex;
dev_t device = 0;     // the line it stands in for; 0: none
int sendMs = 0;       // how long it takes to send what it holds; -1: never (stalled)
int outputFlushes = 0;
int drainsStarted = 0;
int drainsEnded = 0;
// The driver without a flush, its device not reading.
bool noFlush = false;
int held = 0;          // bytes its queue holds (TIOCOUTQ)
int drainsByTimeout = 0; // tcdrains that ended only because the device read again
bool closeCut = false;   // a close whose closing wait a signal ended
// A drain that sits out signals and ends well once the line has sent, even
// past the write's deadline (the transmitter finishing as time runs out).
bool drainIgnoresSignals = false;

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int realFstat(int fd, struct stat* info)
{
    static const auto libc = real<int (*)(int, struct stat*)>("fstat");
    return libc(fd, info);
}

bool isOurs(int fd)
{
    struct stat info {};
    return device != 0 && realFstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device;
}

// The device number the port is shown for the line: ttyS16's, a UART's.
void asUart(struct stat* info)
{
    if (device != 0 && S_ISCHR(info->st_mode) && info->st_rdev == device)
        info->st_rdev = makedev(4, 80);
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
    if (noFlush) {
        held = 64;
        lock.unlock();
        // Ended by a signal, as the kernel's wait is; else after 5 s.
        timespec wait{5, 0};
        const int r = ::nanosleep(&wait, nullptr);
        const int err = errno;
        lock.lock();
        ++drainsEnded;
        if (r == 0) {
            ++drainsByTimeout;
            held = 0;
            return 0;
        }
        errno = err;
        return -1;
    }
    if (drainIgnoresSignals) {
        const auto end = Clock::now() + std::chrono::milliseconds(sendMs);
        lock.unlock();
        while (Clock::now() < end) {
            timespec slice{0, 1000000};
            ::nanosleep(&slice, nullptr); // a signal ends a slice, not the wait
        }
        lock.lock();
        ++drainsEnded;
        return 0;
    }
    const int flushesBefore = outputFlushes;
    const auto end = sendMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(sendMs);
    // In slices, so that a signal ends it as it ends the kernel's wait.
    while (outputFlushes == flushesBefore && Clock::now() < end) {
        lock.unlock();
        timespec slice{0, 1000000};
        const int r = ::nanosleep(&slice, nullptr);
        lock.lock();
        if (r != 0) {
            ++drainsEnded;
            errno = EINTR;
            return -1;
        }
    }
    ++drainsEnded;
    return 0;
}

extern "C" int tcflush(int fd, int queue)
{
    using namespace transmitter;
    static const auto libc = real<int (*)(int, int)>("tcflush");
    const int r = libc(fd, queue);
    if (r == 0 && isOurs(fd) && (queue == TCOFLUSH || queue == TCIOFLUSH) && !noFlush) {
        const std::lock_guard lock(mutex);
        ++outputFlushes;
    }
    return r;
}

extern "C" int fstat(int fd, struct stat* info)
{
    const int r = transmitter::realFstat(fd, info);
    if (r == 0)
        transmitter::asUart(info);
    return r;
}

extern "C" int fstat64(int fd, struct stat64* info)
{
    static const auto libc = transmitter::real<int (*)(int, struct stat64*)>("fstat64");
    const int r = libc(fd, info);
    if (r == 0 && transmitter::device != 0 && S_ISCHR(info->st_mode) && info->st_rdev == transmitter::device)
        info->st_rdev = makedev(4, 80);
    return r;
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    using namespace transmitter;
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && isOurs(fd)) {
        const std::lock_guard lock(mutex);
        if (noFlush) {
            *static_cast<int*>(arg) = held;
            return 0;
        }
    }
    static const auto libc = real<int (*)(int, unsigned long, void*)>("ioctl");
    return libc(fd, request, arg);
}

extern "C" int close(int fd)
{
    using namespace transmitter;
    static const auto libc = real<int (*)(int)>("close");
    if (isOurs(fd)) {
        std::unique_lock lock(mutex);
        if (noFlush && held > 0) {
            lock.unlock();
            timespec wait{30, 0}; // the tty's default closing wait
            const bool cut = ::nanosleep(&wait, nullptr) != 0;
            lock.lock();
            closeCut = cut;
            held = 0; // the driver's shutdown drops the queue
        }
    }
    return libc(fd);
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
        transmitter::noFlush = transmitter::closeCut = transmitter::drainIgnoresSignals = false;
        transmitter::held = transmitter::drainsByTimeout = 0;
        const auto st = port.open(pty.slavePath());
        ASSERT_TRUE(st.ok()) << st.what;
    }
    void TearDown() override
    {
        port.close();
        const std::lock_guard lock(transmitter::mutex);
        transmitter::device = 0;
        transmitter::noFlush = false;
    }
    void stallWithoutFlush()
    {
        const std::lock_guard lock(transmitter::mutex);
        transmitter::noFlush = true;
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

TEST_F(Transmitter, CloseAfterAFailedWriteThrowsAwayWhatTheLineHoldsAndDoesNotWait)
{
    // On a UART, close() waits up to the tty's closing wait (30 s) for a
    // queue that does not move; after a failed write the port empties it.
    setSendMs(-1);
    ASSERT_EQ(port.write(line).status.kind, ErrorKind::TimedOut);
    const int afterWrite = flushes();
    const auto start = Clock::now();
    port.close();
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_GT(flushes(), afterWrite) << "the rest of the failed line is thrown away at close too";
}

TEST_F(Transmitter, CloseAfterASuccessfulWriteThrowsNothingAway)
{
    setSendMs(50);
    ASSERT_TRUE(port.write(line).status.ok());
    port.close();
    EXPECT_EQ(flushes(), 0) << "a flush at close reaches into what the far side has not read yet";
    EXPECT_EQ(pty.receive(line.size() + 1, 500), line);
}

TEST_F(Transmitter, ASuccessfulWriteAfterAFailedOneIsNotThrownAwayAtClose)
{
    // The mark a failed write leaves is for its own rest only: a later line
    // that was sent whole must not be flushed, nor its closing wait cut.
    setSendMs(-1);
    ASSERT_EQ(port.write(line).status.kind, ErrorKind::TimedOut);
    setSendMs(50);
    const auto w = port.write(line);
    ASSERT_TRUE(w.status.ok()) << w.status.what;
    const int afterWrites = flushes();
    port.close();
    EXPECT_EQ(flushes(), afterWrites) << "the line sent after the failed one was thrown away at close";
}

TEST_F(Transmitter, ADrainThatEndsWellAsTheDeadlinePassesIsASuccess)
{
    {
        const std::lock_guard lock(transmitter::mutex);
        transmitter::drainIgnoresSignals = true;
    }
    setSendMs(1150); // past the 1000 ms write time-out, and then sent
    const auto w = port.write(line);
    EXPECT_TRUE(w.status.ok()) << "a line that was sent is reported as failed: " << w.status.what;
    EXPECT_EQ(w.count, line.size());
    EXPECT_EQ(flushes(), 0);
    EXPECT_TRUE(everyDrainEnded());
}

TEST_F(Transmitter, ADriverWithoutAFlushStillFailsTheWriteAtItsDeadline)
{
    // usb-serial or a cdc-acm device that stopped reading: tcflush releases
    // nothing, so the wait must end without it.
    stallWithoutFlush();
    const auto start = Clock::now();
    const auto w = port.write(line);
    const double took = secondsSince(start);
    EXPECT_EQ(w.status.kind, ErrorKind::TimedOut) << w.status.what;
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6) << "the write waited for the device instead of its deadline";
    EXPECT_TRUE(everyDrainEnded()) << "the waiting thread is released and joined";
    {
        const std::lock_guard lock(transmitter::mutex);
        EXPECT_EQ(transmitter::drainsByTimeout, 0) << "the drain ended only because the device read again";
        // The rest of the line would go out whenever the device reads again:
        // only closing drops it, and the close must not wait its closing wait.
        EXPECT_TRUE(transmitter::closeCut) << "the port was not closed, or its close waited";
        EXPECT_EQ(transmitter::held, 0) << "the driver still holds the rest of the line";
    }
    EXPECT_EQ(port.state(), ComPort::State::Failed);
    EXPECT_NE(w.status.what.find("closed"), std::string::npos) << w.status.what;
}

} // namespace

// The bounded call: a blocking system call on a helper thread, cut short by
// the interrupt signal at its deadline, always joined, its own result kept.
#include "serial/bounded_posix.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

using serial::posix::runBounded;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A pipe nobody writes to: a read of it blocks until a signal ends it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

TEST(Bounded, ACallThatEndsInTimeGivesItsOwnResult)
{
    for (const int result : {0, EIO}) {
        const auto r = runBounded([result](const std::atomic<bool>&) { return result; }, Clock::now() + 5s);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->err, result);
        EXPECT_FALSE(r->cut);
    }
}

TEST(Bounded, ABlockedCallIsCutAtItsDeadlineAndJoined)
{
    Pipe pipe;
    std::atomic<bool> returned{false};
    const auto start = Clock::now();
    const auto r = runBounded(
        [&](const std::atomic<bool>& cut) {
            char c;
            ssize_t n;
            do
                n = ::read(pipe.fd[0], &c, 1); // blocks: nothing is ever written
            while (n < 0 && errno == EINTR && !cut);
            returned = true;
            return n < 0 ? errno : 0;
        },
        Clock::now() + 200ms);
    const double took = secondsSince(start);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cut);
    EXPECT_EQ(r->err, EINTR);
    EXPECT_TRUE(returned) << "the helper thread was not joined";
    EXPECT_GE(took, 0.19);
    EXPECT_LT(took, 2.0) << "the signal did not end the wait";
}

TEST(Bounded, ACallThatSucceedsAsTheDeadlinePassesIsASuccess)
{
    // Sits out the signals and ends well after the deadline: a drain whose
    // transmitter finished as time ran out.
    const auto r = runBounded(
        [](const std::atomic<bool>&) {
            const auto end = Clock::now() + 300ms;
            while (Clock::now() < end)
                ::poll(nullptr, 0, 5); // a signal ends a slice, not the wait
            return 0;
        },
        Clock::now() + 100ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cut) << "the deadline passed before it ended";
    EXPECT_EQ(r->err, 0) << "its success was turned into a failure";
}

TEST(Bounded, WithoutADeadlineItWaitsForTheCall)
{
    const auto start = Clock::now();
    const auto r = runBounded(
        [](const std::atomic<bool>&) {
            std::this_thread::sleep_for(150ms);
            return 0;
        },
        std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->cut);
    EXPECT_EQ(r->err, 0);
    EXPECT_GE(secondsSince(start), 0.14);
}

} // namespace

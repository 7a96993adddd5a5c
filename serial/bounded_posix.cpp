/*
 * The blocking call runs on a helper thread while the caller sleeps on a condition variable. The
 * helper stores its result under the mutex and wakes the caller. Once the deadline passes, the
 * caller raises the cut flag and keeps signalling until that result arrives. All of this state
 * lives on the caller's stack, so the helper must be joined before returning.
 */
#include "serial/bounded_posix.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace serial::posix {

int interruptSignal()
{
    static const int sig = [] {
        const int s = SIGRTMIN + 4;
        struct sigaction action {};
        // An empty handler, not SIG_IGN: an ignored signal would not interrupt a system call.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (::sigaction(s, &action, nullptr) != 0)
            return 0;
        return s;
    }();
    return sig;
}

std::optional<Bounded> runBounded(const std::function<int(const std::atomic<bool>& cut)>& call,
                                  const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
    const int sig = interruptSignal();
    if (sig == 0)
        return std::nullopt;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<bool> cut{false};
    int err = 0;
    std::thread helper;
    try {
        helper = std::thread([&] {
            // Whatever the caller blocks, this thread takes the interrupt.
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, sig);
            pthread_sigmask(SIG_UNBLOCK, &only, nullptr); // cannot fail with a valid set
            const int e = call(cut);
            const std::lock_guard lock(mutex);
            err = e;
            done = true;
            finished.notify_one();
        });
    } catch (const std::system_error&) {
        // The call has not run at this point, so the caller may still make it directly, as
        // closeBounded() does.
        return std::nullopt;
    }
    std::unique_lock lock(mutex);
    bool wasCut = false;
    if (deadline)
        wasCut = !finished.wait_until(lock, *deadline, [&] { return done; });
    else
        finished.wait(lock, [&] { return done; });
    if (wasCut) {
        // Set before the first signal, so a call that retries on EINTR sees it and stops.
        cut = true;
        while (!done) {
            // Fails only for a thread that is gone, and this one lives
            // until joined; the next round tries again either way.
            if (pthread_kill(helper.native_handle(), sig) != 0)
                std::this_thread::yield();
            finished.wait_for(lock, std::chrono::milliseconds(5), [&] { return done; });
        }
    }
    lock.unlock();
    helper.join();
    return Bounded{err, wasCut};
}

} // namespace serial::posix

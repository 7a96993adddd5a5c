#pragma once

// The bounded call of the POSIX port: a blocking system call (tcdrain, the
// closing wait of close) on a helper thread, cut short at its deadline by a
// signal, since a flush cannot be relied on to end such a wait (usb-serial
// and some cdc-acm drivers have none).

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace serial::posix {

// The signal that cuts a helper thread's wait short (SIGRTMIN + 4). Its
// handler does nothing and is installed without SA_RESTART, so a tty wait it
// lands in ends with EINTR; it is sent to that thread alone. 0 when the
// handler could not be installed. Nothing else may use this signal.
int interruptSignal();

struct Bounded {
    int err = 0;      // the call's own result: 0 or an errno
    bool cut = false; // the deadline passed before it ended
};

// Runs `call` (a blocking system call that returns 0 or an errno) on a
// helper thread and waits for it until `deadline` (none: until it ends).
// From the deadline on, `cut` is set and the thread is sent the interrupt
// signal every few milliseconds, as one may land just before it blocks,
// until the call gives up; the thread is always joined. Every wait of the
// tty layer ends on a signal, whatever the driver does, so this ends in
// bounded time. Returns the call's own result (a call that succeeded as the
// deadline passed has succeeded) and whether the deadline passed before it
// ended, or nothing when no thread could be made.
std::optional<Bounded> runBounded(const std::function<int(const std::atomic<bool>& cut)>& call,
                                  const std::optional<std::chrono::steady_clock::time_point>& deadline);

} // namespace serial::posix

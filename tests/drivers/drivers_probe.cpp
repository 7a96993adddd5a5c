// Measures, inside the emulated machine, what the real drivers do with a queue
// the far side does not take: does tcflush(TCOFLUSH) empty it and release a
// waiting tcdrain, does a signal interrupt tcdrain and close, does close wait
// out the closing wait, does close drop what is queued, what TIOCOUTQ says.
// Prints "probe:" lines; asserts nothing (scripts/drivers.sh --probe runs it,
// docs/drivers.md keeps the numbers).

#include "tests/drivers/control.h"

#include <linux/serial.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds, rounded down: 1.9 ms prints as 1. The steady clock keeps a change of the
// wall clock out of the measurements.
long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Flushes each line at once, so what was measured so far is out even if a later call hangs.
void say(const std::string& line)
{
    std::printf("probe: %s\n", line.c_str());
    std::fflush(stdout);
}

// Does nothing, but has to exist: SIGUSR1's default action would end the process, and an ignored
// signal would not interrupt a waiting call.
void onSignal(int) {}

// Returns a raw 9600 baud descriptor that the caller closes, or -1 after printing why. A failed
// tcsetattr is only reported; the descriptor is still returned.
int openRaw(const char* path, bool nonblocking)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
    if (fd < 0) {
        say(std::string("open ") + path + ": " + std::strerror(errno));
        return -1;
    }
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        // CLOCAL ignores the modem lines and clearing CRTSCTS turns off hardware flow control, so
        // neither can hold back output by itself.
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~CRTSCTS;
        ::cfsetspeed(&t, B9600);
        if (::tcsetattr(fd, TCSANOW, &t) != 0)
            say(std::string("tcsetattr ") + path + ": " + std::strerror(errno));
    }
    return fd;
}

// A failed ioctl gives the negated errno, which goes straight into the printed lines: a negative
// count there is an error, not a queue length.
int outq(int fd)
{
    int n = -1;
    if (::ioctl(fd, TIOCOUTQ, &n) != 0)
        return -errno;
    return n;
}

// A call on its own thread, so that the main thread can time it, flush under
// it or signal it.
class Blocking {
public:
    // Returns once the thread is about to make the call, not once the call is known to be waiting;
    // callers allow for that with waitDone before they flush or signal.
    explicit Blocking(std::function<int()> call)
    {
        // Started in the body, not the initialiser list: m_thread is declared first, so the fields
        // the thread writes would not be constructed yet.
        m_thread = std::thread([this, call] {
            m_handle = ::pthread_self();
            m_started = Clock::now();
            // Set after m_handle and m_started, which are plain fields: the atomic store is what
            // makes them visible to the constructor's thread.
            m_ready = true;
            const int rc = call();
            // errno belongs to this thread, so it is copied here, straight after the call and
            // before anything else can change it.
            m_errno = errno;
            m_took = msSince(m_started);
            m_rc = rc;
            // Must stay last. m_errno and m_took are not atomic, and result() reads them only
            // after it has seen m_done.
            m_done = true;
        });
        while (!m_ready)
            std::this_thread::sleep_for(1ms);
    }
    ~Blocking()
    {
        // Joins without a time limit: a call that never returns would hang the probe here, so
        // probeLine lets the far side read again when a signal did not help.
        if (m_thread.joinable())
            m_thread.join();
    }
    // True once the call returned, waiting at most `limit`.
    bool waitDone(std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (!m_done && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return m_done;
    }
    // Aimed at the one thread, so it is the call under test that gets interrupted and not the main
    // thread.
    void signal() { ::pthread_kill(m_handle, SIGUSR1); }
    std::string result() const
    {
        if (!m_done)
            return "still waiting";
        // The time runs from the start of the call, not from a signal: a tcdrain signalled 1500 ms
        // in reads "returned -1 Interrupted system call after 1500 ms".
        return "returned " + std::to_string(m_rc) + (m_rc < 0 ? std::string(" ") + ::strerrordesc_np(m_errno) : "")
            + " after " + std::to_string(m_took) + " ms";
    }
    bool done() const { return m_done; }

private:
    std::thread m_thread;
    pthread_t m_handle{};
    Clock::time_point m_started;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_rc{0};
    int m_errno = 0;
    long m_took = 0;
};

// The far side of a line: stops taking bytes, takes them again, and counts
// what arrived since the last mark.
struct FarSide {
    std::function<void()> mark;
    std::function<void(int seconds)> stall; // at most that long
    std::function<void()> resume;           // and wait until it reads
    std::function<std::size_t()> arrived; // after resume, once the line is quiet
};

// Fills the line's queue without blocking; how many bytes the driver took.
std::size_t fill(int fd, std::size_t limit)
{
    // The flags are put back at the end, so the caller goes on with the descriptor as it was
    // opened.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string chunk(1024, 'x');
    chunk.back() = '\n';
    std::size_t total = 0;
    int idle = 0;
    // Ends at the limit or after 20 refusals in a row, about 200 ms without progress. The limit is
    // checked before each write, so the total can pass it by up to 1023 bytes.
    while (total < limit && idle < 20) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            idle = 0;
        } else if (n < 0 && errno == EAGAIN) {
            // The link may take more a moment later (the gadget's requests).
            ++idle;
            std::this_thread::sleep_for(10ms);
        } else {
            say(std::string("write: ") + std::strerror(errno));
            break;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return total;
}

// Runs three rounds, each on its own descriptor and each starting with mark and then stall. If an
// open fails, the remaining rounds are skipped.
void probeLine(const std::string& name, const char* device, const FarSide& far, std::size_t limit)
{
    say("== " + name + " (" + device + ")");
    // Round 1: flush and signal under tcdrain, then a close a signal ends.
    {
        const int fd = openRaw(device, false);
        if (fd < 0)
            return;
        serial_struct ss{};
        if (::ioctl(fd, TIOCGSERIAL, &ss) == 0)
            say(name + " closing_wait " + std::to_string(ss.closing_wait) + " (1/100 s), close_delay "
                + std::to_string(ss.close_delay));
        else
            say(name + " TIOCGSERIAL: " + std::strerror(errno));
        far.mark();
        // Six seconds cover the round's waits: about 0.2 s for fill to give up, 0.5 + 1 + 1 s
        // around tcdrain and 1 + 2 s around close, 5.7 s in all.
        far.stall(6);
        const auto fillStart = Clock::now();
        const std::size_t filled = fill(fd, limit);
        say(name + " queue took " + std::to_string(filled) + " bytes in " + std::to_string(msSince(fillStart))
            + " ms; TIOCOUTQ " + std::to_string(outq(fd)));
        {
            Blocking drain([fd] { return ::tcdrain(fd); });
            drain.waitDone(500ms);
            say(name + " tcdrain, far side stalled, after 500 ms: " + drain.result());
            const auto flushed = Clock::now();
            const int rc = ::tcflush(fd, TCOFLUSH);
            // Saved before waitDone and outq, which may overwrite errno before the line is
            // printed.
            const int flushErr = errno;
            const bool released = drain.waitDone(1000ms);
            say(name + " tcflush(TCOFLUSH) -> " + std::to_string(rc) + (rc ? std::string(" ") + std::strerror(flushErr) : "")
                + "; TIOCOUTQ after it " + std::to_string(outq(fd)) + "; tcdrain "
                + (released ? "released after " + std::to_string(msSince(flushed)) + " ms" : "not released in 1000 ms"));
            // The signal is tried only on a tcdrain that the flush left waiting; otherwise there
            // is nothing to interrupt.
            if (!released) {
                const auto signalled = Clock::now();
                drain.signal();
                const bool ended = drain.waitDone(1000ms);
                say(name + " SIGUSR1 (no SA_RESTART) to the thread in tcdrain: " + drain.result()
                    + (ended ? " (" + std::to_string(msSince(signalled)) + " ms after the signal)" : ""));
                // Neither flush nor signal worked, so the line has to move for tcdrain to end. The
                // new 3 s stall then covers the 1 s and 2 s waits around close.
                if (!ended) {
                    far.resume();
                    drain.waitDone(60s);
                    far.stall(3);
                }
            }
        }
        // Shows what close really has to deal with: the flush, or a spell of reading, may have
        // emptied the queue.
        say(name + " TIOCOUTQ before close " + std::to_string(outq(fd)));
        {
            // From here the descriptor belongs to this thread; the rest of the round works only
            // through closing and far.
            Blocking closing([fd] { return ::close(fd); });
            closing.waitDone(1000ms);
            say(name + " close, far side stalled, after 1000 ms: " + closing.result());
            if (!closing.done()) {
                const auto signalled = Clock::now();
                closing.signal();
                const bool ended = closing.waitDone(2000ms);
                say(name + " SIGUSR1 to the thread in close: " + closing.result()
                    + (ended ? " (" + std::to_string(msSince(signalled)) + " ms after the signal)" : ""));
                if (!ended) {
                    far.resume();
                    closing.waitDone(60s);
                }
            }
        }
        far.resume();
        // The gap between the two numbers is what the flush and the close dropped.
        say(name + " far side reads again: " + std::to_string(far.arrived()) + " of the " + std::to_string(filled)
            + " bytes arrived after the flush and the interrupted close");
    }
    // Round 2: no flush, a close that waits out a 2 s closing wait.
    {
        const int fd = openRaw(device, false);
        if (fd < 0)
            return;
        serial_struct ss{};
        const bool canSet = ::ioctl(fd, TIOCGSERIAL, &ss) == 0;
        const auto oldWait = ss.closing_wait;
        // Counted in 1/100 s, so 200 is 2 s. The 4 s stall below outlasts it, so close meets the
        // end of its wait before the far side reads again.
        ss.closing_wait = 200;
        if (canSet && ::ioctl(fd, TIOCSSERIAL, &ss) != 0)
            say(name + " TIOCSSERIAL closing_wait 2 s: " + std::strerror(errno));
        far.mark();
        far.stall(4);
        const std::size_t filled = fill(fd, limit);
        // Read before close starts, since the descriptor cannot be asked afterwards.
        const int queued = outq(fd);
        Blocking closing([fd] { return ::close(fd); });
        closing.waitDone(10s);
        say(name + " close with " + std::to_string(filled) + " bytes written, TIOCOUTQ " + std::to_string(queued)
            + ", closing_wait 2 s, no signal: " + closing.result());
        far.resume();
        say(name + " far side reads again: " + std::to_string(far.arrived()) + " of the " + std::to_string(filled)
            + " bytes arrived after that close");
        // The old closing wait goes back through a new descriptor, because the first was handed to
        // close.
        const int again = openRaw(device, false);
        if (again >= 0) {
            ss.closing_wait = oldWait;
            if (canSet)
                ::ioctl(again, TIOCSSERIAL, &ss);
            ::close(again);
        }
    }
    // Round 3: what TIOCOUTQ counts.
    {
        const int fd = openRaw(device, false);
        if (fd < 0)
            return;
        far.mark();
        far.stall(1);
        std::string some(100, 'y');
        some.back() = '\n';
        std::string counts;
        for (int i = 0; i < 3; ++i) {
            if (::write(fd, some.data(), some.size()) < 0)
                say(std::string("write: ") + std::strerror(errno));
            // If nothing leaves the queue this reads 100 200 300; smaller numbers mean that bytes
            // moved on to where TIOCOUTQ does not count them.
            counts += " " + std::to_string(outq(fd));
        }
        say(name + " TIOCOUTQ after 100, 200, 300 bytes written, far side stalled:" + counts);
        const std::size_t filled = fill(fd, limit);
        // The 300 are the three writes above, which fill does not know about.
        say(name + " TIOCOUTQ after " + std::to_string(filled + 300) + " bytes: " + std::to_string(outq(fd)));
        far.resume();
        const auto start = Clock::now();
        std::string seen;
        // No queue length is negative, so the first reading is recorded even when it is 0.
        int last = -2;
        while (msSince(start) < 3000) {
            const int q = outq(fd);
            // Only changes are kept: readings of 300, 300 and 0 at 0, 1 and 2 ms give "300@0 0@2".
            if (q != last)
                seen += " " + std::to_string(q) + "@" + std::to_string(msSince(start));
            last = q;
            if (q == 0)
                break;
            std::this_thread::sleep_for(1ms);
        }
        say(name + " TIOCOUTQ@ms while the far side reads:" + seen);
        // When this is 0 and tcdrain still takes time, the driver was waiting for bytes that
        // TIOCOUTQ no longer counted.
        const int left = outq(fd);
        const auto drainStart = Clock::now();
        ::tcdrain(fd);
        say(name + " tcdrain with TIOCOUTQ " + std::to_string(left) + ": " + std::to_string(msSince(drainStart)) + " ms");
        ::close(fd);
        // Called for its wait alone: the round ends once the line is quiet, and the count is
        // dropped.
        far.arrived();
    }
}

// The gadget's side of the CDC-ACM link, read on a thread while not stalled.
class GadgetSide {
public:
    // If the open fails, m_fd is -1; poll ignores a negative descriptor and times out, so the
    // thread idles until the destructor stops it.
    explicit GadgetSide(const char* path)
        : m_fd(openRaw(path, true))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~GadgetSide()
    {
        // Stop, join, then close: the reader must be gone before its descriptor is.
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The functions hold this, so the result must not outlive the object. The stall ignores its
    // seconds and lasts until resume.
    FarSide far()
    {
        return {[this] { m_count = 0; }, [this](int) { m_reading = false; }, [this] { m_reading = true; },
                [this] {
                    // Quiet for 1 s: everything that will come has come.
                    std::size_t last = m_count;
                    // Needs two equal counts 1 s apart: 5000, 9000, 9000 returns 9000 after 2 s.
                    for (;;) {
                        std::this_thread::sleep_for(1000ms);
                        if (m_count == last)
                            return last;
                        last = m_count;
                    }
                }};
    }

private:
    void run()
    {
        char buffer[4096];
        while (!m_stop) {
            if (!m_reading) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            // The 50 ms limit brings the loop back to m_stop and m_reading even when nothing
            // arrives.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // An end of file or a real error sleeps 50 ms below, since poll may report it again at
            // once and the loop would spin.
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0)
                m_count += static_cast<std::size_t>(n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                std::this_thread::sleep_for(50ms);
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reading{true};
    std::atomic<std::size_t> m_count{0};
    std::thread m_thread;
};

// The line's name is captured by value because the functions are used after this call has
// returned.
FarSide hostSide(const std::string& line)
{
    rig::Control& control = rig::Control::instance();
    // The host's stall cannot be ended early: it lasts its time.
    return {[&control, line] { control.ask("mark " + line); },
            [&control, line](int seconds) { control.ask("stall " + line + " " + std::to_string(seconds * 1000)); },
            [&control, line] { control.ask("wait-stall " + line); },
            [&control, line] {
                // A suffix that never comes: whatever arrives within 3 s.
                const std::string answer = control.ask("until " + line + " 00ff00ff00 3000");
                // Two characters stand for one byte after the six of "bytes ": "bytes 79790a" is
                // (12 - 6) / 2 = 3. Other answers count as nothing arrived.
                return answer.starts_with("bytes ") ? (answer.size() - 6) / 2 : std::size_t(0);
            }};
}

} // namespace

int main(int argc, char** argv)
{
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART an interrupted call can fail with EINTR instead of being resumed, which
    // is what the signal steps look for.
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, nullptr);
    // Names are found as substrings, so "acm,uart" runs both; "all" has to match exactly.
    const std::string which = argc > 1 ? argv[1] : "all";
    if (which == "all" || which.find("acm") != std::string::npos) {
        // Lives in this block only, so its reader is joined and the device closed before the next
        // line is probed.
        GadgetSide gadget("/dev/ttyGS0");
        probeLine("cdc_acm", "/dev/ttyACM0", gadget.far(), 1 << 20);
    }
    if (which == "all" || which.find("uart") != std::string::npos)
        probeLine("8250", "/dev/ttyS1", hostSide("uart"), 64 * 1024);
    if (which == "all" || which.find("ftdi") != std::string::npos) {
        // QEMU's FTDI model writes to its socket with a blocking call: a
        // host that does not read stops the whole machine, not the adapter.
        rig::Control& control = rig::Control::instance();
        const int fd = openRaw("/dev/ttyUSB0", false);
        if (fd >= 0) {
            control.ask("stall usb 3000");
            const auto start = Clock::now();
            const std::size_t filled = fill(fd, 1 << 20);
            say("ftdi_sio host stalled 3 s: the queue took " + std::to_string(filled) + " bytes in "
                + std::to_string(msSince(start)) + " ms; TIOCOUTQ " + std::to_string(outq(fd)));
            // Times only what is left after fill, which may already have sat through the stall.
            const auto drainStart = Clock::now();
            ::tcdrain(fd);
            say("ftdi_sio tcdrain: " + std::to_string(msSince(drainStart)) + " ms");
            ::close(fd);
        }
    }
    say("done");
    return 0;
}

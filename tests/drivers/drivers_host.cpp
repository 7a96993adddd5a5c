// The host side of the emulated machine (scripts/drivers.sh): plays the
// module on the guest's two serial lines, answers the guest's control line,
// and unplugs and replugs the USB adapter through QEMU's monitor (QMP).
//
//   drivers_host SOCKETDIR -- COMMAND...
//
// Listens on SOCKETDIR/{usb,control,qmp}.sock, runs COMMAND (QEMU, whose
// chardevs connect to those sockets) and serves until it exits; exits with
// its status, or 1 when the rig itself failed. The UART's line is a socket
// pair instead, whose end QEMU inherits: "@UARTFD@" in COMMAND becomes its
// number. That end has a small send buffer and the host takes bytes from it
// at the line's rate, so the guest's UART drains as a real one does.
//
// Control line, one command per line, one answer line each (LINE: uart|usb):
//   mark LINE                  -> ok            later "until" counts from here
//   stall LINE MS              -> ok            the module stops reading for MS ms
//   wait-stall LINE            -> ok            once the stall is over
//   until LINE HEXSUFFIX MS    -> bytes HEX     what came since the mark, once
//                                               it ends with the suffix or MS passed
//   unplug | plug              -> ok | error TEXT   device_del / device_add of the adapter
//   rate uart BYTES            -> ok            the host takes BYTES a second
//                                               (960 at start: 9600 8N1; 0: at once)
//   lag uart N                 -> lag MS BYTES  BYTES: how many bytes had left the
//                                               guest's UART since the mark when
//                                               the command came; MS: how long
//                                               before that the Nth had left
//                                               (waits up to 3 s for it)

#include "tests/windows/hexwire.h"
#include "tools/simmodule.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// QEMU connects its chardevs while it starts; a minute covers a slow machine.
constexpr auto kConnectTimeout = 60s;
constexpr auto kMonitorTimeout = 10s;

const char kAdapterId[] = "usbadapter";
const char kAdapterAdd[] =
    R"({"execute":"device_add","arguments":{"driver":"usb-serial","id":"usbadapter","bus":"xhci.0","chardev":"usbline"}})";

void fail(const std::string& what)
{
    std::fprintf(stderr, "drivers_host: %s\n", what.c_str());
}

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

int listenOn(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        fail("socket path too long: " + path);
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(errnoText("unlink " + path));
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(errnoText("socket"));
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        fail(errnoText("bind/listen " + path));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads and writes lines on a connected stream socket, with a deadline.
class LineChannel {
public:
    explicit LineChannel(int fd)
        : m_fd(fd)
    {
    }
    ~LineChannel()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    bool send(const std::string& line)
    {
        const std::string bytes = line + "\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                fail(errnoText("send"));
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line without its CR LF / LF; false at end, error or time-out
    // (no deadline: wait as long as the other side is there).
    bool receive(std::string& line, std::optional<Clock::time_point> deadline = std::nullopt)
    {
        for (;;) {
            if (const auto end = m_pending.find('\n'); end != std::string::npos) {
                line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            int wait = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0)
                    return false;
                wait = static_cast<int>(left);
            }
            pollfd p{m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_pending;
};

// QEMU's machine protocol: one JSON object a line. Only the answer to our
// own command matters; events in between are passed over.
class Monitor {
public:
    explicit Monitor(int fd)
        : m_line(fd)
    {
    }

    bool start()
    {
        std::string greeting;
        if (!m_line.receive(greeting, Clock::now() + kMonitorTimeout) || greeting.find("\"QMP\"") == std::string::npos) {
            fail("no QMP greeting");
            return false;
        }
        return command(R"({"execute":"qmp_capabilities"})").empty();
    }

    // Empty on success, otherwise QEMU's answer.
    std::string command(const std::string& json)
    {
        std::lock_guard lock(m_mutex);
        std::fprintf(stderr, "qmp <- %s\n", json.c_str());
        if (!m_line.send(json))
            return "monitor: send failed";
        const auto deadline = Clock::now() + kMonitorTimeout;
        std::string answer;
        while (m_line.receive(answer, deadline)) {
            std::fprintf(stderr, "qmp -> %s\n", answer.c_str());
            if (answer.find("\"return\"") != std::string::npos)
                return {};
            if (answer.find("\"error\"") != std::string::npos)
                return answer;
        }
        return "monitor: no answer";
    }

private:
    std::mutex m_mutex;
    LineChannel m_line;
};

// Bytes a second of 9600 baud with 8N1: ten bits a byte.
constexpr int kLineRate = 960;
// QEMU's end of the UART's socket pair. With the default (over 200 KB) the
// 16550 model's one-byte writes leave about 278 bytes in the socket, ahead of
// the line; with this a few.
constexpr int kUartSendBuffer = 4096;

// A gap longer than this in the line is a pause: the pace starts afresh.
constexpr auto kPause = 5ms;

// Takes the UART's bytes from QEMU at the line's rate and hands them to the
// module; the module's answers go back at once. Reads nothing while the
// module stalls, so that the stall holds the guest's UART back.
class PacedRelay {
public:
    PacedRelay(int qemuFd, int moduleFd, const sim::Module& module)
        : m_qemu(qemuFd)
        , m_module(moduleFd)
        , m_sim(module)
    {
    }
    ~PacedRelay()
    {
        stop();
        ::close(m_qemu);
        ::close(m_module);
    }
    PacedRelay(const PacedRelay&) = delete;
    PacedRelay& operator=(const PacedRelay&) = delete;

    bool start()
    {
        if (::pipe2(m_wake, O_CLOEXEC) != 0) {
            fail(errnoText("pipe2"));
            return false;
        }
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        const char byte = 0;
        if (::write(m_wake[1], &byte, 1) != 1)
            fail(errnoText("wake the relay"));
        m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    void setRate(int bytesPerSecond) { m_rate = bytesPerSecond; }
    void mark()
    {
        std::lock_guard lock(m_mutex);
        m_mark = m_seen;
        m_history.clear();
    }
    // A byte has left the guest's UART when QEMU has put it into the socket:
    // what the relay took plus what waits in the socket. Bytes left since
    // the mark now, and how many ms ago the nth left (negative: it left
    // later; waits up to 3 s for it).
    std::pair<double, std::size_t> lag(std::size_t nth) const
    {
        const auto asked = Clock::now();
        std::unique_lock lock(m_mutex);
        const std::size_t now = m_seen - m_mark;
        m_more.wait_for(lock, 3s, [&] { return m_seen - m_mark >= nth; });
        double ms = -1e9;
        for (const auto& [seen, when] : m_history) {
            if (seen - m_mark >= nth) {
                ms = std::chrono::duration<double, std::milli>(asked - when).count();
                break;
            }
        }
        if (nth == 0)
            ms = 0;
        return {ms, now};
    }

private:
    bool forward(int to, const char* bytes, std::size_t size)
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(to, bytes + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Counts what QEMU has put into the socket so far.
    void noteWaiting()
    {
        int waiting = 0;
        if (::ioctl(m_qemu, FIONREAD, &waiting) != 0)
            waiting = 0;
        const std::size_t seen = m_total + static_cast<std::size_t>(waiting);
        std::lock_guard lock(m_mutex);
        if (seen > m_seen) {
            m_seen = seen;
            m_history.emplace_back(seen, Clock::now());
            m_more.notify_all();
        }
    }

    void run()
    {
        auto next = Clock::now();
        for (;;) {
            const int rate = m_rate;
            const auto period = rate > 0 ? std::chrono::nanoseconds(1'000'000'000 / rate) : std::chrono::nanoseconds(0);
            const auto now = Clock::now();
            const auto stallEnd = m_sim.stallEnd();
            const auto resume = std::max(stallEnd, next);
            const bool mayRead = now >= resume;
            pollfd p[3] = {{m_qemu, static_cast<short>(mayRead ? POLLIN : 0), 0}, {m_module, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            timespec wait{};
            timespec* timeout = nullptr;
            if (!mayRead) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(resume - now).count();
                wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                timeout = &wait;
            }
            const int r = ::ppoll(p, 3, timeout, nullptr);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                fail(errnoText("relay poll"));
                return;
            }
            if (p[2].revents)
                return;
            char buffer[4096];
            if (p[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(m_module, buffer, sizeof buffer);
                if (n <= 0 || !forward(m_qemu, buffer, static_cast<std::size_t>(n)))
                    return;
            }
            if (p[0].revents & (POLLIN | POLLHUP)) {
                const auto arrived = Clock::now();
                const ssize_t n = ::read(m_qemu, buffer, rate > 0 ? 1 : sizeof buffer);
                if (n <= 0)
                    return; // QEMU has gone
                m_total += static_cast<std::size_t>(n);
                if (!forward(m_module, buffer, static_cast<std::size_t>(n)))
                    return;
                // Keep the pace while bytes wait, catching up after a late
                // wake-up; only after a real pause start afresh.
                next = arrived - next < kPause ? next + period : arrived + period;
            }
            noteWaiting();
        }
    }

    int m_qemu;
    int m_module;
    const sim::Module& m_sim;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_rate{kLineRate};
    std::size_t m_total = 0; // taken from the socket, on the relay's thread only
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_more;
    std::size_t m_seen = 0;
    std::size_t m_mark = 0;
    std::vector<std::pair<std::size_t, Clock::time_point>> m_history; // since the mark
    std::thread m_thread;
};

struct ModuleLine {
    std::unique_ptr<sim::Module> module;
    std::size_t mark = 0;
    PacedRelay* relay = nullptr;
};

class Rig {
public:
    Rig(std::map<std::string, ModuleLine>& lines, Monitor& monitor)
        : m_lines(lines)
        , m_monitor(monitor)
    {
    }

    std::string handle(const std::string& command)
    {
        std::istringstream in(command);
        std::string verb;
        std::string name;
        in >> verb;
        if (verb == "unplug") {
            const std::string error =
                m_monitor.command(std::string(R"({"execute":"device_del","arguments":{"id":")") + kAdapterId + "\"}}");
            return error.empty() ? "ok" : "error " + error;
        }
        if (verb == "plug") {
            // QEMU lets go of the chardev only when the unplugged device is
            // finally freed, a little after device_del; until then it is "in use".
            const auto deadline = Clock::now() + kMonitorTimeout;
            for (;;) {
                const std::string error = m_monitor.command(kAdapterAdd);
                if (error.empty())
                    return "ok";
                if (error.find("is in use") == std::string::npos || Clock::now() > deadline)
                    return "error " + error;
                std::this_thread::sleep_for(100ms);
            }
        }
        in >> name;
        const auto found = m_lines.find(name);
        if (found == m_lines.end())
            return "error no line '" + name + "'";
        ModuleLine& line = found->second;
        if (verb == "mark") {
            line.mark = line.module->received().size();
            if (line.relay)
                line.relay->mark();
            return "ok";
        }
        if (verb == "rate" && line.relay) {
            long rate = -1;
            in >> rate;
            if (!in || rate < 0 || rate > 1'000'000)
                return "error rate needs bytes a second";
            line.relay->setRate(static_cast<int>(rate));
            return "ok";
        }
        if (verb == "lag" && line.relay) {
            long nth = -1;
            in >> nth;
            if (!in || nth < 0)
                return "error lag needs a byte count";
            const auto [ms, bytes] = line.relay->lag(static_cast<std::size_t>(nth));
            char text[64];
            std::snprintf(text, sizeof text, "lag %.1f %zu", ms, bytes);
            return text;
        }
        if (verb == "stall") {
            long ms = -1;
            in >> ms;
            if (!in || ms < 0)
                return "error stall needs milliseconds";
            line.module->stallFor(std::chrono::milliseconds(ms));
            return "ok";
        }
        if (verb == "wait-stall") {
            std::this_thread::sleep_until(line.module->stallEnd());
            return "ok";
        }
        if (verb == "until") {
            std::string hexSuffix;
            long ms = -1;
            in >> hexSuffix >> ms;
            const auto suffix = hexwire::decode(hexSuffix);
            if (!in || ms < 0 || !suffix)
                return "error until needs a hex suffix and milliseconds";
            const std::size_t mark = line.mark;
            const std::string got = line.module->waitReceived(
                [&](const std::string& all) {
                    return all.size() >= mark && std::string_view(all).substr(mark).ends_with(*suffix);
                },
                std::chrono::milliseconds(ms));
            return "bytes " + hexwire::encode(got.size() > mark ? got.substr(mark) : std::string());
        }
        return "error unknown command '" + verb + "'";
    }

private:
    std::map<std::string, ModuleLine>& m_lines;
    Monitor& m_monitor;
};

// Waits for QEMU to connect to every listening socket; -1s on failure.
std::vector<int> acceptAll(const std::vector<int>& listeners, pid_t child)
{
    std::vector<int> accepted(listeners.size(), -1);
    const auto deadline = Clock::now() + kConnectTimeout;
    std::size_t left = listeners.size();
    while (left > 0 && Clock::now() < deadline) {
        std::vector<pollfd> p;
        for (const int fd : listeners)
            p.push_back({fd, POLLIN, 0});
        const int r = ::poll(p.data(), p.size(), 200);
        if (r < 0 && errno != EINTR) {
            fail(errnoText("poll"));
            break;
        }
        for (std::size_t i = 0; r > 0 && i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN) || accepted[i] >= 0)
                continue;
            accepted[i] = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted[i] < 0)
                fail(errnoText("accept"));
            else
                --left;
        }
        // QEMU that stops before connecting (a bad option) ends the wait.
        if (left > 0 && ::waitpid(child, nullptr, WNOHANG) == child) {
            fail("the command ended before connecting");
            return {};
        }
    }
    if (left > 0) {
        fail("the command did not connect to every socket in time");
        return {};
    }
    return accepted;
}

void logTraffic(const std::string& line, const std::string& direction, const std::string& bytes)
{
    const std::string text = line + " " + direction + " "
        + (direction == "--" ? bytes : std::to_string(bytes.size()) + " bytes: " + hexwire::encode(bytes.substr(0, 64)))
        + "\n";
    std::fputs(text.c_str(), stderr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[2]) != "--") {
        std::fputs("usage: drivers_host SOCKETDIR -- COMMAND...\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<std::string> names = {"usb", "control", "qmp"};
    // The UART's socket pair: [0] goes to QEMU, [1] stays here.
    int uart[2] = {-1, -1};
    int uartModule[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, uart) != 0
        || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, uartModule) != 0) {
        fail(errnoText("socketpair"));
        return 1;
    }
    if (::fcntl(uart[1], F_SETFD, FD_CLOEXEC) != 0
        || ::setsockopt(uart[0], SOL_SOCKET, SO_SNDBUF, &kUartSendBuffer, sizeof kUartSendBuffer) != 0) {
        fail(errnoText("set up the UART's socket"));
        return 1;
    }
    std::vector<std::string> qemuCommand(argv + 3, argv + argc);
    for (auto& arg : qemuCommand) {
        if (const auto at = arg.find("@UARTFD@"); at != std::string::npos)
            arg.replace(at, 8, std::to_string(uart[0]));
    }
    std::vector<char*> commandArgv;
    for (auto& arg : qemuCommand)
        commandArgv.push_back(arg.data());
    commandArgv.push_back(nullptr);
    std::vector<int> listeners;
    for (const auto& name : names) {
        const int fd = listenOn(dir + "/" + name + ".sock");
        if (fd < 0)
            return 1;
        listeners.push_back(fd);
    }

    const pid_t child = ::fork();
    if (child < 0) {
        fail(errnoText("fork"));
        return 1;
    }
    if (child == 0) {
        ::execvp(commandArgv[0], commandArgv.data());
        fail(errnoText(std::string("exec ") + commandArgv[0]));
        ::_exit(127);
    }

    ::close(uart[0]);
    int status = 1;
    bool rigOk = false;
    const std::vector<int> fds = acceptAll(listeners, child);
    for (const int fd : listeners)
        ::close(fd);
    if (!fds.empty()) {
        std::map<std::string, ModuleLine> lines;
        for (const std::string name : {"uart", "usb"}) {
            sim::ModuleOptions options;
            options.log = [name](const std::string& direction, const std::string& bytes) {
                logTraffic(name, direction, bytes);
            };
            lines[name].module = std::make_unique<sim::Module>(name == "uart" ? uartModule[0] : fds[0], options);
            lines[name].module->start();
        }
        PacedRelay relay(uart[1], uartModule[1], *lines["uart"].module);
        lines["uart"].relay = &relay;
        Monitor monitor(fds[2]);
        LineChannel control(fds[1]);
        if (relay.start() && monitor.start()) {
            rigOk = true;
            Rig rig(lines, monitor);
            std::string command;
            // Ends when QEMU closes the control line: the guest is down.
            while (control.receive(command)) {
                if (command.empty())
                    continue;
                const std::string answer = rig.handle(command);
                std::fprintf(stderr, "control: %s -> %.80s\n", command.c_str(), answer.c_str());
                if (!control.send(answer)) {
                    rigOk = false;
                    break;
                }
            }
        }
        relay.stop();
        for (auto& [name, line] : lines)
            line.module->stop();
    }
    // A rig that cannot serve leaves nothing to wait for.
    if (!rigOk && ::kill(child, SIGTERM) != 0)
        fail(errnoText("kill"));

    // The command is under `timeout`, so this wait ends.
    int childStatus = 0;
    while (::waitpid(child, &childStatus, 0) < 0) {
        if (errno != EINTR) {
            fail(errnoText("waitpid"));
            return 1;
        }
    }
    if (WIFEXITED(childStatus))
        status = WEXITSTATUS(childStatus);
    else
        status = 128 + WTERMSIG(childStatus);
    if (!rigOk)
        return status == 0 ? 1 : status;
    return status;
}

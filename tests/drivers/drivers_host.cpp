// The host side of the emulated machine (scripts/drivers.sh): plays the
// module on the guest's two serial lines, answers the guest's control line,
// and unplugs and replugs the USB adapter through QEMU's monitor (QMP).
//
//   drivers_host SOCKETDIR -- COMMAND...
//
// Listens on SOCKETDIR/{uart,usb,control,qmp}.sock, runs COMMAND (QEMU, whose
// chardevs connect to those sockets) and serves until it exits; exits with
// its status, or 1 when the rig itself failed.
//
// Control line, one command per line, one answer line each (LINE: uart|usb):
//   mark LINE                  -> ok            later "until" counts from here
//   stall LINE MS              -> ok            the module stops reading for MS ms
//   wait-stall LINE            -> ok            once the stall is over
//   until LINE HEXSUFFIX MS    -> bytes HEX     what came since the mark, once
//                                               it ends with the suffix or MS passed
//   unplug | plug              -> ok | error TEXT   device_del / device_add of the adapter

#include "tests/windows/hexwire.h"
#include "tools/simmodule.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

struct ModuleLine {
    std::unique_ptr<sim::Module> module;
    std::size_t mark = 0;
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
            return "ok";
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
    const std::vector<std::string> names = {"uart", "usb", "control", "qmp"};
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
        ::execvp(argv[3], argv + 3);
        fail(errnoText(std::string("exec ") + argv[3]));
        ::_exit(127);
    }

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
            lines[name].module = std::make_unique<sim::Module>(fds[name == "uart" ? 0 : 1], options);
            lines[name].module->start();
        }
        Monitor monitor(fds[3]);
        LineChannel control(fds[2]);
        if (monitor.start()) {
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

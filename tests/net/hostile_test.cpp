// The network port against servers that attack it, scripted on 127.0.0.1:
// a flood from the moment of connect (both schemes), a subnegotiation that
// never ends, a flood of notifications during Get Data, a name server that
// never answers, and the command-line program's peak memory under a flood.
// Every server stops by itself after a few seconds, so that a port that
// does not hold its deadline still ends, and fails on the time it took.
#include "core/Messages.h"
#include "serial/comport.h"
#include "serial/net/netsocket.h"
#include "userdata/userdata.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (const int b : list)
        s += static_cast<char>(b);
    return s;
}

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;
// What a telnet(rfc2217) server says first: it agrees to binary and the COM-PORT-OPTION.
const std::string kHello = bytes({IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44});

// A TCP server on 127.0.0.1 that takes one client and runs `script` on it.
// The whole server ends `life` after it started, whatever the client does.
class HostileServer {
public:
    using Script = std::function<void(int fd, Clock::time_point end)>;
    explicit HostileServer(Script script, std::chrono::milliseconds life = 5000ms)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen on 127.0.0.1");
        m_port = ntohs(a.sin_port);
        const auto end = Clock::now() + life;
        m_thread = std::thread([this, end, script = std::move(script)] {
            while (!m_stop && Clock::now() < end) {
                pollfd p{m_listener, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    continue;
                script(fd, end);
                ::close(fd);
            }
        });
    }
    ~HostileServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends `chunk` again and again until `end` (or the client is gone).
void flood(int fd, const std::string& chunk, Clock::time_point end)
{
    while (Clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10) < 0)
            return;
        if ((p.revents & (POLLERR | POLLHUP)) != 0)
            return;
        if ((p.revents & POLLOUT) != 0 && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
            return;
    }
}

// Reads what the client sends until `needle` has come (or `end`).
bool waitFor(int fd, std::string& got, const std::string& needle, Clock::time_point end)
{
    while (got.find(needle) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::string ack(int command, const std::string& value) { return bytes({IAC, SB, 44, command + 100}) + value + bytes({IAC, SE}); }
const std::string kBaud9600 = bytes({0, 0, 0x25, 0x80});
const std::string kSpeedQuery = bytes({IAC, SB, 44, 1, 0, 0, 0, 0, IAC, SE});
const std::string kAllAcks = ack(1, kBaud9600) + ack(2, "\x08") + ack(3, "\x01") + ack(4, "\x01") + ack(5, "\x01") + ack(1, kBaud9600);

// A proper RFC 2217 opening, then `then`.
HostileServer::Script opened(std::function<void(int, Clock::time_point)> then)
{
    return [then = std::move(then)](int fd, Clock::time_point end) {
        ::send(fd, kHello.data(), kHello.size(), MSG_NOSIGNAL);
        std::string got;
        if (!waitFor(fd, got, kSpeedQuery, end))
            return;
        ::send(fd, kAllAcks.data(), kAllAcks.size(), MSG_NOSIGNAL);
        then(fd, end);
    };
}

long rssKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string_view(field).size()));
    }
    return -1;
}

struct Timed {
    serial::Status opened;
    userdata::GetOutcome got;
    Clock::duration openTook{};
    Clock::duration getTook{};
};

// Open, then (if it opened) Get Data, each timed.
Timed openAndGet(const std::string& typed)
{
    Timed t;
    serial::ComPort port;
    auto start = Clock::now();
    t.opened = port.open(typed);
    t.openTook = Clock::now() - start;
    if (t.opened.ok()) {
        start = Clock::now();
        t.got = userdata::getData(port);
        t.getTook = Clock::now() - start;
    }
    // For docs/reliability.md: what each hostile server costs.
    const auto ms = [](Clock::duration d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("  %s: Open %lld ms (%s), Get Data %lld ms\n", typed.c_str(), ms(t.openTook),
                t.opened.ok() ? "opened" : serial::toString(t.opened.kind), ms(t.getTook));
    return t;
}

// AddressSanitizer keeps freed blocks in its quarantine: the memory bounds
// are looser under it, still far below what an uncapped buffer reaches
// (hundreds of MB).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerExtraKiB = 28 * 1024;
#else
constexpr long kSanitizerExtraKiB = 0;
#endif

std::string url(const char* scheme, std::uint16_t port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }

// Open ends within its 1 s (+ margin for a busy machine), Get Data within
// its purge, write and read time-outs, and what the port keeps stays small.
TEST(HostileServer, FloodFromConnectHoldsDeadlinesAndMemory)
{
    struct Case {
        const char* scheme;
        std::string chunk;
    };
    const Case cases[] = {
        {"tcp", std::string(65536, 'x')},
        {"rfc2217", std::string(65536, 'x')},
        // Telnet no-operations: every byte a command, none of it data.
        {"rfc2217", kHello + [] {
             std::string nops;
             for (int i = 0; i < 30000; ++i)
                 nops += bytes({IAC, 241});
             return nops;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " flood of " + std::to_string(c.chunk.size()) + " bytes a send");
        HostileServer server([&](int fd, Clock::time_point end) { flood(fd, c.chunk, end); }, 6000ms);
        const long before = rssKiB("VmRSS:");
        const Timed t = openAndGet(url(c.scheme, server.port()));
        const long peak = rssKiB("VmHWM:");
        EXPECT_LT(t.openTook, 2000ms) << t.opened.what;
        EXPECT_LT(t.getTook, 4000ms) << t.got.status.what;
        // The port keeps 4 KiB, a read's buffer and the socket's; a few MB is the bound.
        EXPECT_LT(peak - before, 8 * 1024 + kSanitizerExtraKiB) << "VmRSS before " << before << " KiB, peak " << peak << " KiB";
    }
}

TEST(HostileServer, EndlessSubnegotiationEndsOpenAtItsDeadline)
{
    HostileServer server([](int fd, Clock::time_point end) {
        const std::string start = bytes({IAC, SB, 44, 101});
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        flood(fd, std::string(4096, '\x01'), end);
    });
    const Timed t = openAndGet(url("rfc2217", server.port()));
    EXPECT_LT(t.openTook, 2500ms);
    EXPECT_EQ(t.opened.kind, serial::ErrorKind::TimedOut) << t.opened.what;
}

// NOTIFY-LINESTATE and NOTIFY-MODEMSTATE without end once the port is open;
// no answer to the purge, to the write's query, or to GET.
TEST(HostileServer, NotifyFloodDuringGetDataEndsByItsTimeOuts)
{
    std::string notify;
    for (int i = 0; i < 2000; ++i)
        notify += bytes({IAC, SB, 44, 106, 0x60, IAC, SE, IAC, SB, 44, 107, 0xB0, IAC, SE});
    HostileServer server(opened([&](int fd, Clock::time_point end) { flood(fd, notify, end); }), 8000ms);
    const Timed t = openAndGet(url("rfc2217", server.port()));
    ASSERT_TRUE(t.opened.ok()) << t.opened.what;
    // Purge 1 s, write 1 s, read 1 s at the most.
    EXPECT_LT(t.getTook, 4500ms);
    EXPECT_NE(t.got.reply.form, userdata::ReplyForm::Data);
}

// A raw server that goes while the line time of the SET line runs: the
// line was not written out, and Set Data says so.
TEST(HostileServer, RawServerGoneDuringTheLineTimeIsAFailedWrite)
{
    HostileServer server([](int fd, Clock::time_point end) {
        std::string got;
        waitFor(fd, got, "\r\n", end);
    });
    serial::ComPort port;
    ASSERT_TRUE(port.open(url("tcp", server.port())).ok());
    const userdata::SetOutcome set = userdata::setData(port, std::string(400, 'a'));
    EXPECT_EQ(set.result, userdata::SetResult::WriteFailed) << set.status.what;
    EXPECT_EQ(set.status.kind, serial::ErrorKind::HungUp) << set.status.what;
}

// A reset during the telnet negotiation is a reset, not another client.
TEST(HostileServer, ResetDuringOpenIsAReset)
{
    HostileServer server([](int fd, Clock::time_point end) {
        std::string got;
        waitFor(fd, got, bytes({IAC, WILL, 44}), end);
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    serial::ComPort port;
    const std::string typed = url("rfc2217", server.port());
    const serial::Status st = port.open(typed);
    EXPECT_EQ(st.kind, serial::ErrorKind::HungUp) << st.what;
    const Message m = openMessageFor(st, port);
    EXPECT_NE(m.reason.find("reset the connection"), std::string::npos) << m.reason;
    EXPECT_EQ(m.reason.find("another client"), std::string::npos) << m.reason;
}

// A lookup that never returns, one that found no name server, both once.
std::atomic<int> g_lookups{0};
std::mutex g_release;
std::condition_variable g_released;
bool g_done = false;

int neverAnswers(const char*, const char*, const addrinfo*, addrinfo**)
{
    ++g_lookups;
    std::unique_lock lock(g_release);
    g_released.wait_for(lock, 30s, [] { return g_done; });
    return EAI_AGAIN;
}

int noNameServer(const char*, const char*, const addrinfo*, addrinfo**)
{
    ++g_lookups;
    return EAI_AGAIN;
}

TEST(HostileServer, NameServerThatNeverAnswers)
{
    struct Case {
        serial::net::LookupFunction lookup;
        const char* detail;
    };
    for (const Case c : {Case{&neverAnswers, "given up"}, Case{&noNameServer, "Temporary failure"}}) {
        SCOPED_TRACE(c.detail);
        g_lookups = 0;
        serial::net::setLookupFunction(c.lookup);
        const std::string typed = "rfc2217://module.example:2000";
        serial::ComPort port;
        const auto start = Clock::now();
        const serial::Status st = port.open(typed);
        const auto took = Clock::now() - start;
        serial::net::setLookupFunction(nullptr);
        std::printf("  %s, lookup %s: Open %lld ms\n", typed.c_str(), c.detail,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LT(took, 1500ms);
        EXPECT_EQ(g_lookups.load(), 1);
        EXPECT_EQ(st.kind, serial::ErrorKind::NameServer) << st.what;
        EXPECT_NE(st.what.find(c.detail), std::string::npos) << st.what;
        const Message m = openMessageFor(st, port);
        EXPECT_NE(m.reason.find("name server did not answer"), std::string::npos) << m.reason;
        EXPECT_EQ(m.reason.find("not found"), std::string::npos) << m.reason;
    }
    {
        const std::lock_guard lock(g_release);
        g_done = true;
    }
    g_released.notify_all();
}

// A lookup that took most of the second still leaves the connect its share.
int slowLoopback(const char* host, const char* service, const addrinfo* hints, addrinfo** result)
{
    std::this_thread::sleep_for(600ms);
    return ::getaddrinfo(host, service, hints, result);
}

TEST(HostileServer, SlowLookupLeavesTheConnectItsShare)
{
    HostileServer server(opened([](int, Clock::time_point) {}));
    serial::net::setLookupFunction(&slowLoopback);
    serial::net::Socket socket;
    const serial::Status st = serial::net::Socket::connect("127.0.0.1", server.port(), Clock::now() + 1000ms, socket);
    serial::net::setLookupFunction(nullptr);
    EXPECT_TRUE(st.ok()) << st.what;
}

// project1-cli get against a data flood on tcp://: its peak memory, as
// getrusage reports it for the child, against the same program's peak for a
// port where nothing listens.
long cliPeakKiB(const std::string& typed, int& exitCode, Clock::duration& took)
{
    std::vector<std::string> all{PROJECT1_CLI, "--json", "get", typed};
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int spawned = ::posix_spawn(&pid, PROJECT1_CLI, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return -1;
    took = Clock::now() - start;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return usage.ru_maxrss;
}

TEST(HostileServer, CliUnderAFloodStaysSmall)
{
    int quietExit = -1;
    Clock::duration quietTook{};
    // A port just closed: nothing listens there.
    std::uint16_t closedPort = 0;
    {
        HostileServer gone([](int, Clock::time_point) {}, 1ms);
        closedPort = gone.port();
    }
    const long quiet = cliPeakKiB(url("tcp", closedPort), quietExit, quietTook);
    ASSERT_GT(quiet, 0);
    HostileServer server([](int fd, Clock::time_point end) { flood(fd, std::string(65536, 'x'), end); }, 8000ms);
    int exitCode = -1;
    Clock::duration took{};
    const long flooded = cliPeakKiB(url("tcp", server.port()), exitCode, took);
    EXPECT_LT(took, 4500ms) << "peak " << flooded << " KiB";
    EXPECT_LT(exitCode, 128) << "ended by a signal";
    EXPECT_LT(flooded - quiet, 4 * 1024 + kSanitizerExtraKiB) << "peak " << flooded << " KiB against " << quiet << " KiB without a flood";
}

} // namespace

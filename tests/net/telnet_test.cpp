// The network port's names, and its telnet client against a scripted fake
// server on the other end of a socket pair: the negotiation's edge cases,
// IAC in the data, commands in the middle of a reply, a purge.
#include "serial/net/netport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using serial::NetAddress;
using serial::NetPort;

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (const int b : list)
        s += static_cast<char>(b);
    return s;
}

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// The server's answer to a COM-PORT-OPTION command.
std::string ack(int command, const std::string& value)
{
    return bytes({IAC, SB, 44, command + 100}) + value + bytes({IAC, SE});
}
const std::string kBaud9600 = bytes({0, 0, 0x25, 0x80});
// What ser2net sends first to every client of a telnet(rfc2217) port.
const std::string kServerHello = bytes({IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44});
// The last of the client's settings requests: the query of the speed.
const std::string kSpeedQuery = bytes({IAC, SB, 44, 1, 0, 0, 0, 0, IAC, SE});

// The far end of the connection, played by a test's script on a thread.
class Peer {
public:
    explicit Peer(int fd)
        : m_fd(fd)
    {
    }
    // Reads until what arrived holds `needle` (after `from`) or 2 s pass.
    bool waitFor(const std::string& needle, std::size_t from = 0)
    {
        const auto end = Clock::now() + 2s;
        while (received.find(needle, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char buf[512];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            received.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void send(const std::string& s) { ASSERT_EQ(::write(m_fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // One byte a write with a pause: every command is split across reads.
    void sendSlowly(const std::string& s)
    {
        for (const char c : s) {
            send(std::string(1, c));
            std::this_thread::sleep_for(1ms);
        }
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::string received;

private:
    int m_fd;
};

// A socket pair: the client's end goes to NetPort, the other to `script`.
class FakeServer {
public:
    explicit FakeServer(std::function<void(Peer&)> script)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        m_client = fds[0];
        m_thread = std::thread([this, fd = fds[1], script = std::move(script)] {
            Peer peer(fd);
            script(peer);
            m_received = peer.received;
            // Held open until the test is done with it, unless the script closed it.
            while (!m_done.load())
                std::this_thread::sleep_for(1ms);
            peer.close();
        });
    }
    ~FakeServer() { finish(); }
    std::intptr_t clientEnd() { return std::exchange(m_client, -1); }
    // What the server received, once its script has ended.
    std::string finish()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_client >= 0)
            ::close(static_cast<int>(m_client));
        m_client = -1;
        return m_received;
    }

private:
    std::intptr_t m_client = -1;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    std::string m_received;
};

const NetAddress kAddress{NetAddress::Protocol::Rfc2217, "127.0.0.1", 2000};

// A server that agrees to everything and answers the settings with `acks`.
std::function<void(Peer&)> server(std::string acks, bool slowly = false, std::function<void(Peer&)> then = {})
{
    return [acks = std::move(acks), slowly, then = std::move(then)](Peer& p) {
        p.send(kServerHello);
        if (!p.waitFor(kSpeedQuery))
            return;
        slowly ? p.sendSlowly(acks) : p.send(acks);
        if (then)
            then(p);
    };
}

const std::string kAllAcks = ack(1, kBaud9600) + ack(2, "\x08") + ack(3, "\x01") + ack(4, "\x01") + ack(5, "\x01") + ack(1, kBaud9600);
const std::string kNoControlAck = ack(1, kBaud9600) + ack(2, "\x08") + ack(3, "\x01") + ack(4, "\x01") + ack(1, kBaud9600);

TEST(NetworkPortName, TellsNetworkNamesFromOthers)
{
    struct Case {
        const char* typed;
        bool network;
        std::optional<NetAddress> address;
    };
    using P = NetAddress::Protocol;
    const Case cases[] = {
        {"rfc2217://127.0.0.1:2000", true, NetAddress{P::Rfc2217, "127.0.0.1", 2000}},
        {"RFC2217://box.local:7000", true, NetAddress{P::Rfc2217, "box.local", 7000}},
        {"tcp://127.0.0.1:4001", true, NetAddress{P::RawTcp, "127.0.0.1", 4001}},
        {"rfc2217://[::1]:2000", true, NetAddress{P::Rfc2217, "::1", 2000}},
        {"tcp://[fe80::1%eth0]:65535", true, NetAddress{P::RawTcp, "fe80::1%eth0", 65535}},
        {"rfc2217://::1:2000", true, std::nullopt},        // IPv6 without brackets
        {"rfc2217://[127.0.0.1]:2000", true, std::nullopt}, // brackets for IPv4
        {"rfc2217://127.0.0.1", true, std::nullopt},        // no port
        {"rfc2217://127.0.0.1:", true, std::nullopt},
        {"rfc2217://:2000", true, std::nullopt},            // no host
        {"rfc2217://127.0.0.1:0", true, std::nullopt},
        {"rfc2217://127.0.0.1:65536", true, std::nullopt},
        {"rfc2217://127.0.0.1:02000", true, std::nullopt},
        {"rfc2217://127.0.0.1:2000/x", true, std::nullopt},
        {"tcp://a b:2000", true, std::nullopt},
        {"tcp://user@host:2000", true, std::nullopt},
        {"3", false, std::nullopt},
        {"/dev/ttyUSB0", false, std::nullopt},
        {"telnet://127.0.0.1:2000", false, std::nullopt},
        {"rfc2217:/127.0.0.1:2000", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(serial::isNetworkPortName(c.typed), c.network);
        EXPECT_EQ(serial::parseNetworkPortName(c.typed), c.address);
    }
}

TEST(Telnet, EscapesAndUnescapesIac)
{
    EXPECT_EQ(serial::telnet::escaped(bytes({'a', 255, 'b', 255, 255})), bytes({'a', 255, 255, 'b', 255, 255, 255, 255}));
    serial::telnet::Client client;
    std::string data, answers;
    client.receive(bytes({'a', 255}), data, answers);
    client.receive(bytes({255, 'b', 255, 255}), data, answers);
    EXPECT_EQ(data, bytes({'a', 255, 'b', 255}));
    EXPECT_EQ(answers, "");
}

// 64 bytes fit; a 65th, also an escaped 0xFF, drops the whole answer.
TEST(Telnet, SubnegotiationPastItsLimitIsDropped)
{
    struct Case {
        std::string body; // after IAC SB 44 101
        std::size_t acks;
    };
    const Case cases[] = {
        {std::string(62, '\0'), 1},
        {std::string(61, '\0') + bytes({IAC, IAC}), 1},
        {std::string(62, '\0') + bytes({IAC, IAC}), 0},
        {std::string(63, '\0'), 0},
        {std::string(500, '\0'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        serial::telnet::Client client;
        std::string data, answers;
        client.receive(bytes({IAC, SB, 44, 101}) + c.body + bytes({IAC, SE}) + "x", data, answers);
        EXPECT_EQ(client.takeAcks().size(), c.acks);
        EXPECT_EQ(data, "x");
    }
}

TEST(Telnet, AnswersOnlyChangesAndRefusesWhatItDoesNotDo)
{
    serial::telnet::Client client;
    std::string data, answers;
    const std::string opening = client.openingRequests();
    EXPECT_EQ(opening, bytes({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 44}));
    // Answers to our own requests are not answered again; SGA is taken,
    // ECHO refused, an unknown option refused.
    client.receive(kServerHello + bytes({IAC, DO, 24}), data, answers);
    EXPECT_EQ(answers, bytes({IAC, DO, 3, IAC, WILL, 3, IAC, DONT, 1, IAC, WONT, 24}));
    EXPECT_EQ(data, "");
    EXPECT_EQ(client.ours(44), serial::telnet::Client::Option::Yes);
    EXPECT_EQ(client.theirs(0), serial::telnet::Client::Option::Yes);
    EXPECT_FALSE(client.refused());
    // The server turning binary off later is agreed to.
    answers.clear();
    client.receive(bytes({IAC, WONT, 0}), data, answers);
    EXPECT_EQ(answers, bytes({IAC, DONT, 0}));
}

struct OpenCase {
    const char* name;
    std::function<void(Peer&)> script;
    serial::ErrorKind kind;
    const char* whatHolds; // in the status's what (ok: in the note)
};

class NetOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(NetOpen, EndsAsTheServerAnswers)
{
    const OpenCase& c = GetParam();
    FakeServer fake(c.script);
    NetPort port;
    const auto start = Clock::now();
    const serial::Status st = port.openOn(serial::net::Socket(fake.clientEnd()), kAddress, serial::kOpenLineSettings);
    const auto took = Clock::now() - start;
    EXPECT_EQ(st.kind, c.kind) << st.what;
    EXPECT_LT(took, 1500ms);
    const std::string& text = st.ok() ? port.note() : st.what;
    if (*c.whatHolds == '\0') {
        EXPECT_EQ(text, "");
    } else {
        EXPECT_NE(text.find(c.whatHolds), std::string::npos) << text;
    }
    const std::string sent = fake.finish();
    // What a server sees of the settings: 9600, 8, no parity, one stop bit, no flow control.
    if (st.ok()) {
        EXPECT_EQ(port.settings(), serial::kOpenLineSettings);
        for (const std::string& want : {bytes({IAC, SB, 44, 1}) + kBaud9600, bytes({IAC, SB, 44, 2, 8}),
                                        bytes({IAC, SB, 44, 3, 1}), bytes({IAC, SB, 44, 4, 1}), bytes({IAC, SB, 44, 5, 1})}) {
            EXPECT_NE(sent.find(want), std::string::npos);
        }
    }
}

using K = serial::ErrorKind;
INSTANTIATE_TEST_SUITE_P(
    Cases, NetOpen,
    testing::Values(
        OpenCase{"AllAcknowledged", server(kAllAcks), K::None, ""},
        OpenCase{"SetControlNeverAcknowledged", server(kNoControlAck), K::None, "SET-CONTROL"},
        OpenCase{"AcksSplitAcrossReads", server(kAllAcks, true), K::None, ""},
        OpenCase{"CommandsBetweenAcks",
                 server(ack(1, kBaud9600) + bytes({IAC, SB, 44, 107, 0x30, IAC, SE, IAC, 241}) + ack(2, "\x08")
                        + bytes({IAC, WILL, 3}) + ack(3, "\x01") + ack(4, "\x01") + ack(5, "\x01") + ack(1, kBaud9600)),
                 K::None, ""},
        OpenCase{"OtherSpeedAcknowledged", server(ack(1, bytes({0, 0, 0x4b, 0})) + kNoControlAck.substr(10)), K::Settings, "19200"},
        OpenCase{"OtherDataSizeAcknowledged",
                 server(ack(1, kBaud9600) + ack(2, "\x07") + ack(3, "\x01") + ack(4, "\x01") + ack(1, kBaud9600)), K::Settings, "7 data bits"},
        OpenCase{"OtherParityAcknowledged",
                 server(ack(1, kBaud9600) + ack(2, "\x08") + ack(3, "\x03") + ack(4, "\x01") + ack(1, kBaud9600)), K::Settings, "parity"},
        OpenCase{"FlowControlKept", server(ack(1, kBaud9600) + ack(2, "\x08") + ack(3, "\x01") + ack(4, "\x01") + ack(5, "\x02") + ack(1, kBaud9600)),
                 K::Settings, "flow-control"},
        OpenCase{"ComPortOptionRefused", [](Peer& p) { p.send(bytes({IAC, DO, 0, IAC, WILL, 0, IAC, DONT, 44})); }, K::Settings, "COM-PORT-OPTION"},
        OpenCase{"BinaryRefused", [](Peer& p) { p.send(bytes({IAC, WONT, 0, IAC, DO, 44})); }, K::Settings, "binary"},
        // A raw TCP port opened as rfc2217://: silent, or answering with data.
        OpenCase{"NoAnswer", [](Peer&) {}, K::NotTelnet, "answered nothing to the telnet negotiation"},
        OpenCase{"PlainDataFirst", [](Peer& p) { p.send("#UD,NOTSET\r\n"); }, K::NotTelnet, "without any telnet command, 12 bytes"},
        OpenCase{"TextThenClosed",
                 [](Peer& p) {
                     p.send("Port already in use\r\n");
                     std::this_thread::sleep_for(20ms);
                     p.close();
                 },
                 K::Busy, "Port already in use"},
        // However TCP cuts it, a server's own SET-BAUDRATE answer after the
        // query's is not taken for it.
        OpenCase{"UnsolicitedSpeedAfterTheQuery", server(kAllAcks + ack(1, bytes({0, 0, 0x4b, 0}))), K::None, ""},
        OpenCase{"UnsolicitedSpeedAfterTheQuerySplit", server(kAllAcks + ack(1, bytes({0, 0, 0x4b, 0})), true), K::None, ""},
        OpenCase{"ShortSpeedQueryAnswer", server(kNoControlAck.substr(0, kNoControlAck.size() - 10) + ack(1, bytes({0x25, 0x80}))),
                 K::Settings, "speed query with 2 bytes instead of 4"},
        OpenCase{"SettingsNeverAnswered", [](Peer& p) { p.send(kServerHello); }, K::TimedOut, "line settings"},
        OpenCase{"ClosedAtOnce",
                 [](Peer& p) {
                     p.send(kServerHello + "Port already in use\r\n");
                     p.close();
                 },
                 K::Busy, "Port already in use"}),
    [](const testing::TestParamInfo<OpenCase>& param) { return std::string(param.param.name); });

// An open port over a fake server that runs `then` after the settings.
struct Opened {
    explicit Opened(std::function<void(Peer&)> then)
        : fake(server(kAllAcks, false, std::move(then)))
    {
        const serial::Status st = port.openOn(serial::net::Socket(fake.clientEnd()), kAddress, serial::kOpenLineSettings);
        EXPECT_TRUE(st.ok()) << st.what;
    }
    FakeServer fake;
    NetPort port;
};

std::string readAll(NetPort& port, std::string_view terminator, serial::IoResult* result = nullptr)
{
    char buf[256];
    const serial::IoResult r = port.readUntil(buf, terminator, serial::kOpenTimeouts);
    if (result != nullptr)
        *result = r;
    return std::string(buf, r.count);
}

TEST(NetPortData, IacUndoubledAndCommandsLeftOutOfTheReply)
{
    Opened o([](Peer& p) {
        p.sendSlowly("#UD,a" + bytes({IAC, IAC}) + "b" + bytes({IAC, SB, 44, 107, 0x10, IAC, SE}) + "c"
                     + bytes({IAC, 241, IAC, WILL, 1}) + "\r\n");
        p.waitFor(bytes({IAC, DONT, 1}));
    });
    serial::IoResult r;
    EXPECT_EQ(readAll(o.port, "\r\n", &r), "#UD,a" + bytes({255}) + "bc\r\n");
    EXPECT_TRUE(r.status.ok());
    // The server's offer of an echo, mid-reply, was refused.
    EXPECT_NE(o.fake.finish().find(bytes({IAC, DONT, 1})), std::string::npos);
}

// The write ends once the server has answered a query sent behind the data
// and the line has had the time to send it: a close right after it (Set
// Data from the command line) cuts nothing off.
TEST(NetPortData, WriteDoublesIacAndEndsOnceTheServerHasIt)
{
    Opened o([](Peer& p) {
        const std::size_t settled = p.received.find(kSpeedQuery) + kSpeedQuery.size();
        if (!p.waitFor("\r\n" + kSpeedQuery, settled))
            return;
        std::this_thread::sleep_for(100ms);
        p.send(ack(1, kBaud9600));
    });
    const std::string data = "$KE,UD,SET," + bytes({255, 'x', 255}) + "\r\n";
    const auto start = Clock::now();
    const serial::IoResult w = o.port.write(data, serial::kOpenTimeouts);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_TRUE(w.status.ok()) << w.status.what;
    EXPECT_EQ(w.count, data.size());
    const std::string got = o.fake.finish();
    EXPECT_NE(got.find("$KE,UD,SET," + bytes({255, 255, 'x', 255, 255}) + "\r\n"), std::string::npos);
}

TEST(NetPortData, WriteTimesOutWhenTheServerNeverTakesIt)
{
    Opened o([](Peer& p) { p.waitFor("\r\n" + kSpeedQuery, p.received.find(kSpeedQuery) + kSpeedQuery.size()); });
    const serial::IoResult w = o.port.write(std::string("$KE,UD,GET\r\n"), serial::kOpenTimeouts);
    EXPECT_EQ(w.status.kind, serial::ErrorKind::TimedOut) << w.status.what;
}

TEST(NetPortData, PurgeDropsWhatCameBeforeTheServersAnswer)
{
    Opened o([](Peer& p) {
        p.send("stale reply\r\n");
        p.waitFor(bytes({IAC, SB, 44, 12, 3, IAC, SE}));
        p.send("more stale" + ack(12, "\x03") + "fresh\r\n");
    });
    // The stale line is in before the purge is asked for.
    while (o.port.bytesWaiting() < 13)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(o.port.purge(serial::kOpenTimeouts).ok());
    EXPECT_EQ(readAll(o.port, "\r\n"), "fresh\r\n");
}

TEST(NetPortData, ReadWaitsOutItsTimeoutWithoutTerminator)
{
    Opened o([](Peer& p) { p.send("#UD,part"); });
    const auto start = Clock::now();
    serial::IoResult r;
    EXPECT_EQ(readAll(o.port, "\r\n", &r), "#UD,part");
    EXPECT_TRUE(r.status.ok());
    EXPECT_GE(Clock::now() - start, 900ms);
}

TEST(NetPortData, ClosedConnectionIsAHangUp)
{
    Opened o([](Peer& p) {
        p.send("#UD,");
        p.close();
    });
    serial::IoResult r;
    EXPECT_EQ(readAll(o.port, "\r\n", &r), "#UD,");
    EXPECT_EQ(r.status.kind, serial::ErrorKind::HungUp) << r.status.what;
}

// A listener whose queue is full takes no more connections: the kernel
// drops the next one's opening, and connect waits for an answer that never comes.
TEST(NetPortConnect, NoAnswerEndsAtTheTimeOut)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const NetAddress address{NetAddress::Protocol::Rfc2217, "127.0.0.1", ntohs(a.sin_port)};
    // Fill the queue (the kernel keeps backlog + 1), never accepting.
    std::vector<serial::net::Socket> filling;
    for (int i = 0; i < 2; ++i) {
        serial::net::Socket s;
        if (serial::net::Socket::connect(address.host, address.port, Clock::now() + 300ms, s).ok())
            filling.push_back(std::move(s));
    }
    ASSERT_FALSE(filling.empty());
    NetPort port;
    const auto start = Clock::now();
    const serial::Status st = port.open(address, serial::kOpenLineSettings);
    const auto took = Clock::now() - start;
    ::close(listener);
    EXPECT_EQ(st.kind, serial::ErrorKind::TimedOut) << st.what;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3000ms);
}

} // namespace

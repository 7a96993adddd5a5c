// The Windows program's network port on Winsock, under Wine, against the real
// ser2net that scripts/windows.sh runs on the Linux side in front of the
// simulated module (PROJECT1_NET_URL: its rfc2217:// port). Skipped, saying
// so, when the script found no ser2net.
#include "core/Messages.h"
#include "serial/comport.h"
#include "serial/net/netsocket.h"
#include "userdata/userdata.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string netUrl()
{
    const char* url = std::getenv("PROJECT1_NET_URL");
    return url != nullptr ? url : "";
}

#define NEED_SER2NET()                                                                           \
    if (netUrl().empty())                                                                        \
    GTEST_SKIP() << "PROJECT1_NET_URL is not set: scripts/windows.sh sets it when ser2net is installed"

TEST(WinNetwork, OpenSetAndGetAValueHoldingFF)
{
    NEED_SER2NET();
    serial::ComPort port;
    const serial::Status opened = port.open(netUrl());
    ASSERT_TRUE(opened.ok()) << opened.what;
    EXPECT_EQ(port.dcb(), serial::kOpenLineSettings);
    const std::string value = "a\xff\xff" "b\xff\xfd\x01z";
    EXPECT_EQ(setDataMessage(port, value).text, Messages::kDataSent);
    Sleep(200); // the module stores it before the next line comes
    const Message got = getDataMessage(port);
    EXPECT_EQ(got.kind, MessageKind::Information) << got.text << ": " << got.reason;
    EXPECT_EQ(got.text, value);
}

TEST(WinNetwork, SecondClientIsTurnedAway)
{
    NEED_SER2NET();
    serial::ComPort first;
    ASSERT_TRUE(first.open(netUrl()).ok());
    serial::ComPort second;
    const serial::Status st = second.open(netUrl());
    EXPECT_EQ(st.kind, serial::ErrorKind::Busy) << st.what;
    const Message m = openMessageFor(st, second);
    EXPECT_EQ(m.text, Messages::kCantOpenPort);
    EXPECT_NE(m.reason.find("another client"), std::string::npos) << m.reason;
}

TEST(WinNetwork, NothingListeningIsRefused)
{
    // A loopback port that Winsock just handed out and took back.
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closesocket(s);
    serial::ComPort port;
    const serial::Status st = port.open("rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    EXPECT_EQ(st.kind, serial::ErrorKind::Refused) << st.what;
    WSACleanup();
}

// A name lookup that never returns: Open ends within its second, saying the
// name server did not answer, and looked the name up once.
std::atomic<int> g_lookups{0};
std::atomic<bool> g_release{false};

int neverAnswers(const char*, const char*, const addrinfo*, addrinfo**)
{
    ++g_lookups;
    for (int i = 0; i < 3000 && !g_release; ++i)
        Sleep(10);
    return EAI_AGAIN;
}

TEST(WinNetwork, NameServerThatNeverAnswersEndsOpenInItsSecond)
{
    serial::net::setLookupFunction(&neverAnswers);
    serial::ComPort port;
    const auto start = std::chrono::steady_clock::now();
    const serial::Status st = port.open("rfc2217://module.example:2000");
    const auto took = std::chrono::steady_clock::now() - start;
    serial::net::setLookupFunction(nullptr);
    g_release = true;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(g_lookups.load(), 1);
    EXPECT_EQ(st.kind, serial::ErrorKind::NameServer) << st.what;
    const Message m = openMessageFor(st, port);
    EXPECT_NE(m.reason.find("name server did not answer"), std::string::npos) << m.reason;
}

// A raw server on the loopback that sends without end from the connect:
// Open and Get Data end by their time-outs.
TEST(WinNetwork, FloodFromConnectEndsByTheTimeOuts)
{
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread server([listener] {
        const SOCKET c = accept(listener, nullptr, nullptr);
        if (c == INVALID_SOCKET)
            return;
        const std::string chunk(65536, 'x');
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (std::chrono::steady_clock::now() < end) {
            if (send(c, chunk.data(), static_cast<int>(chunk.size()), 0) == SOCKET_ERROR)
                break;
        }
        closesocket(c);
    });
    {
        serial::ComPort port;
        auto start = std::chrono::steady_clock::now();
        const serial::Status st = port.open("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << st.what;
        EXPECT_TRUE(st.ok()) << st.what;
        if (st.ok()) {
            start = std::chrono::steady_clock::now();
            const userdata::GetOutcome got = userdata::getData(port);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000)) << got.status.what;
        }
    }
    closesocket(listener);
    server.join();
    WSACleanup();
}

} // namespace


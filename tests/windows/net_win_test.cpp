// The Windows program's network port on Winsock, under Wine, against the real
// ser2net that scripts/windows.sh runs on the Linux side in front of the
// simulated module (PROJECT1_NET_URL: its rfc2217:// port). Skipped, saying
// so, when the script found no ser2net.
#include "core/Messages.h"
#include "serial/comport.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <cstdlib>
#include <string>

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

} // namespace

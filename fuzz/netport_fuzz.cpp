// The network port over a socket pair whose other end has sent the fuzz
// input and then ended its side: Open (RFC 2217 or raw TCP, by the first
// byte), then as far as it gets a purge, a write, a read, a count of what
// waits. Whatever the server sent, every call ends, nothing kept grows past
// its limit, and no read reports more than its buffer.
#include "fuzz/check.h"
#include "serial/net/netport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    if (size < 1)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    const bool raw = (bytes[0] & 1) != 0;
    // The input fits the socket's buffer (libFuzzer's -max_len is 4096).
    const ssize_t n = ::write(fds[1], bytes + 1, size - 1);
    FUZZ_CHECK(n == static_cast<ssize_t>(size - 1));
    // The server says no more; what we send it stays unread in its buffer.
    ::shutdown(fds[1], SHUT_WR);

    serial::NetPort port;
    const serial::NetAddress address{raw ? serial::NetAddress::Protocol::RawTcp : serial::NetAddress::Protocol::Rfc2217,
                                     "127.0.0.1", 2000};
    // Short time-outs: the input is all there is, every wait ends at EOF.
    const serial::Timeouts timeouts{0, 0, 50, 0, 50};
    const serial::Status opened = port.openOn(serial::net::Socket(fds[0]), address, serial::kOpenLineSettings);
    if (opened.ok()) {
        FUZZ_CHECK(port.bytesWaiting() <= static_cast<int>(serial::NetPort::kPendingLimit));
        (void)port.purge(timeouts);
        const std::string line = "$KE,UD,GET\r\n\xff";
        const serial::IoResult wrote = port.write(line, timeouts);
        FUZZ_CHECK(wrote.count <= line.size());
        char buffer[300];
        const serial::IoResult got = port.readUntil(buffer, "\r\n", timeouts);
        FUZZ_CHECK(got.count <= sizeof buffer);
        const int waiting = port.bytesWaiting();
        FUZZ_CHECK(waiting <= static_cast<int>(serial::NetPort::kPendingLimit));
        FUZZ_CHECK(port.overrun() <= size);
    }
    port.close();
    ::close(fds[1]);
    return 0;
}

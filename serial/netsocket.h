#pragma once

// One TCP connection to a serial device server, over the platform's sockets
// (netsocket_posix.cpp, netsocket_win.cpp on Winsock). Every call ends by its
// deadline whatever the server does.

#include "serial/status.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace serial::net {

using Clock = std::chrono::steady_clock;
// No deadline: waits without end (a time-out of zero, as on a serial port).
using Deadline = std::optional<Clock::time_point>;

class Socket {
public:
    Socket() = default;
    // Takes over a connected socket (a descriptor, or a SOCKET on Windows).
    explicit Socket(std::intptr_t handle);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Looks `host` up and connects to the first of its addresses that takes
    // the connection, all by `deadline`. Failures: NoDevice (the host is not
    // found), Refused (nobody listens on the port), TimedOut (no answer).
    static Status connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                          Socket& out);

    bool valid() const { return m_handle != -1; }

    // Hands all of `bytes` to the connection by `deadline`; count tells how
    // far it got. HungUp when the server has gone.
    IoResult send(std::span<const char> bytes, const Deadline& deadline);
    // Waits until bytes arrive or `deadline` passes, then takes what is there.
    // Count 0 with an ok status: the time-out. HungUp when the server closed
    // the connection (after everything it sent has been taken).
    IoResult receive(std::span<char> buffer, const Deadline& deadline);

    // Ends the connection in order (our side first, so that a server that
    // still writes our last bytes out to its line is not cut short).
    void close();

private:
    std::intptr_t m_handle = -1;
};

} // namespace serial::net

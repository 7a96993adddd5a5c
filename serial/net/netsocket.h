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

struct addrinfo;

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
    // the connection, all by `deadline`: the lookup has until kConnectShare
    // before it (a lookup still running then is given up), the connect the
    // rest. Failures: NoDevice (the host is not found), NameServer (the
    // lookup got no answer), Refused (nobody listens on the port), TimedOut
    // (no answer).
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
    // still writes our last bytes out to its line is not cut short), taking
    // at most kCloseDrain bytes of what the server still sent, never waiting.
    void close();

private:
    std::intptr_t m_handle = -1;
};

// The part of connect's time kept for the connect itself, whatever the
// lookup took: a lookup ends (or is given up) this long before the deadline.
inline constexpr auto kConnectShare = std::chrono::milliseconds(250);
// What close takes in of a server that still sends, before it closes.
inline constexpr std::size_t kCloseDrain = 64 * 1024;

// The name lookup, getaddrinfo unless a test stands another in (one that
// never returns, one that says the name server did not answer). nullptr
// gives getaddrinfo back. Not for use while a connect runs.
using LookupFunction = int (*)(const char* host, const char* service, const ::addrinfo* hints, ::addrinfo** result);
void setLookupFunction(LookupFunction lookup);

namespace detail {
struct Lookup {
    bool gaveUp = false;   // still running at the deadline: left to end by itself
    bool noThread = false; // the helper thread could not be started
    int code = 0;          // getaddrinfo's result
    ::addrinfo* list = nullptr; // the caller frees it (freeaddrinfo)
};
// When a lookup begun at `start` is given up: kConnectShare before the
// deadline, or a quarter of a shorter time.
Clock::time_point lookupEnd(Clock::time_point start, Clock::time_point deadline);
// Runs the lookup on a detached helper thread and waits for it until
// `deadline`; a late answer is freed by the helper.
Lookup lookUp(const std::string& host, const std::string& service, const ::addrinfo& hints, Clock::time_point deadline);
} // namespace detail

} // namespace serial::net

/*
 * Carries one TCP connection over Winsock, with waits bounded by the caller's deadline. Connecting
 * starts Winsock, has the shared helper look the name up, then tries the addresses found one after
 * another. Sending and receiving both try the socket call first and wait in select only when it
 * reports WSAEWOULDBLOCK, so they depend on the socket being non-blocking. Winsock error codes
 * become a Status in one place, which also decides what counts as a hang-up.
 */
#include "serial/net/netsocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace serial::net {

namespace {

SOCKET socketOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// select() takes a timeval; nullptr waits without end.
timeval* timeLeft(const Deadline& deadline, timeval& tv)
{
    if (!deadline)
        return nullptr;
    // Rounded up, so that 0.3 ms left waits 1 ms; rounding down would give select a zero wait and
    // end the call early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A deadline already past becomes a zero timeval: select looks once and returns.
    if (left < 0)
        left = 0;
    // For example, 2300 ms left gives 2 s and 300000 microseconds.
    tv.tv_sec = static_cast<long>(left / 1000);
    tv.tv_usec = static_cast<long>((left % 1000) * 1000);
    return &tv;
}

bool isGone(int err)
{
    return err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAENOTCONN || err == WSAESHUTDOWN
        || err == WSAENETRESET || err == WSAETIMEDOUT;
}

// The caller passes the error number in, because the calls made here may replace the thread's last
// error. A code that isGone accepts becomes HungUp whatever kind was asked for; a passed deadline
// is reported without this function and so stays TimedOut.
Status wsaFailure(const std::string& call, int err, ErrorKind kind = ErrorKind::Io)
{
    char text[256] = {};
    // No insert arguments are passed, so placeholders such as %1 in a system text must be left
    // alone. A result of 0 means no text was found, and the number is shown instead.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
    std::string why = n > 0 ? std::string(text, n) : "error " + std::to_string(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
        why.pop_back();
    if (isGone(err))
        kind = ErrorKind::HungUp;
    // A reset keeps the number the reasons tell it by on every system.
    return Status::failure(kind, call + ": " + why, err == WSAECONNRESET ? ECONNRESET : err);
}

// Winsock is started once for the process, the first time a network port is
// opened, and left running until the process ends.
Status startWinsock()
{
    static std::once_flag once;
    static int result = 0;
    // Threads that open ports at the same time wait here until the one start has finished. Its
    // result is kept, so a failed start is reported again to later callers, not retried.
    std::call_once(once, [] {
        WSADATA data{};
        result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    return result == 0 ? Status::success() : wsaFailure("WSAStartup", result);
}

// Waits until the socket is writable (or, for a connect, has failed) or the
// deadline passes. Returns 1 ready, 0 timed out, -1 error (WSAGetLastError).
int waitFor(SOCKET s, bool write, const Deadline& deadline)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Winsock reports a failed non-blocking connect in this third set, not as writable; without it
    // a refused connect would wait out the whole deadline.
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval tv{};
    const int r = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &failed, timeLeft(deadline, tv));
    return r == SOCKET_ERROR ? -1 : r > 0 ? 1 : 0;
}

Status connectOne(const addrinfo& ai, Clock::time_point deadline, SOCKET& out)
{
    const SOCKET s = ::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (s == INVALID_SOCKET)
        return wsaFailure("socket", ::WSAGetLastError());
    // The Status argument is built before the body runs, so WSAGetLastError is read before
    // closesocket can change it.
    auto fail = [s](Status st) {
        ::closesocket(s);
        return st;
    };
    // Must come before connect, which would otherwise block for the system's own time-out.
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
        return fail(wsaFailure("ioctlsocket FIONBIO", ::WSAGetLastError()));
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
        const int err = ::WSAGetLastError();
        if (err == WSAECONNREFUSED)
            return fail(wsaFailure("connect", err, ErrorKind::Refused));
        if (err != WSAEWOULDBLOCK)
            return fail(wsaFailure("connect", err));
        const int r = waitFor(s, true, deadline);
        if (r < 0)
            return fail(wsaFailure("select", ::WSAGetLastError()));
        if (r == 0)
            return fail(Status::failure(ErrorKind::TimedOut, "connect: no answer in time", WSAETIMEDOUT));
        // Ready means only that the attempt has ended; SO_ERROR tells success (0) from failure.
        int soError = 0;
        int len = sizeof soError;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
            return fail(wsaFailure("getsockopt SO_ERROR", ::WSAGetLastError()));
        if (soError == WSAECONNREFUSED)
            return fail(wsaFailure("connect", soError, ErrorKind::Refused));
        if (soError != 0)
            return fail(wsaFailure("connect", soError));
    }
    // Our lines are short and each waits for its answer: send them at once.
    BOOL noDelay = TRUE;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay) != 0)
        return fail(wsaFailure("setsockopt TCP_NODELAY", ::WSAGetLastError()));
    out = s;
    return Status::success();
}

} // namespace

// A socket handed in from elsewhere may still be blocking, and recv on it would then wait past the
// deadline.
Socket::Socket(std::intptr_t handle)
    : m_handle(handle)
{
    u_long nonBlocking = 1;
    ::ioctlsocket(socketOf(handle), FIONBIO, &nonBlocking);
}

Status Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline, Socket& out)
{
    // Has to come first: getaddrinfo and the socket calls fail until Winsock is started.
    if (Status st = startWinsock(); !st.ok())
        return st;
    // One lookup, on a helper thread that is left to end by itself when
    // the deadline comes first (getaddrinfo cannot be cancelled).
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const auto start = Clock::now();
    // With 1000 ms in all, the lookup gets 750 and the connect keeps 250; with 400 ms the split is
    // 300 and 100.
    const auto lookupEnd = detail::lookupEnd(start, deadline);
    const detail::Lookup found = detail::lookUp(host, std::to_string(port), hints, lookupEnd);
    if (found.noThread)
        return Status::failure(ErrorKind::Io, "getaddrinfo " + host + ": no thread to run it on");
    if (found.gaveUp) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lookupEnd - start).count();
        return Status::failure(ErrorKind::NameServer, "getaddrinfo " + host + ": no answer within "
                                   + std::to_string(ms) + " ms, the lookup was given up", ETIMEDOUT);
    }
    if (const int gai = found.code; gai != 0) {
        // The empty call name leaves a leading ": ", two characters that substr drops.
        const std::string why = "getaddrinfo " + host + ": " + wsaFailure("", gai).what.substr(2);
        return Status::failure(gai == EAI_AGAIN ? ErrorKind::NameServer : ErrorKind::NoDevice, why, gai);
    }
    const addrinfo* list = found.list;
    // Returned as it stands if the list is empty; otherwise the last attempt's result replaces it.
    Status last = Status::failure(ErrorKind::NoDevice, "getaddrinfo " + host + ": no address");
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        SOCKET s = INVALID_SOCKET;
        last = connectOne(*ai, deadline, s);
        if (last.ok()) {
            out = Socket(static_cast<std::intptr_t>(s));
            break;
        }
        if (last.kind == ErrorKind::TimedOut)
            break; // no time left for the other addresses
    }
    ::freeaddrinfo(found.list);
    return last;
}

IoResult Socket::send(std::span<const char> bytes, const Deadline& deadline)
{
    const SOCKET s = socketOf(m_handle);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Winsock takes the length as an int, so a large span goes out in pieces of at most 1 MiB.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        const int n = ::send(s, bytes.data() + done, chunk, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK)
            return {wsaFailure("send", err), done};
        const int r = waitFor(s, true, deadline);
        if (r < 0)
            return {wsaFailure("select", ::WSAGetLastError()), done};
        if (r == 0)
            return {Status::failure(ErrorKind::TimedOut, "send: timed out"), done};
    }
    return {Status::success(), done};
}

IoResult Socket::receive(std::span<char> buffer, const Deadline& deadline)
{
    const SOCKET s = socketOf(m_handle);
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
    for (;;) {
        // Tried before any waiting, so data already here is returned even when the deadline has
        // passed. After a wait the loop comes back, and recv tells data from a close or an error.
        const int n = ::recv(s, buffer.data(), size, 0);
        if (n > 0)
            return {Status::success(), static_cast<std::size_t>(n)};
        if (n == 0)
            return {Status::failure(ErrorKind::HungUp, "recv: the server closed the connection"), 0};
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK)
            return {wsaFailure("recv", err), 0};
        const int r = waitFor(s, false, deadline);
        if (r < 0)
            return {wsaFailure("select", ::WSAGetLastError()), 0};
        if (r == 0)
            return {Status::success(), 0};
    }
}

void Socket::close()
{
    if (m_handle == -1)
        return;
    const SOCKET s = socketOf(m_handle);
    // As on POSIX: end our side in order and take what is there, so that the
    // server is not reset while it still writes our last bytes to its line.
    // A server that never stops sending gets a reset after kCloseDrain.
    ::shutdown(s, SD_SEND);
    char sink[4096];
    // The socket is non-blocking, so recv fails at once when nothing is left and the loop ends.
    // Full reads of 4096 bytes reach the limit after 16 rounds.
    for (std::size_t taken = 0; taken < kCloseDrain;) {
        const int n = ::recv(s, sink, sizeof sink, 0);
        if (n <= 0)
            break;
        taken += static_cast<std::size_t>(n);
    }
    ::closesocket(s);
    // Marks the object empty, so that the destructor or a second close does nothing.
    m_handle = -1;
}

} // namespace serial::net

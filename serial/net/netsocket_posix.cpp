#include "serial/net/netsocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace serial::net {

namespace {

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

int msLeft(const Deadline& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool isGone(int err) { return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ETIMEDOUT; }

// A reset keeps ECONNRESET as its number: the reasons tell it from a close.
Status ioFailure(const std::string& call, int err)
{
    Status st = Status::fromErrno(call, err);
    if (isGone(err))
        st.kind = ErrorKind::HungUp;
    return st;
}

// One connect attempt, non-blocking so that it ends at the deadline.
Status connectOne(const addrinfo& ai, Clock::time_point deadline, int& fdOut)
{
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0)
        return Status::fromErrno("socket", errno);
    auto fail = [fd](Status st) {
        ::close(fd);
        return st;
    };
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return fail(errno == ECONNREFUSED ? Status::failure(ErrorKind::Refused, "connect: connection refused", errno)
                                              : Status::fromErrno("connect", errno));
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, msLeft(deadline));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return fail(Status::fromErrno("poll", errno));
            if (r == 0)
                return fail(Status::failure(ErrorKind::TimedOut, "connect: no answer in time", ETIMEDOUT));
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return fail(Status::fromErrno("getsockopt SO_ERROR", errno));
        if (err == ECONNREFUSED)
            return fail(Status::failure(ErrorKind::Refused, "connect: connection refused", err));
        if (err != 0)
            return fail(Status::fromErrno("connect", err));
    }
    // Our lines are short and each waits for its answer: send them at once.
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return fail(Status::fromErrno("setsockopt TCP_NODELAY", errno));
    fdOut = fd;
    return Status::success();
}

} // namespace

Socket::Socket(std::intptr_t handle)
    : m_handle(handle)
{
}

Status Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline, Socket& out)
{
    // One lookup, for every address family: a machine with IPv4 only outside
    // the loopback still reaches ::1, and an address it cannot reach fails
    // its connect at once and the next is tried.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const auto start = Clock::now();
    const auto lookupEnd = detail::lookupEnd(start, deadline);
    const detail::Lookup found = detail::lookUp(host, std::to_string(port), hints, lookupEnd);
    if (found.noThread)
        return Status::failure(ErrorKind::Io, "getaddrinfo " + host + ": no thread to run it on", EAGAIN);
    if (found.gaveUp) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lookupEnd - start).count();
        return Status::failure(ErrorKind::NameServer, "getaddrinfo " + host + ": no answer within "
                                   + std::to_string(ms) + " ms, the lookup was given up", ETIMEDOUT);
    }
    if (found.code != 0) {
        const std::string why = std::string("getaddrinfo ") + host + ": " + ::gai_strerror(found.code);
        if (found.code == EAI_AGAIN)
            return Status::failure(ErrorKind::NameServer, why, 0);
        if (found.code == EAI_SYSTEM)
            return Status::failure(ErrorKind::Io, why, 0);
        return Status::failure(ErrorKind::NoDevice, why, 0);
    }
    Status last = Status::failure(ErrorKind::NoDevice, "getaddrinfo " + host + ": no address");
    for (const addrinfo* ai = found.list; ai != nullptr; ai = ai->ai_next) {
        int fd = -1;
        last = connectOne(*ai, deadline, fd);
        if (last.ok()) {
            out = Socket(fd);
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
    const int fd = fdOf(m_handle);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return {ioFailure("send", errno), done};
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return {Status::fromErrno("poll", errno), done};
        if (r == 0)
            return {Status::failure(ErrorKind::TimedOut, "send: timed out"), done};
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0)
            return {Status::failure(ErrorKind::HungUp, "send: connection closed", EPIPE), done};
    }
    return {Status::success(), done};
}

IoResult Socket::receive(std::span<char> buffer, const Deadline& deadline)
{
    const int fd = fdOf(m_handle);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            // Acknowledge at once what came: a server that writes its answers
            // one by one (ser2net) holds the next back until the last is
            // acknowledged, and a delayed acknowledgement costs 40 ms each
            // time. Linux clears the flag by itself, hence after every read;
            // without it only time is lost.
            const int one = 1;
            if (::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0) {
                // best effort: the data is there either way
            }
            return {Status::success(), static_cast<std::size_t>(n)};
        }
        if (n == 0)
            return {Status::failure(ErrorKind::HungUp, "recv: the server closed the connection", EPIPE), 0};
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {ioFailure("recv", errno), 0};
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return {Status::fromErrno("poll", errno), 0};
        if (r == 0)
            return {Status::success(), 0};
        // Readable, closed or failed: the next recv says which.
    }
}

void Socket::close()
{
    if (m_handle == -1)
        return;
    const int fd = fdOf(m_handle);
    // Closing with unread bytes would reset the connection, and a server may
    // then drop what it has not yet written to its line: say we are done,
    // take what is already there, then close.
    // A server that never stops sending gets a reset after kCloseDrain.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (std::size_t taken = 0; taken < kCloseDrain;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0)
            break;
        taken += static_cast<std::size_t>(n);
    }
    ::close(fd);
    m_handle = -1;
}

} // namespace serial::net

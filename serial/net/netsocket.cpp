#include "serial/net/netsocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// The socket's life and the name lookup, the same on both systems; the
// calls are in netsocket_posix.cpp and netsocket_win.cpp.

namespace serial::net {

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
{
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

namespace {

int systemLookup(const char* host, const char* service, const ::addrinfo* hints, ::addrinfo** result)
{
    return ::getaddrinfo(host, service, hints, result);
}

std::atomic<LookupFunction> g_lookup{&systemLookup};

// What the helper thread and the waiting caller share; whichever of them
// is last frees it.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    int code = 0;
    ::addrinfo* list = nullptr;
};

} // namespace

void setLookupFunction(LookupFunction lookup) { g_lookup = lookup != nullptr ? lookup : &systemLookup; }

namespace detail {

Clock::time_point lookupEnd(Clock::time_point start, Clock::time_point deadline)
{
    const auto total = deadline - start;
    const auto share = std::min<Clock::duration>(kConnectShare, total / 4);
    return deadline - share;
}

// getaddrinfo has no time-out of its own (a name server that never answers
// holds it for the resolver's retries, 10 s and more), and cannot be
// cancelled: it runs on a thread that is left to end by itself.
Lookup lookUp(const std::string& host, const std::string& service, const ::addrinfo& hints, Clock::time_point deadline)
{
    auto pending = std::make_shared<Pending>();
    const LookupFunction lookup = g_lookup.load();
    try {
        std::thread([pending, lookup, host, service, hints] {
            ::addrinfo* list = nullptr;
            const int code = lookup(host.c_str(), service.c_str(), &hints, &list);
            const std::lock_guard lock(pending->mutex);
            if (pending->abandoned) {
                if (code == 0 && list != nullptr)
                    ::freeaddrinfo(list);
                return;
            }
            pending->code = code;
            pending->list = code == 0 ? list : nullptr;
            pending->finished = true;
            pending->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {false, true, 0, nullptr};
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_until(lock, deadline, [&] { return pending->finished; })) {
        pending->abandoned = true;
        return {true, false, 0, nullptr};
    }
    return {false, false, pending->code, pending->list};
}

} // namespace detail

} // namespace serial::net

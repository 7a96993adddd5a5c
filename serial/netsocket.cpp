#include "serial/netsocket.h"

#include <utility>

// The socket's life, the same on both systems; the calls are in
// netsocket_posix.cpp and netsocket_win.cpp.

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

} // namespace serial::net

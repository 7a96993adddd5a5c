#include "app/shared/StopSignalNotifier.h"

#include "core/StopSignal.h"

#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

StopSignalNotifier::StopSignalNotifier(QObject* parent)
    : QObject(parent)
{
    // Non-blocking both ways: the handler must never wait, nor must the loop.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_fds) != 0) {
        std::fprintf(stderr, "socketpair: %s\n", std::strerror(errno));
        m_fds[0] = m_fds[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(static_cast<qintptr>(m_fds[1]), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignalNotifier::readSignals);
    // With SA_RESTART: Qt's own system calls must not see EINTR.
    if (!stopsignal::install(m_fds[0], true))
        std::fprintf(stderr, "sigaction: %s\n", std::strerror(errno));
}

StopSignalNotifier::~StopSignalNotifier()
{
    // The handler keeps recording, but must not write to a closed (or
    // reused) descriptor.
    stopsignal::install(-1, true);
    delete m_notifier;
    for (const int fd : m_fds) {
        if (fd >= 0 && ::close(fd) != 0)
            std::fprintf(stderr, "close: %s\n", std::strerror(errno));
    }
}

void StopSignalNotifier::readSignals()
{
    char bytes[16];
    ssize_t n = 0;
    while ((n = ::read(m_fds[1], bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; ++i)
            emit received(static_cast<unsigned char>(bytes[i]));
    }
}

int StopSignalNotifier::late()
{
    int signal = 0;
    char bytes[16];
    ssize_t n = 0;
    while (m_fds[1] >= 0 && ((n = ::read(m_fds[1], bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0)
            signal = static_cast<unsigned char>(bytes[n - 1]);
    }
    return signal;
}

#include "simmodule.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace sim {

namespace {

const std::string kSetPrefix = "$KE,UD,SET,";
const std::string kGetLine = "$KE,UD,GET";
const std::string kLineEnd = "\r\n";

// While nobody holds the other side of the line there is nothing to read, and
// a pty master keeps saying so at once; this keeps that from spinning.
constexpr std::chrono::milliseconds kIdleRetry{50};

// Upper bound for each wait, so that stop() ends the thread even if its wake
// byte could not be written.
constexpr int kPollSliceMs = 250;

std::string errnoText(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

Module::Module(int fd, ModuleOptions options)
    : m_fd(fd)
    , m_options(std::move(options))
    , m_stored(m_options.initialData)
{
    if (fd < 0)
        throw std::invalid_argument("sim::Module needs an open descriptor");
}

Module::~Module()
{
    stop();
}

void Module::start()
{
    if (m_stopped || m_thread.joinable())
        return;
    if (m_wake[0] < 0 && ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "sim::Module: pipe2");
    // Non-blocking, so that a program that stops reading can never wedge a
    // write and with it stop(). The flags are given back when we close.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0)
        throw std::system_error(errno, std::generic_category(), "sim::Module: fcntl(F_GETFL)");
    if (!(flags & O_NONBLOCK) && ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "sim::Module: fcntl(F_SETFL)");
    m_fdFlags = flags;
    m_thread = std::thread(&Module::run, this);
}

void Module::stop()
{
    m_stopping = true;
    if (m_thread.joinable()) {
        const char byte = 1;
        ssize_t n;
        do {
            n = ::write(m_wake[1], &byte, 1);
        } while (n < 0 && errno == EINTR);
        // A full pipe already wakes the thread; any other failure is covered
        // by the thread looking at m_stopping between its bounded waits.
        if (n < 0 && errno != EAGAIN)
            note(errnoText("wake pipe write", errno));
        m_thread.join();
    }
    m_stopped = true;
    closeFd();
    for (int& end : m_wake) {
        if (end >= 0 && ::close(end) != 0)
            note(errnoText("close wake pipe", errno));
        end = -1;
    }
}

void Module::closeFd()
{
    if (m_fd < 0)
        return;
    if (m_fdFlags >= 0 && ::fcntl(m_fd, F_SETFL, m_fdFlags) != 0)
        note(errnoText("fcntl(F_SETFL)", errno));
    // No retry on failure: on Linux the descriptor is gone either way.
    if (::close(m_fd) != 0)
        note(errnoText("close", errno));
    m_fd = -1; // so that it is never closed twice
}

void Module::stallFor(std::chrono::milliseconds duration)
{
    std::lock_guard lock(m_mutex);
    m_stallEnd = std::chrono::steady_clock::now() + duration;
}

std::chrono::steady_clock::time_point Module::stallEnd() const
{
    std::lock_guard lock(m_mutex);
    return m_stallEnd;
}

bool Module::sitOutStall()
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stallEnd() - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return !m_stopping;
        if (!pause(left))
            return false;
    }
}

std::string Module::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::string Module::waitReceived(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    m_receivedMore.wait_for(lock, timeout, [&] { return done(m_received); });
    return m_received;
}

std::optional<std::string> Module::storedData() const
{
    std::lock_guard lock(m_mutex);
    return m_stored;
}

void Module::setStoredData(std::optional<std::string> data)
{
    std::lock_guard lock(m_mutex);
    m_stored = std::move(data);
}

std::size_t Module::linesSeen() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void Module::note(const std::string& text) const
{
    if (m_options.log)
        m_options.log("--", text);
}

bool Module::pause(std::chrono::milliseconds duration)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + duration;
    for (;;) {
        if (m_stopping)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        pollfd p{m_wake[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
        if (r < 0 && errno != EINTR) {
            note(errnoText("poll", errno));
            return false;
        }
        if (r > 0)
            return false;
    }
}

bool Module::sendAll(const std::string& bytes)
{
    const bool trickle = m_options.byteInterval.count() > 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (m_stopping)
            return false;
        if (trickle && done > 0 && !pause(m_options.byteInterval))
            return false;
        pollfd p[2] = {{m_fd, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
        const int r = ::poll(p, 2, kPollSliceMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            note(errnoText("poll", errno));
            return false;
        }
        if (p[1].revents)
            return false;
        if (p[0].revents & POLLNVAL) {
            note("descriptor no longer valid");
            return false;
        }
        if (!(p[0].revents & (POLLOUT | POLLERR | POLLHUP)))
            continue;
        const std::size_t chunk = trickle ? 1 : bytes.size() - done;
        const ssize_t n = ::write(m_fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // EIO: nobody holds the other side now; the answer is lost, as
            // it would be on a real line with the cable pulled.
            note(errnoText("write", errno) + "; answer dropped");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool Module::handleLine(const std::string& line)
{
    if (m_options.accept && !m_options.accept(line)) {
        {
            std::lock_guard lock(m_mutex);
            ++m_lines;
        }
        if (m_options.log)
            m_options.log("<-", line + kLineEnd);
        return !m_stopping;
    }
    const bool handled = handleAcceptedLine(line);
    if (handled && m_options.handled)
        m_options.handled(line);
    return handled;
}

bool Module::handleAcceptedLine(const std::string& line)
{
    using Mode = ModuleOptions::Mode;
    {
        std::lock_guard lock(m_mutex);
        ++m_lines;
    }
    if (m_options.log)
        m_options.log("<-", line + kLineEnd);

    auto answer = [this](const std::string& bytes) {
        if (m_options.log)
            m_options.log("->", bytes);
        sendAll(bytes);
        return !m_stopping;
    };

    if (line.compare(0, kSetPrefix.size(), kSetPrefix) == 0) {
        {
            std::lock_guard lock(m_mutex);
            m_stored = line.substr(kSetPrefix.size());
        }
        if (m_options.mode != Mode::Silent && m_options.setAnswer)
            return answer(*m_options.setAnswer);
        return true;
    }
    if (line != kGetLine)
        return true; // counted above, otherwise ignored

    switch (m_options.mode) {
    case Mode::Silent:
        return true;
    case Mode::HangUp:
        if (m_options.log)
            m_options.log("--", "hanging up");
        closeFd();
        return false;
    case Mode::FixedReply:
        if (!pause(m_options.replyDelay))
            return false;
        return answer(m_options.fixedReply);
    case Mode::Normal:
        break;
    }
    if (!pause(m_options.replyDelay))
        return false;
    std::optional<std::string> stored = storedData();
    return answer("#UD," + (stored ? *stored : std::string("NOTSET")) + kLineEnd);
}

void Module::run()
{
    std::string pending;
    char buffer[512];
    while (!m_stopping) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int r = ::poll(p, 2, kPollSliceMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            note(errnoText("poll", errno));
            return;
        }
        if (r == 0)
            continue;
        if (p[1].revents)
            return;
        if (p[0].revents & POLLNVAL) {
            note("descriptor no longer valid");
            return;
        }
        // Stalled: leave what came in the line's buffers until the stall ends.
        if (!sitOutStall())
            return;
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n == 0 || (n < 0 && errno == EIO)) {
            // The other side is closed for now (EIO on a pty master). The
            // program may open the port again, so keep serving, slowly.
            if (!pause(kIdleRetry))
                return;
            continue;
        }
        if (n < 0) {
            note(errnoText("read", errno));
            return;
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(m_mutex);
            m_received.append(chunk);
        }
        m_receivedMore.notify_all();
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find(kLineEnd, start)) != std::string::npos; start = end + kLineEnd.size()) {
            if (!handleLine(pending.substr(start, end - start)))
                return;
        }
        pending.erase(0, start);
    }
}

} // namespace sim

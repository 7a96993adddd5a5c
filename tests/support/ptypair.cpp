/*
 * Gives tests a raw pseudo-terminal pair and temporary folders that remove themselves. A test
 * sends and receives on the master while the code under test opens the slave by its path. A closed
 * descriptor becomes -1, so hangUp() and closeSlave() may be called in either order, repeatedly,
 * and again by the destructor.
 */
#include "ptypair.h"

#include <pty.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

PtyPair::PtyPair()
{
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    m_slavePath = name;
}

PtyPair::~PtyPair()
{
    hangUp();
    closeSlave();
}

bool writeAll(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool PtyPair::send(const std::string& bytes)
{
    return writeAll(m_master, bytes);
}

std::string PtyPair::receive(std::size_t count, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    while (out.size() < count) {
        // Worked out anew each round, so interruptions and small pieces do not extend the wait. A
        // timeout of 0 returns before anything is read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{m_master, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        // Takes no more than is still wanted: with count 10 and 7 bytes in hand it reads at most
        // 3, and the rest stays for the next call.
        ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - out.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Linux fails this read with EIO once no slave side is open; what came before is still
        // returned.
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void PtyPair::hangUp()
{
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

void PtyPair::closeSlave()
{
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "project1-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place.
    if (!::mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void TempDir::link(const std::string& name, const std::string& target) const
{
    std::filesystem::create_symlink(target, std::filesystem::path(m_path) / name);
}

bool otherCanLock(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY from taking the device as
    // controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // flock belongs to the open file, not the process, so a lock held through another descriptor
    // of this same process counts too. The close drops the lock again.
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

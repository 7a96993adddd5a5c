#include "serial/comport.h"
#include "serial/comport_posix.h"
#include "serial/flockholder.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace serial {

namespace posix {

namespace {

std::optional<speed_t> speedFor(std::uint32_t baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return std::nullopt;
    }
}

std::uint32_t baudFor(speed_t speed)
{
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

std::optional<tcflag_t> byteSizeFlag(std::uint8_t bits)
{
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    case 8: return CS8;
    default: return std::nullopt;
    }
}

constexpr tcflag_t kRawIflagOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL;
constexpr tcflag_t kRawLflagOff = ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;

} // namespace

std::optional<termios> withLineSettings(const termios& current, const LineSettings& settings)
{
    const auto speed = speedFor(settings.BaudRate);
    const auto size = byteSizeFlag(settings.ByteSize);
    // Parity 0..4 and stop bits 0 (one) / 2 (two) have termios forms;
    // mark/space parity and 1.5 stop bits are left out as unsupported.
    if (!speed || !size || settings.Parity > 2 || (settings.StopBits != 0 && settings.StopBits != 2))
        return std::nullopt;

    termios t = current;
    t.c_iflag &= ~kRawIflagOff;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~kRawLflagOff;
    // No hardware flow control either: on a line wired TX/RX/GND a CRTSCTS
    // left on by a terminal program stalls every write.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= *size | CREAD | CLOCAL;
    if (settings.Parity != 0)
        t.c_cflag |= PARENB | (settings.Parity == 1 ? PARODD : 0);
    if (settings.StopBits == 2)
        t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, *speed) != 0 || cfsetospeed(&t, *speed) != 0)
        return std::nullopt;
    return t;
}

bool settingsTook(const termios& wanted, const termios& got)
{
    constexpr tcflag_t cflagMask = CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS;
    return (wanted.c_iflag & kRawIflagOff) == (got.c_iflag & kRawIflagOff)
        && (wanted.c_oflag & OPOST) == (got.c_oflag & OPOST)
        && (wanted.c_lflag & kRawLflagOff) == (got.c_lflag & kRawLflagOff)
        && (wanted.c_cflag & cflagMask) == (got.c_cflag & cflagMask)
        && wanted.c_cc[VMIN] == got.c_cc[VMIN] && wanted.c_cc[VTIME] == got.c_cc[VTIME]
        && cfgetispeed(&wanted) == cfgetispeed(&got) && cfgetospeed(&wanted) == cfgetospeed(&got);
}

LineSettings lineSettingsOf(const termios& t)
{
    LineSettings s;
    s.BaudRate = baudFor(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: s.ByteSize = 5; break;
    case CS6: s.ByteSize = 6; break;
    case CS7: s.ByteSize = 7; break;
    default: s.ByteSize = 8; break;
    }
    s.Parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0;
    s.StopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    return s;
}

std::string lockFileName(std::string_view devicePath)
{
    constexpr std::string_view devFolder = "/dev/";
    std::string name;
    if (devicePath.starts_with(devFolder)) {
        name = devicePath.substr(devFolder.size());
        std::replace(name.begin(), name.end(), '/', '_');
    } else {
        name = devicePath.substr(devicePath.find_last_of('/') + 1);
    }
    return "LCK.." + name;
}

LockNames lockNamesFor(const std::string& devicePath)
{
    std::vector<std::string> paths{devicePath};
    // A /dev/serial/by-id link and the ttyUSB it leads to are the same port.
    if (char* real = ::realpath(devicePath.c_str(), nullptr)) {
        if (devicePath != real)
            paths.emplace_back(real);
        std::free(real);
    }
    LockNames names;
    auto add = [](std::vector<std::string>& list, std::string name) {
        if (std::find(list.begin(), list.end(), name) == list.end())
            list.push_back(std::move(name));
    };
    for (const auto& path : paths) {
        if (path.starts_with("/dev/"))
            add(names.held, lockFileName(path));
    }
    names.checked = names.held;
    for (const auto& path : paths) {
        add(names.checked, lockFileName(path));
        add(names.checked, "LCK.." + path.substr(path.find_last_of('/') + 1));
    }
    return names;
}

namespace {

// Spaces, decimal digits, spaces: the number (0 when out of range); -1 when
// the text is not that.
long decimalPid(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return -1;
    const auto last = text.find_last_not_of(' ');
    const std::string_view digits = text.substr(first, last - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    long pid = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    return ec == std::errc{} && ptr == digits.data() + digits.size() ? pid : 0;
}

} // namespace

std::optional<long> lockFilePid(std::string_view content)
{
    const auto newline = content.find('\n');
    const bool oneLine = newline == std::string_view::npos || newline + 1 == content.size();
    long pid = -1;
    if (oneLine)
        pid = decimalPid(content.substr(0, newline));
    if (pid < 0 && content.size() == sizeof(std::int32_t)) {
        std::int32_t binary = 0;
        std::memcpy(&binary, content.data(), sizeof binary);
        pid = binary;
    } else if (!oneLine) {
        // More lines after the PID: QLockFile's program and host name.
        pid = decimalPid(content.substr(0, newline));
    }
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return pid;
}

namespace {

struct LockHolder {
    enum Kind {
        Nobody,  // no such file
        Live,    // another process that still runs
        Stale,   // its process is gone
        Ours,    // our own PID
        Unknown, // unreadable, or in a form we do not know: left alone
    } kind;
    long pid = 0;
};

LockHolder holderOf(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {errno == ENOENT ? LockHolder::Nobody : LockHolder::Unknown};
    // The PID line, and enough of QLockFile's lines after it.
    char buffer[512];
    std::size_t size = 0;
    bool readOk = true;
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readOk = false;
        if (n <= 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd); // read-only: nothing to lose
    const auto pid = readOk ? lockFilePid({buffer, size}) : std::nullopt;
    if (!pid)
        return {LockHolder::Unknown};
    if (*pid == ::getpid())
        return {LockHolder::Ours, *pid};
    // EPERM: it runs, as another user.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM)
        return {LockHolder::Live, *pid};
    return {LockHolder::Stale, *pid};
}

Status heldBy(const std::string& file, long pid)
{
    Status st = Status::failure(ErrorKind::Busy, "lock file: " + file + " is held by process " + std::to_string(pid), EBUSY);
    st.holderPid = pid;
    return st;
}

// Creates `file` with O_EXCL and our PID in the common ASCII form; false with
// errno set when it cannot (EEXIST: someone has one).
bool createLockFile(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    // The common "%10d\n", then the two lines without which Qt's QLockFile
    // takes the file for stale: the program's name (as /proc/<pid>/exe
    // gives it) and the host's. Readers of the common form stop at the PID.
    char exe[PATH_MAX] = {};
    const ssize_t exeLength = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // A program replaced on disk while it runs reads "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (exeLength > 0 && std::string_view(exe).ends_with(deleted))
        exe[static_cast<std::size_t>(exeLength) - deleted.size()] = '\0';
    const char* program = exeLength > 0 ? std::strrchr(exe, '/') : nullptr;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    char text[PATH_MAX + 300];
    const int length = std::snprintf(text, sizeof text, "%10d\n%s\n%s\n", static_cast<int>(::getpid()),
                                     program ? program + 1 : "", host);
    const bool written = length > 0 && static_cast<std::size_t>(length) < sizeof text
        && ::write(fd, text, static_cast<std::size_t>(length)) == length;
    const int writeErr = errno;
    if (::close(fd) == 0 && written)
        return true;
    // Half a lock file would read as garbage to everyone: take it back.
    ::unlink(file.c_str());
    errno = written ? EIO : writeErr;
    return false;
}

} // namespace

Status takeLockFiles(const std::string& lockFolder, const std::string& devicePath,
                     std::vector<std::string>& created, std::vector<std::string>& ownLeftovers)
{
    if (lockFolder.empty())
        return Status::success();
    const LockNames names = lockNamesFor(devicePath);
    // Anyone live under any name keeps us out before anything is written.
    for (const auto& name : names.checked) {
        const std::string file = lockFolder + "/" + name;
        if (const auto holder = holderOf(file); holder.kind == LockHolder::Live)
            return heldBy(file, holder.pid);
    }
    for (const auto& name : names.held) {
        const std::string file = lockFolder + "/" + name;
        // A few rounds: someone else may be replacing the same stale file.
        for (int round = 0; round < 3; ++round) {
            if (createLockFile(file)) {
                created.push_back(file);
                break;
            }
            // Any other error: the folder cannot be written (read-only, not
            // ours, missing); flock and TIOCEXCL still hold the port.
            if (errno != EEXIST)
                break;
            const auto holder = holderOf(file);
            if (holder.kind == LockHolder::Live) {
                removeLockFiles(created);
                return heldBy(file, holder.pid);
            }
            if (holder.kind == LockHolder::Ours) {
                ownLeftovers.push_back(file);
                break;
            }
            if (holder.kind == LockHolder::Unknown)
                break;
            // Stale: its process is gone. Not ours to replace (sticky folder)
            // leaves it as it is.
            if (holder.kind == LockHolder::Stale && ::unlink(file.c_str()) != 0 && errno != ENOENT)
                break;
        }
    }
    return Status::success();
}

void removeLockFiles(std::vector<std::string>& files)
{
    for (const auto& file : files) {
        // Only while it still names us: never someone else's. Should the
        // unlink fail, the file names a process that is about to let go, and
        // is stale to everyone once it has gone.
        if (holderOf(file).kind == LockHolder::Ours)
            ::unlink(file.c_str());
    }
    files.clear();
}

} // namespace posix

std::optional<std::string> devicePathFor(std::string_view portName, std::string_view deviceFolder)
{
    if (!portName.starts_with(kPortPrefix))
        return std::nullopt;
    const std::string_view rest = portName.substr(kPortPrefix.size());
    // A zero byte would silently cut the path short at the system call.
    if (rest.empty() || rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (rest.front() == '/')
        return std::string(rest);
    if (rest.front() < '1' || rest.front() > '9')
        return std::nullopt;
    unsigned long long number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (ec != std::errc{} || end != rest.data() + rest.size())
        return std::nullopt;
    std::string path(deviceFolder);
    path += "/ttyS";
    path += std::to_string(number - 1);
    return path;
}

namespace {

using Clock = std::chrono::steady_clock;

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// Milliseconds left until `deadline`, for poll(); -1 waits without end.
int msLeft(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::optional<Clock::time_point> deadlineAfter(std::uint32_t multiplier, std::uint32_t constant, std::size_t count)
{
    if (multiplier == 0 && constant == 0)
        return std::nullopt;
    const auto ms = static_cast<std::uint64_t>(multiplier) * count + constant;
    return Clock::now() + std::chrono::milliseconds(ms);
}

Status notOpen() { return Status::failure(ErrorKind::NotOpen, "port: not open"); }

// What a line that went away gives an I/O call on its open descriptor: EIO
// once the tty is hung up, ENODEV or ENXIO from some USB serial drivers.
bool isHangUp(int err) { return err == EIO || err == ENODEV || err == ENXIO; }

Status ioFailure(std::string call, int err)
{
    Status st = Status::fromErrno(std::move(call), err);
    if (isHangUp(err))
        st.kind = ErrorKind::HungUp;
    return st;
}

// Waits until the transmitter has sent everything (tcdrain: the driver's
// queue, the UART's FIFO, a USB adapter's own buffer), at most until
// `deadline`. tcdrain has no time-out, so it runs on a helper thread; at the
// deadline the output is flushed, which releases it, and it is joined.
// Nothing polls.
// On a time-out `unsent` tells what the driver still held when it was flushed.
Status drainUntil(int fd, const std::optional<Clock::time_point>& deadline, const std::string& device,
                  std::size_t& unsent)
{
    unsent = 0;
    auto drain = [fd] {
        int r = 0;
        do
            r = ::tcdrain(fd);
        while (r != 0 && errno == EINTR);
        return r == 0 ? 0 : errno;
    };
    if (!deadline) {
        const int err = drain();
        return err == 0 ? Status::success() : ioFailure("tcdrain " + device, err);
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int err = 0;
    std::thread helper;
    try {
        helper = std::thread([&] {
            const int e = drain();
            const std::lock_guard lock(mutex);
            err = e;
            done = true;
            finished.notify_one();
        });
    } catch (const std::system_error& e) {
        return Status::failure(ErrorKind::Io, "tcdrain " + device + ": no thread to wait on: " + e.what(), e.code().value());
    }
    bool timedOut = false;
    {
        std::unique_lock lock(mutex);
        timedOut = !finished.wait_until(lock, *deadline, [&] { return done; });
    }
    if (timedOut) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
            unsent = static_cast<std::size_t>(queued);
        ::tcflush(fd, TCOFLUSH); // what is still queued will not go out late; ends the tcdrain
    }
    helper.join();
    if (timedOut)
        return Status::failure(ErrorKind::TimedOut, "write " + device + ": not sent in time");
    return err == 0 ? Status::success() : ioFailure("tcdrain " + device, err);
}

} // namespace

Status ComPort::openDevice(const std::string& path)
{
    // An active system console is never opened: opening its UART can already
    // reset it. Judged by device number, so that any link or other name for
    // it is caught and a device that merely carries its name is not.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0)
        return Status::fromErrno("stat " + path, errno);
    const auto consoles = posix::activeConsoles(m_folders.sys);
    if (S_ISCHR(target.st_mode) && posix::isConsole(target.st_rdev, consoles))
        return Status::failure(ErrorKind::Console, "open " + path + ": an active system console");

    // The lock files first, as minicom does: a port locked that way is not
    // even opened.
    std::vector<std::string> ownLeftovers;
    if (Status st = posix::takeLockFiles(m_folders.locks, path, m_lockFiles, ownLeftovers); !st.ok())
        return st;

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        posix::removeLockFiles(m_lockFiles);
        return Status::fromErrno("open " + path, err);
    }

    auto fail = [this, fd](Status st) {
        ::close(fd);
        posix::removeLockFiles(m_lockFiles);
        return st;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(Status::fromErrno("fstat " + path, errno));
    if (!S_ISCHR(info.st_mode) || !::isatty(fd))
        return fail(Status::failure(ErrorKind::NotATerminal, "open " + path + ": not a serial line"));
    // The path may have been made to lead elsewhere since it was looked at.
    if (posix::isConsole(info.st_rdev, consoles))
        return fail(Status::failure(ErrorKind::Console, "open " + path + ": an active system console"));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Status st = Status::fromErrno("flock " + path, errno);
        if (st.kind == ErrorKind::Busy)
            st.holderPid = posix::flockHolder("/proc/locks", path);
        return fail(st);
    }
    // Root is not kept out by another program's TIOCEXCL, so look for it
    // before taking the line; then set it for programs that do not flock.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return fail(Status::failure(ErrorKind::Busy, "open " + path + ": held exclusively by another program", EBUSY));
    if (::ioctl(fd, TIOCEXCL) != 0)
        return fail(Status::fromErrno("ioctl TIOCEXCL " + path, errno));
    // The flock is ours, so no other port of this process has the device: a
    // lock file with our PID is a leftover (an earlier process with our PID).
    m_lockFiles.insert(m_lockFiles.end(), ownLeftovers.begin(), ownLeftovers.end());
    m_handle = fd;
    return Status::success();
}

Status ComPort::applySettings(const LineSettings& line, const Timeouts& timeouts)
{
    const int fd = fdOf(m_handle);
    termios current{};
    if (::tcgetattr(fd, &current) != 0)
        return Status::fromErrno("tcgetattr " + m_devicePath, errno);
    const auto wanted = posix::withLineSettings(current, line);
    if (!wanted)
        return Status::failure(ErrorKind::Settings, "line settings: not supported");
    if (::tcsetattr(fd, TCSANOW, &*wanted) != 0)
        return Status::fromErrno("tcsetattr " + m_devicePath, errno);
    termios got{};
    if (::tcgetattr(fd, &got) != 0)
        return Status::fromErrno("tcgetattr " + m_devicePath, errno);
    if (!posix::settingsTook(*wanted, got))
        return Status::failure(ErrorKind::Settings, "tcsetattr " + m_devicePath + ": the settings did not take");
    m_dcb = posix::lineSettingsOf(got);
    // The time-outs are kept here and honoured by read() and write().
    m_timeouts = timeouts;
    return Status::success();
}

void ComPort::closeDevice()
{
    if (m_handle < 0)
        return;
    const int fd = fdOf(m_handle);
    // A successful write has drained already; anything still queued belongs
    // to a write that failed and must not reach the module later. An empty
    // queue also keeps close() from waiting out the driver's closing wait
    // (30 s by default) on a stalled line. Nothing to do if it fails: the
    // descriptor goes either way.
    ::tcflush(fd, TCOFLUSH);
    // Give the line back the way others expect to find it: exclusive mode
    // and lock released before the descriptor goes.
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    m_handle = -1;
    // After the close, as minicom does: whoever finds no lock file can open.
    posix::removeLockFiles(m_lockFiles);
}

Status ComPort::setTimeouts(const Timeouts& timeouts)
{
    if (m_state != State::Open)
        return notOpen();
    m_timeouts = timeouts;
    return Status::success();
}

int ComPort::bytesWaiting() const
{
    if (m_net)
        return netBytesWaiting();
    if (m_state != State::Open)
        return -1;
    int count = 0;
    return ::ioctl(fdOf(m_handle), FIONREAD, &count) == 0 ? count : -1;
}

Status ComPort::purge()
{
    if (m_net)
        return netPurge();
    if (m_state != State::Open)
        return notOpen();
    if (::tcflush(fdOf(m_handle), TCIOFLUSH) != 0)
        return closedIfHungUp(ioFailure("tcflush " + m_devicePath, errno));
    return Status::success();
}

IoResult ComPort::write(std::span<const char> bytes)
{
    if (m_net)
        return netWrite(bytes);
    if (m_state != State::Open)
        return {notOpen(), 0};
    const int fd = fdOf(m_handle);
    const auto deadline = deadlineAfter(m_timeouts.WriteTotalTimeoutMultiplier,
                                        m_timeouts.WriteTotalTimeoutConstant, bytes.size());
    // A write that fails is abandoned: what it left queued is thrown away,
    // so none of it reaches the module later glued to the next line.
    auto abandon = [&](Status st, std::size_t count) -> IoResult {
        ::tcflush(fd, TCOFLUSH); // fails only on a line that is gone, which st already says
        return {closedIfHungUp(std::move(st)), count};
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return abandon(ioFailure("write " + m_devicePath, errno), done);
        // The output queue is full: wait until it takes more or time is up.
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return abandon(Status::fromErrno("poll " + m_devicePath, errno), done);
        if (r == 0)
            return abandon(Status::failure(ErrorKind::TimedOut, "write " + m_devicePath + ": timed out"), done);
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return abandon(Status::failure(ErrorKind::HungUp, "write " + m_devicePath + ": line hung up", EIO), done);
    }
    // WriteFile on a synchronous handle returns once the bytes are sent; a
    // purge right after would otherwise throw away what is still on its way.
    std::size_t unsent = 0;
    if (Status st = drainUntil(fd, deadline, m_devicePath, unsent); !st.ok())
        return abandon(std::move(st), done - std::min(done, unsent)); // the flushed bytes were not sent
    return {Status::success(), done};
}

IoResult ComPort::read(std::span<char> buffer)
{
    if (m_net)
        return netRead(buffer, {});
    if (m_state != State::Open)
        return {notOpen(), 0};
    const int fd = fdOf(m_handle);
    const auto deadline = deadlineAfter(m_timeouts.ReadTotalTimeoutMultiplier,
                                        m_timeouts.ReadTotalTimeoutConstant, buffer.size());
    const std::uint32_t interval = m_timeouts.ReadIntervalTimeout;
    std::optional<Clock::time_point> intervalEnd;
    std::size_t done = 0;
    while (done < buffer.size()) {
        int wait = msLeft(deadline);
        if (intervalEnd) {
            const int gap = msLeft(intervalEnd);
            wait = wait < 0 ? gap : std::min(wait, gap);
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return {Status::fromErrno("poll " + m_devicePath, errno), done};
        if (r == 0)
            break; // time-out: return what arrived
        if (p.revents & POLLNVAL)
            return {closedIfHungUp(Status::failure(ErrorKind::HungUp, "read " + m_devicePath + ": line hung up", EIO)), done};
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            if (interval != 0)
                intervalEnd = Clock::now() + std::chrono::milliseconds(interval);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return {closedIfHungUp(ioFailure("read " + m_devicePath, errno)), done};
        // Nothing to read although poll woke us with a hang-up: the line is
        // gone. Ending here keeps the descriptor from spinning until the deadline.
        if (p.revents & (POLLHUP | POLLERR))
            return {closedIfHungUp(Status::failure(ErrorKind::HungUp, "read " + m_devicePath + ": line hung up", EIO)), done};
    }
    return {Status::success(), done};
}

} // namespace serial

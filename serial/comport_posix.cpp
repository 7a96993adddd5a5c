#include "serial/comport.h"
#include "serial/comport_posix.h"
#include "serial/bounded_posix.h"
#include "serial/holders.h"
#include "serial/discovery/linkfolder.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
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
using posix::runBounded;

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
// `deadline`. Nothing here depends on a flush releasing the wait: usb-serial
// and some cdc-acm drivers have none. On a time-out `unsent` tells what the
// driver still held (TIOCOUTQ).
Status drainUntil(int fd, const std::optional<Clock::time_point>& deadline, const std::string& device,
                  std::size_t& unsent)
{
    unsent = 0;
    const auto result = runBounded(
        [fd](const std::atomic<bool>& cut) {
            int r = 0;
            do
                r = ::tcdrain(fd);
            while (r != 0 && errno == EINTR && !cut);
            return r == 0 ? 0 : errno;
        },
        deadline);
    if (!result)
        return Status::failure(ErrorKind::Io, "tcdrain " + device + ": cannot wait with a deadline (no thread or signal)", EAGAIN);
    // A drain that ended well is a success, even if it did so as the
    // deadline passed: the bytes have been sent.
    if (result->cut && result->err != 0) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
            unsent = static_cast<std::size_t>(queued);
        return Status::failure(ErrorKind::TimedOut, "write " + device + ": not sent in time");
    }
    return result->err == 0 ? Status::success() : ioFailure("tcdrain " + device, result->err);
}

// Closes `fd`, waiting for the tty's closing wait at most until `deadline`:
// past it the wait is cut and the driver's shutdown drops what is still
// queued (usb-serial, cdc-acm and the 8250 all do).
void closeBounded(int fd, Clock::time_point deadline)
{
    const auto result = runBounded(
        [fd](const std::atomic<bool>&) {
            // Never retried: after close the descriptor is gone whatever it says.
            return ::close(fd) == 0 ? 0 : errno;
        },
        deadline);
    if (!result)
        ::close(fd); // no thread: the kernel's own closing wait bounds it
}

// Whether the driver still holds output after a flush, i.e. has no flush
// operation (usb-serial, Debian 12's cdc-acm); a descriptor that cannot be
// asked counts as holding some.
bool outputStuck(int fd)
{
    int queued = 0;
    return ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued > 0;
}

} // namespace

// A pseudo-terminal keeps its exclusive mode as long as its far side is
// open, also after the program that set it was killed: the refusal then
// names the holder, or says that there is none.
namespace {

void markExclusiveHolder(Status& st, const struct stat& device, const std::string& procFolder)
{
    if (!S_ISCHR(device.st_mode) || !posix::isPseudoTerminal(device.st_rdev))
        return;
    // The far end (a simulated module, socat) keeps the slave open as well:
    // it is no holder of the port, unless nobody else is.
    long farEnd = 0;
    for (const long pid : posix::deviceHolders(procFolder, device.st_rdev)) {
        if (posix::holdsFarEnd(procFolder, pid, device.st_rdev)) {
            if (farEnd == 0)
                farEnd = pid;
            continue;
        }
        st.holderPid = pid;
        return;
    }
    st.holderPid = farEnd;
    st.farEndOnly = farEnd != 0;
    st.noHolder = farEnd == 0;
    if (st.noHolder)
        st.what += " (a pseudo-terminal left in exclusive mode; no process has it open)";
    else
        st.what += " (a pseudo-terminal left in exclusive mode; only its far end has it open)";
}

// The holder's program name, for the reason.
Status named(Status st, const std::string& procFolder)
{
    if (st.kind == ErrorKind::Busy && st.holderPid > 0 && st.holderName.empty())
        st.holderName = posix::processName(procFolder, st.holderPid);
    return st;
}

} // namespace

Status ComPort::openDevice(const std::string& path)
{
    return named(openDeviceFile(path), m_folders.proc);
}

Status ComPort::openDeviceFile(const std::string& path)
{
    // An active system console is never opened: opening its UART can already
    // reset it. Judged by device number, so that any link or other name for
    // it is caught and a device that merely carries its name is not.
    // A link whose module has ended may lead to someone's terminal now.
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && linkLockOf(path) == LinkLock::Free) {
        Status st = Status::failure(ErrorKind::NoDevice, "open " + path + ": the simulated module behind the link has ended");
        st.staleLink = true;
        return st;
    }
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
        Status st = Status::fromErrno("open " + path, err);
        if (err == EBUSY)
            markExclusiveHolder(st, target, m_folders.proc);
        return st;
    }

    auto fail = [this, fd](Status st) {
        ::close(fd);
        posix::removeLockFiles(m_lockFiles);
        return st;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(Status::fromErrno("fstat " + path, errno));
    if (!S_ISCHR(info.st_mode))
        return fail(Status::failure(ErrorKind::NotATerminal, "open " + path + ": not a serial line"));
    if (!::isatty(fd)) {
        // isatty asks tcgetattr, which fails with EIO on a tty that is hung
        // up (a CDC device whose carrier dropped): that is no "not a tty".
        if (errno == EIO)
            return fail(Status::failure(ErrorKind::HungUp, "open " + path + ": the line is hung up", EIO));
        return fail(Status::failure(ErrorKind::NotATerminal, "open " + path + ": not a serial line"));
    }
    // The path may have been made to lead elsewhere since it was looked at.
    if (posix::isConsole(info.st_rdev, consoles))
        return fail(Status::failure(ErrorKind::Console, "open " + path + ": an active system console"));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Status st = Status::fromErrno("flock " + path, errno);
        if (st.kind == ErrorKind::Busy)
            st.holderPid = posix::flockHolder(m_folders.proc + "/locks", path);
        return fail(st);
    }
    // Root is not kept out by another program's TIOCEXCL, so look for it
    // before taking the line; then set it for programs that do not flock.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        // Looked for once our own descriptor is gone, so that it does not count.
        Status st = fail(Status::failure(ErrorKind::Busy, "open " + path + ": held exclusively by another program", EBUSY));
        markExclusiveHolder(st, info, m_folders.proc);
        return st;
    }
    if (::ioctl(fd, TIOCEXCL) != 0)
        return fail(Status::fromErrno("ioctl TIOCEXCL " + path, errno));
    // The flock is ours, so no other port of this process has the device: a
    // lock file with our PID is a leftover (an earlier process with our PID).
    m_lockFiles.insert(m_lockFiles.end(), ownLeftovers.begin(), ownLeftovers.end());
    // Between taking the lock files and the flock another process may have
    // removed ours, taking it for stale; now that the device is ours, make
    // sure of them.
    if (Status st = posix::confirmLockFiles(m_lockFiles); !st.ok()) {
        ::ioctl(fd, TIOCNXCL); // given back before the descriptor goes
        return fail(st);
    }
    m_handle = fd;
    m_pseudoTerminal = posix::isPseudoTerminal(info.st_rdev);
    return Status::success();
}

Status ComPort::applySettings(const LineSettings& line, const Timeouts& timeouts)
{
    const int fd = fdOf(m_handle);
    termios current{};
    if (::tcgetattr(fd, &current) != 0)
        return Status::fromErrno("tcgetattr " + m_devicePath, errno);
    // Given back at close, as terminal programs do.
    if (!m_lineBefore)
        m_lineBefore = std::make_shared<termios>(current);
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
    // A successful write has left the port, but on a pseudo-terminal only as
    // far as the far side's buffers, where a flush would reach in and throw
    // away what it has not read yet. So only the rest of a failed write is
    // discarded, and never on a pseudo-terminal. Nothing to do if it fails:
    // the descriptor goes either way.
    if (m_writeFailed && !m_pseudoTerminal)
        ::tcflush(fd, TCOFLUSH);
    // The settings the port had before Open; TCSANOW, as what was sent has
    // left already. A line that is gone refuses, which changes nothing here.
    if (m_lineBefore)
        ::tcsetattr(fd, TCSANOW, static_cast<const termios*>(m_lineBefore.get()));
    m_lineBefore.reset();
    // Give the line back the way others expect to find it: exclusive mode
    // and lock released before the descriptor goes.
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    // The tty's closing wait (30 s by default) would hold close() while a
    // stalled line keeps output queued: after a failed write it is cut at
    // once, so that the driver's shutdown drops the queue; otherwise it may
    // last the write time-out.
    const auto wait = std::chrono::milliseconds(m_writeFailed ? 0 : m_timeouts.WriteTotalTimeoutConstant);
    closeBounded(fd, Clock::now() + wait);
    m_handle = -1;
    m_writeFailed = false;
    m_pseudoTerminal = false;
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
    // Input only: what was written has been waited for, or was abandoned by
    // a failed write; on a pseudo-terminal an output flush would cut lines
    // reported sent that the far side has not read yet.
    if (::tcflush(fdOf(m_handle), TCIFLUSH) != 0)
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
    // so none of it reaches the module later glued to the next line. Not on
    // a pseudo-terminal: its queue is the far side's input, which also holds
    // the lines reported sent before this one.
    auto abandon = [&](Status st, std::size_t count) -> IoResult {
        m_writeFailed = true;
        if (m_pseudoTerminal)
            return {closedIfHungUp(std::move(st)), count};
        ::tcflush(fd, TCOFLUSH); // fails only on a line that is gone, which st already says
        if (st.kind != ErrorKind::HungUp && outputStuck(fd)) {
            // A driver without a flush (usb-serial, Debian 12's cdc-acm)
            // still holds the rest of the line and would send it whenever
            // the device reads again. Only its shutdown drops it: the port is
            // closed, and fails until the next Open.
            st.what += "; the driver kept the rest of the line, so the port was closed";
            closeDevice();
            m_state = State::Failed;
            return {std::move(st), count};
        }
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
    // Sent whole: close() has nothing of a failed write left to throw away.
    m_writeFailed = false;
    return {Status::success(), done};
}

IoResult ComPort::read(std::span<char> buffer)
{
    return readUntil(buffer, {});
}

IoResult ComPort::readUntil(std::span<char> buffer, std::string_view terminator)
{
    if (m_net)
        return netRead(buffer, terminator);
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
            const std::size_t before = done;
            done += static_cast<std::size_t>(n);
            if (terminatorArrived(buffer.first(done), before, terminator))
                break; // the line is complete: nothing more to wait for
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

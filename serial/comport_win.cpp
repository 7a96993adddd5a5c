// The Win32 half of the port. It makes the calls of the original program with
// its arguments: CreateFileA on the port name as it stands, GetCommState, the
// four line fields, SetCommTimeouts, SetCommState; PurgeComm (of the input
// only, a mend: an output purge cut lines a virtual port's far side had not
// read yet), one WriteFile, one ReadFile (Get Data reads in passes until the
// reply's CR LF has come). Unlike the original, the result of every
// call is checked, a failed Open closes its handle, the handshake fields are
// set rather than inherited and read back with GetCommState.
#include "serial/comport.h"
#include "serial/comport_win.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

// Not in every mingw-w64's winerror.h.
#ifndef ERROR_DEVICE_REMOVED
#define ERROR_DEVICE_REMOVED 1617L
#endif
#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

namespace serial {

namespace win {

DCB withLineSettings(const DCB& current, const LineSettings& settings)
{
    DCB dcb = current;
    dcb.BaudRate = settings.BaudRate;
    dcb.ByteSize = settings.ByteSize;
    dcb.Parity = settings.Parity;
    dcb.StopBits = settings.StopBits;
    // The handshake is set, never inherited: a terminal program's hardware
    // flow control left on a line wired TX/RX/GND stalls every write.
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    return dcb;
}

bool settingsTook(const DCB& wanted, const DCB& got)
{
    return lineSettingsOf(wanted) == lineSettingsOf(got) && wanted.fBinary == got.fBinary
        && wanted.fOutxCtsFlow == got.fOutxCtsFlow && wanted.fOutxDsrFlow == got.fOutxDsrFlow
        && wanted.fDtrControl == got.fDtrControl && wanted.fDsrSensitivity == got.fDsrSensitivity
        && wanted.fOutX == got.fOutX && wanted.fInX == got.fInX && wanted.fNull == got.fNull
        && wanted.fRtsControl == got.fRtsControl && wanted.fAbortOnError == got.fAbortOnError;
}

LineSettings lineSettingsOf(const DCB& dcb)
{
    return {static_cast<std::uint32_t>(dcb.BaudRate), dcb.ByteSize, dcb.Parity, dcb.StopBits};
}

COMMTIMEOUTS commTimeoutsOf(const Timeouts& timeouts)
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
    t.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
    t.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    t.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
    t.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    return t;
}

namespace {


ErrorKind kindOf(DWORD error, ErrorKind otherwise)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return ErrorKind::NoDevice;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return ErrorKind::Busy;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return ErrorKind::NotATerminal;
    case ERROR_INVALID_HANDLE:
        return ErrorKind::NotOpen;
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
        return ErrorKind::HungUp;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
        return ErrorKind::TimedOut;
    default:
        return otherwise;
    }
}

} // namespace

std::string systemText(DWORD error)
{
    char* buffer = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr)
        text.assign(buffer, length);
    if (buffer != nullptr)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "error " + std::to_string(error);
    return text;
}

Status statusFromError(const std::string& call, DWORD error, ErrorKind otherwise)
{
    return Status::failure(kindOf(error, otherwise), call + ": " + systemText(error), static_cast<int>(error));
}

Status ioStatusFromError(const std::string& call, DWORD error)
{
    Status st = statusFromError(call, error);
    switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_GEN_FAILURE:
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY:
    // The device went away under the open handle: what an unplugged USB
    // adapter gives, depending on its driver.
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NO_SUCH_DEVICE:
    case ERROR_FILE_NOT_FOUND:
        st.kind = ErrorKind::HungUp;
        break;
    default:
        break;
    }
    return st;
}

} // namespace win

std::optional<std::string> devicePathFor(std::string_view portName, std::string_view /*deviceFolder*/)
{
    // Windows resolves the number itself; text that is no number names no
    // COM port (and "COM" glued to it would name something else, or nothing).
    if (!portName.starts_with(kPortPrefix))
        return std::nullopt;
    const std::string_view number = portName.substr(kPortPrefix.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(portName);
}

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Status notOpen() { return Status::failure(ErrorKind::NotOpen, "port: not open"); }

// One call moves at most a DWORD's worth of bytes; the rest counts as not moved.
DWORD clamp(std::size_t size)
{
    return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

} // namespace

Status ComPort::openDevice(const std::string& path)
{
    // Share mode 0: Windows refuses any other open of the port while we hold it.
    const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return win::statusFromError("CreateFileA " + path, ::GetLastError());
    m_handle = reinterpret_cast<std::intptr_t>(handle);
    return Status::success();
}

Status ComPort::applySettings(const LineSettings& line, const Timeouts& timeouts)
{
    const HANDLE handle = handleOf(m_handle);
    DCB current{};
    current.DCBlength = sizeof(DCB);
    if (!::GetCommState(handle, &current)) {
        // Whatever the reason given (ERROR_INVALID_FUNCTION on Windows,
        // ERROR_INVALID_HANDLE under Wine), a handle just opened that has no
        // line settings is no serial line.
        Status st = win::statusFromError("GetCommState " + m_devicePath, ::GetLastError());
        st.kind = ErrorKind::NotATerminal;
        return st;
    }
    const DCB wanted = win::withLineSettings(current, line);
    COMMTIMEOUTS commTimeouts = win::commTimeoutsOf(timeouts);
    if (!::SetCommTimeouts(handle, &commTimeouts))
        return win::statusFromError("SetCommTimeouts " + m_devicePath, ::GetLastError(), ErrorKind::Settings);
    DCB toSet = wanted;
    if (!::SetCommState(handle, &toSet))
        return win::statusFromError("SetCommState " + m_devicePath, ::GetLastError(), ErrorKind::Settings);
    // A driver may take a DCB and quietly keep some of its own fields.
    DCB got{};
    got.DCBlength = sizeof(DCB);
    if (!::GetCommState(handle, &got))
        return win::statusFromError("GetCommState " + m_devicePath, ::GetLastError(), ErrorKind::Settings);
    if (!win::settingsTook(wanted, got))
        return Status::failure(ErrorKind::Settings, "SetCommState " + m_devicePath + ": the settings did not take");
    m_dcb = win::lineSettingsOf(got);
    m_timeouts = timeouts;
    return Status::success();
}

void ComPort::closeDevice()
{
    if (m_handle == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
        return;
    // Only the rest of a failed write is thrown away: a successful one has
    // left the port, but a virtual port (a pseudo-terminal under Wine, a
    // com0com pair) may still hold it for the far side. Nothing to do if
    // this fails: the handle goes either way.
    if (m_writeFailed)
        ::PurgeComm(handleOf(m_handle), win::kPurgeOutput);
    ::CloseHandle(handleOf(m_handle));
    m_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    m_writeFailed = false;
}

Status ComPort::setTimeouts(const Timeouts& timeouts)
{
    if (m_state != State::Open)
        return notOpen();
    COMMTIMEOUTS commTimeouts = win::commTimeoutsOf(timeouts);
    if (!::SetCommTimeouts(handleOf(m_handle), &commTimeouts))
        return win::statusFromError("SetCommTimeouts " + m_devicePath, ::GetLastError(), ErrorKind::Settings);
    m_timeouts = timeouts;
    return Status::success();
}

int ComPort::bytesWaiting() const
{
    if (m_net)
        return netBytesWaiting();
    if (m_state != State::Open)
        return -1;
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handleOf(m_handle), &errors, &status))
        return -1;
    return static_cast<int>(std::min<DWORD>(status.cbInQue, std::numeric_limits<int>::max()));
}

Status ComPort::purge()
{
    if (m_net)
        return netPurge();
    if (m_state != State::Open)
        return notOpen();
    if (!::PurgeComm(handleOf(m_handle), win::kPurgeInput))
        return closedIfHungUp(win::ioStatusFromError("PurgeComm " + m_devicePath, ::GetLastError()));
    return Status::success();
}

IoResult ComPort::write(std::span<const char> bytes)
{
    if (m_net)
        return netWrite(bytes);
    if (m_state != State::Open)
        return {notOpen(), 0};
    // A synchronous WriteFile returns once the bytes are sent, or at the
    // write time-out with the count it got to.
    const HANDLE handle = handleOf(m_handle);
    DWORD written = 0;
    Status st;
    if (!::WriteFile(handle, bytes.data(), clamp(bytes.size()), &written, nullptr))
        st = win::ioStatusFromError("WriteFile " + m_devicePath, ::GetLastError());
    else if (written != bytes.size())
        st = Status::failure(ErrorKind::TimedOut, "WriteFile " + m_devicePath + ": timed out");
    else {
        m_writeFailed = false; // sent whole: close has nothing to throw away
        return {Status::success(), written};
    }
    // A write that fails is abandoned: nothing it left queued may reach the
    // module later. A failure here changes nothing of what st says.
    m_writeFailed = true;
    ::PurgeComm(handle, win::kPurgeOutput);
    return {closedIfHungUp(std::move(st)), written};
}

IoResult ComPort::read(std::span<char> buffer)
{
    if (m_net)
        return netRead(buffer, {});
    if (m_state != State::Open)
        return {notOpen(), 0};
    DWORD got = 0;
    if (!::ReadFile(handleOf(m_handle), buffer.data(), clamp(buffer.size()), &got, nullptr))
        return {closedIfHungUp(win::ioStatusFromError("ReadFile " + m_devicePath, ::GetLastError())), got};
    return {Status::success(), got};
}

IoResult ComPort::readUntil(std::span<char> buffer, std::string_view terminator)
{
    if (m_net)
        return netRead(buffer, terminator);
    if (terminator.empty())
        return read(buffer);
    if (m_state != State::Open)
        return {notOpen(), 0};
    const HANDLE handle = handleOf(m_handle);
    using Clock = std::chrono::steady_clock;
    const std::uint64_t totalMs = std::uint64_t{m_timeouts.ReadTotalTimeoutMultiplier} * buffer.size()
                                + m_timeouts.ReadTotalTimeoutConstant;
    const bool timed = totalMs != 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    auto timeouts = [](DWORD interval, DWORD constant) {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = interval;
        t.ReadTotalTimeoutConstant = constant;
        return t;
    };
    // Each pass waits for one byte within the time left (a full one-byte
    // buffer returns at once), then takes whatever else the driver holds
    // without waiting (MAXDWORD, 0, 0). Both are plain ReadFile semantics;
    // MAXDWORD, MAXDWORD, n would do it in one call on Windows, but Wine waits
    // there for a full buffer.
    std::size_t done = 0;
    Status st;
    auto readWith = [&](COMMTIMEOUTS t, std::size_t size, DWORD& got) {
        if (!::SetCommTimeouts(handle, &t)) {
            st = win::ioStatusFromError("SetCommTimeouts " + m_devicePath, ::GetLastError());
            return false;
        }
        if (!::ReadFile(handle, buffer.data() + done, clamp(size), &got, nullptr)) {
            st = win::ioStatusFromError("ReadFile " + m_devicePath, ::GetLastError());
            return false;
        }
        return true;
    };
    while (done < buffer.size()) {
        std::uint64_t waitMs = MAXDWORD - 1;
        if (timed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            waitMs = static_cast<std::uint64_t>(left);
        }
        if (done > 0 && m_timeouts.ReadIntervalTimeout != 0)
            waitMs = std::min<std::uint64_t>(waitMs, m_timeouts.ReadIntervalTimeout);
        DWORD got = 0;
        if (!readWith(timeouts(0, static_cast<DWORD>(std::min<std::uint64_t>(waitMs, MAXDWORD - 1))), 1, got))
            break;
        if (got == 0)
            break; // the time-out (or the interval time-out) passed
        const std::size_t before = done;
        done += got;
        if (done < buffer.size()) {
            if (!readWith(timeouts(MAXDWORD, 0), buffer.size() - done, got))
                break;
            done += got;
        }
        if (terminatorArrived(buffer.first(done), before, terminator))
            break;
    }
    // Every later read and write keeps the port's own time-outs.
    COMMTIMEOUTS own = win::commTimeoutsOf(m_timeouts);
    if (!::SetCommTimeouts(handle, &own) && st.ok())
        st = win::ioStatusFromError("SetCommTimeouts " + m_devicePath, ::GetLastError());
    if (!st.ok())
        return {closedIfHungUp(std::move(st)), done};
    return {Status::success(), done};
}

} // namespace serial

#pragma once

#include "serial/status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace serial {

// The time-outs of a port, in milliseconds, field for field as the Windows
// COMMTIMEOUTS record. A read returns when its buffer is full, or
// ReadTotalTimeoutMultiplier * n + ReadTotalTimeoutConstant ms after it began,
// or when more than ReadIntervalTimeout ms pass between two bytes (0: no
// interval time-out). A write returns when every byte is handed over, or at
// WriteTotalTimeoutMultiplier * n + WriteTotalTimeoutConstant ms. Total
// time-outs of zero mean no time-out at all.
struct Timeouts {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;

    bool operator==(const Timeouts&) const = default;
};

// The fixed time-outs that Open puts on every port.
inline constexpr Timeouts kOpenTimeouts{0, 0, 1000, 0, 1000};

// The four line fields of the Windows DCB record that Open sets. Open also
// turns every kind of flow control off (see withLineSettings on each
// platform); other settings stay as the port reported them.
struct LineSettings {
    std::uint32_t BaudRate = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = 0;   // 0 = NOPARITY
    std::uint8_t StopBits = 0; // 0 = ONESTOPBIT

    bool operator==(const LineSettings&) const = default;
};

inline constexpr LineSettings kOpenLineSettings{9600, 8, 0, 0};
// True when `received` holds `terminator`, for a read that has just added
// the bytes from `before` on: only where the terminator can newly be is looked at.
inline bool terminatorArrived(std::span<const char> received, std::size_t before, std::string_view terminator)
{
    if (terminator.empty() || received.size() < terminator.size())
        return false;
    const std::size_t from = before < terminator.size() ? 0 : before - (terminator.size() - 1);
    return std::string_view(received.data() + from, received.size() - from).find(terminator) != std::string_view::npos;
}

// The I/O that the user-data operations need from an open port; the real
// serial port implements it, tests and fuzzers put fakes behind it.
class Port {
public:
    virtual ~Port() = default;

    // PurgeComm of the receive side: abandon pending reads, empty the input
    // queue. Output is left alone: it was waited for, or abandoned by a
    // failed write, and on a pseudo-terminal the far side may not have read
    // lines reported sent yet.
    virtual Status purge() = 0;
    // WriteFile: hands all of `bytes` to the port within the write time-out.
    // A short count with a failed status tells how far it got.
    virtual IoResult write(std::span<const char> bytes) = 0;
    // ReadFile: fills `buffer` or returns at the read time-out with whatever
    // arrived (ok status, possibly 0 bytes). A failure (hang-up, no port)
    // returns a failed status; count says what arrived before it.
    virtual IoResult read(std::span<char> buffer) = 0;
    // The device behind the port as the user's messages name it (a path, or
    // \\.\COM3); empty when there is none to name.
    virtual std::string device() const { return {}; }
    // read(), which also returns as soon as the bytes received so far
    // contain `terminator` (empty: never early). Bytes that came with the
    // terminator in the same piece are returned too.
    virtual IoResult readUntil(std::span<char> buffer, std::string_view terminator) = 0;
};

} // namespace serial

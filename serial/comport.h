#pragma once

#include "serial/port.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serial {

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

// What every port name begins with: \\.\COM
inline constexpr std::string_view kPortPrefix = "\\\\.\\COM";

// "\\.\COM" followed by the typed text; a COM number typed with spaces
// around it or as COM3 / com3 is the bare number ("\\.\COM3"). Anything else
// (paths included) is kept unchanged.
std::string portNameFor(std::string_view typedText);

// Where a port name leads on this system, or nothing when it names no device;
// a name that does not begin with the prefix, or holds a zero byte (the system
// call would silently cut it short), names none on either system.
// - POSIX (comport_posix.cpp): "\\.\COM<n>" with n a decimal number >= 1 (no
//   sign, no leading zero, no spaces) is <deviceFolder>/ttyS<n-1>;
//   "\\.\COM/<path>" is /<path> as it stands; anything else names nothing.
// - Windows (comport_win.cpp): the port name itself, unchanged, for CreateFileA
//   to judge; deviceFolder is not used.
std::optional<std::string> devicePathFor(std::string_view portName,
                                         std::string_view deviceFolder);

// Where the serial layer looks for things; the program uses the defaults,
// tests point them at folders of their own. POSIX only: on Windows the port
// name goes to CreateFileA as it stands and no lock files are looked for.
struct Folders {
    std::string devices = "/dev";
    // UUCP lock files: looked at, and ours written while a port is open
    // (see comport_posix.h); empty: none.
    std::string locks = "/var/lock";
    // sysfs, where the system console and the ports present are looked up.
    std::string sys = "/sys";
};

// The program's one port handle, with the three states of PortHandle: none
// (never opened), open, failed (the latest Open failed). Not copyable; the
// descriptor is closed when the object dies.
class ComPort final : public Port {
public:
    enum class State { None, Open, Failed };

    explicit ComPort(Folders folders = {});
    ~ComPort() override;
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    // The Open operation: closes a port that an earlier Open left open, then
    // opens the port named by "\\.\COM" + typedText exclusively, sets 9600
    // 8N1 with the fixed time-outs and checks every call. All or nothing: on
    // any failure the port is closed and the state is Failed. Flow control is
    // always turned off, never inherited. POSIX also makes the line raw;
    // Windows makes the calls GetCommState, SetCommTimeouts, SetCommState.
    // Both read the settings back and compare.
    Status open(std::string_view typedText);
    // Discards output still queued (a successful write has been sent already),
    // releases the lock and exclusive mode, then closes; state becomes None.
    // Never waits for the line.
    void close();

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    const std::string& portName() const { return m_portName; }     // PortName
    const std::string& devicePath() const { return m_devicePath; } // what it resolved to
    const LineSettings& dcb() const { return m_dcb; } // PortDcb: read back (POSIX), as accepted by SetCommState (Windows)
    const Timeouts& timeouts() const { return m_timeouts; }        // PortTimeouts
    const Folders& folders() const { return m_folders; }

    // SetCommTimeouts: the time-outs for every later read and write.
    Status setTimeouts(const Timeouts& timeouts);
    // Bytes waiting in the receive queue (FIONREAD; ClearCommError on
    // Windows, which also clears the port's error flags), or -1 on failure.
    int bytesWaiting() const;

    // A read, write or purge that finds the line hung up closes the port
    // (state Failed). A write that fails or times out throws away what it
    // left queued; a write succeeds only once its bytes have been sent.
    Status purge() override;
    IoResult write(std::span<const char> bytes) override;
    IoResult read(std::span<char> buffer) override;

private:
    // The platform's half, in comport_posix.cpp or comport_win.cpp.
    Status openDevice(const std::string& path);
    // Line settings and time-outs, in the order the platform needs them.
    Status applySettings(const LineSettings& line, const Timeouts& timeouts);
    void closeDevice();
    // A line that hung up (an unplugged adapter) is let go at once, so its
    // device can come back under the same name; the port is left Failed.
    // Returns `st` unchanged.
    Status closedIfHungUp(Status st);

    Folders m_folders;
    State m_state = State::None;
    std::intptr_t m_handle = -1; // the descriptor, or the HANDLE (-1: INVALID_HANDLE_VALUE)
    std::string m_portName;
    std::string m_devicePath;
    LineSettings m_dcb;
    Timeouts m_timeouts;
    std::vector<std::string> m_lockFiles; // POSIX: the UUCP lock files held while open
};

const char* toString(ComPort::State state);

} // namespace serial

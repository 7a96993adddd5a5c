#pragma once

#include "serial/port.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serial {

class NetPort;

// What every port name begins with: \\.\COM
inline constexpr std::string_view kPortPrefix = "\\\\.\\COM";

// "\\.\COM" followed by the typed text; a COM number typed with spaces
// around it, with leading zeros, or as COM3 / com3 / COM3: / \\.\COM3 is the
// bare number ("\\.\COM3"). Anything else (paths included) is kept unchanged.
std::string portNameFor(std::string_view typedText);

// Where a port name leads on this system, or nothing when it names no device;
// a name that does not begin with the prefix, or holds a zero byte (the system
// call would silently cut it short), names none on either system.
// - POSIX (comport_posix.cpp): "\\.\COM<n>" with n a decimal number >= 1 (no
//   sign, no leading zero, no spaces) is <deviceFolder>/ttyS<n-1>;
//   "\\.\COM/<path>" is /<path> as it stands; anything else names nothing.
// - Windows (comport_win.cpp): "\\.\COM<n>" with n decimal digits, unchanged,
//   for CreateFileA to judge; anything else names nothing (a reason then
//   shows what was typed, never "COM" glued to it); deviceFolder is not used.
std::optional<std::string> devicePathFor(std::string_view portName,
                                         std::string_view deviceFolder);

// The per-user folder where the simulated module makes its links and port
// discovery looks for them (serial/discovery/linkfolder.h); empty on Windows.
std::string userLinkFolder();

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
    // procfs, where the processes holding a device are looked for.
    std::string proc = "/proc";
    // Links to pseudo-terminals that discovery lists as virtual ports
    // (the simulated module's); empty: none.
    std::string links = userLinkFolder();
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

    // The Open operation: refuses a text that names no device before
    // anything is touched (a port open before then stays open); else closes
    // a port that an earlier Open left open, then
    // opens the port named by "\\.\COM" + typedText exclusively, sets 9600
    // 8N1 with the fixed time-outs and checks every call. All or nothing: on
    // any failure the port is closed and the state is Failed. Flow control is
    // always turned off, never inherited. POSIX also makes the line raw;
    // Windows makes the calls GetCommState, SetCommTimeouts, SetCommState.
    // Both read the settings back and compare.
    // A network name ("rfc2217://HOST:PORT", "tcp://HOST:PORT", netport.h)
    // connects to that device server instead; portName() and devicePath() are
    // then the text as typed, and a successful status's `what` says what the
    // server's settings were not checked for (empty if nothing).
    Status open(std::string_view typedText);
    // Discards output still queued only after a write that failed (what a
    // successful write sent may still wait in a pseudo-terminal's buffers on
    // the far side), gives back the line settings Open found (POSIX),
    // releases the lock and exclusive mode, then closes; state becomes None.
    // Waits for the line at most the write time-out, and not at all after a
    // failed write (docs/serial-line.md).
    void close();

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    const std::string& portName() const { return m_portName; }     // PortName
    const std::string& devicePath() const { return m_devicePath; } // what it resolved to
    std::string device() const override { return m_devicePath; }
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
    // left queued (not on a pseudo-terminal, where that would reach into
    // lines sent before it); a write succeeds only once its bytes have been
    // sent, and clears the mark an earlier failed write left for close().
    // purge() empties the input only: output has been waited for already, or
    // was abandoned by a failed write.
    Status purge() override;
    IoResult write(std::span<const char> bytes) override;
    IoResult read(std::span<char> buffer) override;
    IoResult readUntil(std::span<char> buffer, std::string_view terminator) override;

private:
    // The platform's half, in comport_posix.cpp or comport_win.cpp.
    Status openDevice(const std::string& path);
#ifndef _WIN32
    Status openDeviceFile(const std::string& path); // openDevice, before the holder is named
#endif
    // Line settings and time-outs, in the order the platform needs them.
    Status applySettings(const LineSettings& line, const Timeouts& timeouts);
    void closeDevice();
    // A network port (netport.h) is served here, in comport.cpp; the
    // platform's calls forward to these while m_net is set.
    Status openNetwork(std::string_view typedText);
    void release(); // closes the network port or the device
    IoResult netRead(std::span<char> buffer, std::string_view terminator);
    IoResult netWrite(std::span<const char> bytes);
    Status netPurge();
    int netBytesWaiting() const;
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
    bool m_writeFailed = false; // the latest write failed: its rest may still be queued
    // POSIX: the device is a pseudo-terminal, whose output queue is the far
    // side's input: a flush there throws away lines already reported sent.
    bool m_pseudoTerminal = false;
    std::shared_ptr<void> m_lineBefore; // POSIX: the termios Open found, given back at close
    std::unique_ptr<NetPort> m_net; // the connection, while a network port is open
};

const char* toString(ComPort::State state);

} // namespace serial

#pragma once

// POSIX-only helpers of the serial port, visible for tests: they show what
// the port asks of termios without needing a device that honours it (a
// pseudo-terminal forces CS8 and clears parity whatever it is asked).

#include "serial/comport.h"

#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>
#include <vector>

namespace serial::posix {

// `current` with the four line settings applied and the line made raw, the
// equivalent of a Windows COM port: no echo, no canonical mode, no CR/LF
// translation, no signals, no software and no hardware flow control
// (IXON, IXOFF, IXANY, CRTSCTS off), receiver on, modem lines ignored,
// VMIN = VTIME = 0. Empty when a setting has no termios equivalent.
std::optional<termios> withLineSettings(const termios& current, const LineSettings& settings);

// True when everything withLineSettings() sets reads back the same.
bool settingsTook(const termios& wanted, const termios& got);

// The four fields as termios holds them.
LineSettings lineSettingsOf(const termios& t);

// UUCP lock files, named and written as minicom and Qt's serial ports do, so
// that each keeps the other out (root included, whom TIOCEXCL does not stop).

// "LCK.." and the device path without "/dev/", "/" turned into "_":
// /dev/pts/0 -> LCK..pts_0, /dev/ttyUSB0 -> LCK..ttyUSB0. A path outside
// /dev gives its last component, as minicom names it.
std::string lockFileName(std::string_view devicePath);

// The lock file names that matter for a device path: `held` are written while
// the port is open (the path and the device it resolves to, when under /dev);
// `checked` are also looked at for a live holder: the same, the name minicom
// gives a path outside /dev, and the last path component alone, which RXTX
// (Java serial programs) still uses.
struct LockNames {
    std::vector<std::string> held;
    std::vector<std::string> checked;
};
LockNames lockNamesFor(const std::string& devicePath);

// The PID a lock file holds: ASCII decimal when the file is decimal digits
// with optional spaces and a newline ("%10d\n", the common form); a binary
// int, as old programs write, when it is exactly four bytes that are not
// that; ASCII decimal from the first line when more lines follow (Qt's
// QLockFile: PID, program, host). Nothing for anything else or a PID below 1.
std::optional<long> lockFilePid(std::string_view content);

// Looks for a live holder under every checked name, then creates the held
// lock files with O_EXCL: our PID as "%10d\n", then the program's and the
// host's name on a line each, which Qt's QLockFile needs to see it live. A
// stale file (its process is gone) is replaced; a live one refuses the port
// (Busy, holderPid set) and nothing is left behind. A file in an unknown
// form, or one we may not create or replace (read-only folder, another
// user's file in a sticky folder, no folder), is left alone and not written:
// the port still has flock and TIOCEXCL. Files already holding our own PID go
// to `ownLeftovers`: they are ours to keep only once the device's flock is
// ours too.
Status takeLockFiles(const std::string& lockFolder, const std::string& devicePath,
                     std::vector<std::string>& created, std::vector<std::string>& ownLeftovers);

// Removes the lock files that still hold our PID, and empties the list.
void removeLockFiles(std::vector<std::string>& files);

// Device numbers of the active system consoles, from sysfs (`sysFolder`,
// normally /sys): the `dev` file of each entry named in
// class/tty/console/active, and of the entries those name in their own
// `active` file (tty0 names the virtual terminal in front). Empty when
// sysfs tells nothing.
std::vector<dev_t> activeConsoles(const std::string& sysFolder);

// Whether a device number is a console that Open must never touch: one of
// `active`, /dev/console (5:1), /dev/tty (5:0), /dev/tty0 or a virtual
// terminal (4:0 to 4:63).
bool isConsole(dev_t device, const std::vector<dev_t>& active);

} // namespace serial::posix

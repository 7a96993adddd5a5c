#pragma once

// POSIX-only helpers of the serial port, visible for tests: they show what
// the port asks of termios without needing a device that honours it (a
// pseudo-terminal forces CS8 and clears parity whatever it is asked).

#include "serial/comport.h"
#include "serial/lockfile_posix.h"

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

// The active system consoles' tty names, from sysfs (`sysFolder`, normally
// /sys): each entry named in class/tty/console/active, and the entries those
// name in their own `active` file (tty0 names the virtual terminal in
// front). Empty when sysfs tells nothing. Port discovery marks these.
std::vector<std::string> activeConsoleNames(const std::string& sysFolder);

// Their device numbers: the `dev` file of each of activeConsoleNames().
// Open refuses these.
std::vector<dev_t> activeConsoles(const std::string& sysFolder);

// Whether a device number is a console that Open must never touch: one of
// `active`, /dev/console (5:1), /dev/tty (5:0), /dev/tty0 or a virtual
// terminal (4:0 to 4:63).
bool isConsole(dev_t device, const std::vector<dev_t>& active);

} // namespace serial::posix

#pragma once

#include <sys/types.h>

#include <string>

namespace serial::posix {

// The process holding a flock() on the device at `devicePath`, from a file in
// the form of /proc/locks (the device is matched by its file system and
// inode, as stat() gives them; nothing is opened); 0 when none is found.
long flockHolder(const std::string& procLocks, const std::string& devicePath);

// Whether a device number is a pseudo-terminal's slave side (/dev/pts/N).
bool isPseudoTerminal(dev_t device);

// A process that has the character device `device` open, from the fd links
// under `procFolder` (normally /proc); 0 when none is found (processes of
// other users may not be visible).
long deviceHolder(const std::string& procFolder, dev_t device);

} // namespace serial::posix

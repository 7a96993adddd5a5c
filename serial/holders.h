#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

// Every process that has the character device `device` open, from the fd
// links under `procFolder`, in the order found (processes of other users may
// not be visible).
std::vector<long> deviceHolders(const std::string& procFolder, dev_t device);

// Whether process `pid` has the master side of the pseudo-terminal whose
// slave is `device` open (its far end), from the fdinfo files under
// `procFolder` (a /dev/ptmx descriptor with that tty-index).
bool holdsFarEnd(const std::string& procFolder, long pid, dev_t device);

// The name of process `pid` (`<procFolder>/<pid>/comm`); empty if unknown.
std::string processName(const std::string& procFolder, long pid);

} // namespace serial::posix

#pragma once

#include <string>

namespace serial::posix {

// The process holding a flock() on the device at `devicePath`, from a file in
// the form of /proc/locks (the device is matched by its file system and
// inode, as stat() gives them; nothing is opened); 0 when none is found.
long flockHolder(const std::string& procLocks, const std::string& devicePath);

} // namespace serial::posix

#pragma once

// UUCP lock files (POSIX only): the names, the PID forms, taking them for an
// open port and giving them back.

#include "serial/status.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serial::posix {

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
// QLockFile: PID, program, host), or when text follows the PID after a space
// ("%10d minicom root"). Nothing for anything else or a PID below 1.
std::optional<long> lockFilePid(std::string_view content);

// Looks for a live holder under every checked name, then creates the held
// lock files with O_EXCL: our PID as "%10d\n", then the program's and the
// host's name on a line each, which Qt's QLockFile needs to see it live. A
// stale file (its process is gone, or a file of ours whose PID now runs
// another program) is retired (see retireStaleLockFile) and replaced; an
// empty one is taken as held for a moment (its holder between its create
// and its write), read again after 200 ms, and judged then (still empty:
// stale); a live one refuses the port
// (Busy, holderPid set) and nothing is left behind. A file in an unknown
// form, or one we may not create or replace (read-only folder, another
// user's file in a sticky folder, no folder), is left alone and not written:
// the port still has flock and TIOCEXCL. Files already holding our own PID go
// to `ownLeftovers`: they are ours to keep only once the device's flock is
// ours too.
Status takeLockFiles(const std::string& lockFolder, const std::string& devicePath,
                     std::vector<std::string>& created, std::vector<std::string>& ownLeftovers);

// Once the device's flock is ours: each of `held` is checked to still hold
// our PID, and made again where another process removed it or left a stale
// one in its place. A live holder under one of them refuses the port (Busy,
// holderPid set); a file we can no longer write is dropped from the list.
Status confirmLockFiles(std::vector<std::string>& held);

// Removes the lock files that still hold our PID, and empties the list.
void removeLockFiles(std::vector<std::string>& files);

// Moves a lock file judged stale out of the way without ever removing a live
// one: it is renamed to a name of our own in the same folder, then looked at
// again; only a file still stale is unlinked. One that another process made
// in the meantime is linked back (unless yet another has taken its name, in
// which case its holder makes it again once it holds the device's flock).
// False with errno set when it cannot be moved (not ours to rename).
bool retireStaleLockFile(const std::string& file);

// For tests: called between the steps of taking lock files, so that a test
// can hold one process there while another goes ahead. `step` is "stale"
// (a file was judged stale and is about to be retired) or "created" (a lock
// file has just been made, the device is not locked yet).
using LockStepHook = void (*)(std::string_view step, const std::string& file);
void setLockStepHook(LockStepHook hook);

} // namespace serial::posix

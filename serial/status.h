#pragma once

#include <cstddef>
#include <string>

namespace serial {

// Errors below app/ are values: a coarse kind for decisions, the system's
// error number and a "what failed: why" text for test output and diagnostics.
enum class ErrorKind {
    None,
    NoDevice,     // the typed text names no device, or the device does not exist
    NotATerminal, // it exists but is no serial line (file, FIFO, /dev/null, ...)
    Busy,         // held by another open handle (flock, TIOCEXCL or a UUCP lock)
    Permission,   // EACCES / EPERM
    Settings,     // line settings or time-outs could not be read, applied or verified
    NotOpen,      // the handle is none or failed
    TimedOut,     // a write could not be completed within its time-out
    HungUp,       // the other side went away (POLLHUP, EIO; an unplugged adapter)
    Console,      // the device is an active system console: never opened
    Io,           // any other system-call failure
    Refused,      // a network port's server refused the connection: nobody listens there
    NameServer,   // a network port's host could not be looked up: the name server did not answer
    NotTelnet,    // an rfc2217:// port's server does not speak telnet (a raw TCP port)
};

struct Status {
    ErrorKind kind = ErrorKind::None;
    int sysError = 0;  // errno (GetLastError() on Windows) of the failing call, 0 when not from a call
    std::string what;  // "what failed: why"
    long holderPid = 0; // for Busy: the process that holds the port, when known (lock file, /proc)
    // For Busy: only a pseudo-terminal's exclusive mode refused the port, and
    // no process has it open (its holder ended without letting go).
    bool noHolder = false;
    // For Busy: the holder's program name (/proc/<pid>/comm), when known.
    std::string holderName;
    // For Busy: the only process that has the pseudo-terminal open is the
    // one at its far end (it keeps the slave open too); whoever set its
    // exclusive mode has ended without letting go.
    bool farEndOnly = false;
    // For NoDevice: a link left by a simulated module that has ended.
    bool staleLink = false;

    bool ok() const { return kind == ErrorKind::None; }

    static Status success() { return {}; }
    static Status failure(ErrorKind kind, std::string what, int sysError = 0)
    {
        return {kind, sysError, std::move(what), 0, false, {}, false, false};
    }
    // Builds a failure from errno (or the given error number) of a failed call.
    static Status fromErrno(std::string call, int err);
};

// Result of one read or write: how many bytes were moved, and why it ended
// early if it did. A read that times out is not an error: it returns ok with
// whatever arrived, like ReadFile does.
struct IoResult {
    Status status;
    std::size_t count = 0;
};

const char* toString(ErrorKind kind);

} // namespace serial

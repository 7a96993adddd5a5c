/*
 * Sorts system error numbers into the coarse kinds used for decisions, and gives each kind a short
 * name for output.
 */
#include "serial/status.h"

#include <cerrno>
#include <cstring>

namespace serial {

// fromErrno("open", ENOENT) gives NoDevice, with the system's words after "open: ". The number is
// a parameter, so a caller can save errno before other calls change it.
Status Status::fromErrno(std::string call, int err)
{
    ErrorKind kind = ErrorKind::Io;
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
        kind = ErrorKind::NoDevice;
        break;
    case EACCES:
    case EPERM:
        kind = ErrorKind::Permission;
        break;
    case EBUSY:
    case EWOULDBLOCK:
        kind = ErrorKind::Busy;
        break;
    case ENOTTY:
    case EISDIR:
        kind = ErrorKind::NotATerminal;
        break;
    case EIO:
        kind = ErrorKind::HungUp;
        break;
    // Numbers not listed keep Io.
    default:
        break;
    }
    // The values go by position, so their order must match the fields of Status.
    return {kind, err, std::move(call) + ": " + std::strerror(err), 0, false, {}, false, false};
}

const char* toString(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::None: return "none";
    case ErrorKind::NoDevice: return "no device";
    case ErrorKind::NotATerminal: return "not a terminal";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::Permission: return "permission denied";
    case ErrorKind::Settings: return "settings";
    case ErrorKind::NotOpen: return "not open";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::HungUp: return "hung up";
    case ErrorKind::Console: return "system console";
    case ErrorKind::Io: return "i/o error";
    case ErrorKind::Refused: return "connection refused";
    case ErrorKind::NameServer: return "name server silent";
    case ErrorKind::NotTelnet: return "no telnet server";
    }
    // Reached only by a value outside the enumerators; with no default, compilers can warn of a
    // kind left out above.
    return "?";
}

} // namespace serial

#pragma once

// Ctrl+C, kill and a closed terminal or session end the program the way an
// exit does: the handler only records the signal, the program's own flow
// lets go of the port, then the process ends as the signal would have ended
// it, so that a shell sees the usual status (128 + signal).
//
// POSIX: SIGINT, SIGTERM and SIGHUP. Windows (console programs): Ctrl+C,
// Ctrl+Break and the console's close, logoff and shutdown events.
namespace stopsignal {

// Installs the handlers. When wakeFd >= 0 (POSIX) the handler also writes the
// signal's number as one byte to it, for an event loop to notice. Without
// SA_RESTART when restart is false, so that a blocking call returns EINTR.
// False when a handler could not be installed.
bool install(int wakeFd = -1, bool restart = false);

// The signal received (the latest), or 0.
int received();

// Ends the process as `signal` would have: its default action (Windows:
// exit status STATUS_CONTROL_C_EXIT). Call after the cleanup.
[[noreturn]] void endAs(int signal);

// For a program whose cleanup is its objects' destructors: declared first
// in main(), it installs the handlers and, when it dies last, ends the
// process as the recorded signal would have, if one came.
class ExitAsSignalled {
public:
    ExitAsSignalled();
    ~ExitAsSignalled();
    ExitAsSignalled(const ExitAsSignalled&) = delete;
    ExitAsSignalled& operator=(const ExitAsSignalled&) = delete;
};

} // namespace stopsignal

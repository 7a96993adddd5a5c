#pragma once

// Windows-only helpers of the serial port, visible for tests: they show what
// the port hands to the Win32 calls without needing a port that honours it
// (Wine and real ports differ in what they report and accept).

#include "serial/comport.h"

#include <windows.h>

#include <string>

namespace serial::win {

// Get Data's purge: abandon pending reads, empty the receive queue. Output
// is never purged there: a successful write has been sent, a failed one was
// abandoned, and a virtual port (a pseudo-terminal under Wine, a com0com
// pair) would lose lines reported sent that its far side has not read yet.
inline constexpr DWORD kPurgeInput = PURGE_RXABORT | PURGE_RXCLEAR;
// After a failed write and before closing: abandon what is still to be sent.
inline constexpr DWORD kPurgeOutput = PURGE_TXABORT | PURGE_TXCLEAR;

// `current`, as GetCommState reported it, with the four fields of `settings`
// put in and the handshake set: fBinary TRUE; fOutxCtsFlow, fOutxDsrFlow,
// fDsrSensitivity, fOutX, fInX, fNull, fAbortOnError FALSE; DTR and RTS on
// (DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE). Every other byte stays as it was.
DCB withLineSettings(const DCB& current, const LineSettings& settings);

// True when everything withLineSettings() sets reads back the same.
bool settingsTook(const DCB& wanted, const DCB& got);

// The four fields as a DCB holds them.
LineSettings lineSettingsOf(const DCB& dcb);

// The record handed to SetCommTimeouts, field for field.
COMMTIMEOUTS commTimeoutsOf(const Timeouts& timeouts);

// The system's words for a Win32 error, without the final full stop and line
// end; "error N" where the system has none.
std::string systemText(DWORD error);

// A failure of `call` with the Win32 error `error` (GetLastError()). Errors
// that tell what happened map to their kind; any other error is `otherwise`.
// A COM port that another program holds answers ERROR_ACCESS_DENIED, so that
// is Busy; a device that is no serial port refuses the comm calls with
// ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED, which is NotATerminal.
Status statusFromError(const std::string& call, DWORD error, ErrorKind otherwise = ErrorKind::Io);

// A failure of an I/O call (WriteFile, ReadFile, PurgeComm) on a handle that
// was open. The errors an unplugged USB adapter gives are HungUp here:
// ERROR_BAD_COMMAND, ERROR_ACCESS_DENIED and ERROR_OPERATION_ABORTED (the
// device has gone), ERROR_DEVICE_NOT_CONNECTED, ERROR_GEN_FAILURE, besides
// ERROR_BROKEN_PIPE and ERROR_NOT_READY. Anything else as statusFromError.
Status ioStatusFromError(const std::string& call, DWORD error);

} // namespace serial::win

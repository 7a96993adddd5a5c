#pragma once

// What went over the line for one operation, as the message boxes' Details
// show it, in the Qt window and the Win32 window alike. No Qt: the lines
// themselves are serial::Transcript's (escaped to printable ASCII).

#include <string>

namespace serial {
class Transcript;
} // namespace serial

namespace core {

inline const char* const kNothingExchanged = "Nothing was sent to the module or received from it.";

// Each line sent and received during one operation, with its milliseconds
// from the operation's start, as text (Transcript::text()) and then as hex
// (Transcript::hex()); or, when nothing was noted, kNothingExchanged.
std::string exchangeDetails(const serial::Transcript& transcript);

} // namespace core

#pragma once

// What went over the line for one operation, as the message boxes' Details
// show it, in the Qt window and the Win32 window alike. No Qt: the lines
// themselves are serial::Transcript's (escaped to printable ASCII).

#include <string>
#include <string_view>
#include <vector>

namespace serial {
class Transcript;
struct TranscriptEntry;
} // namespace serial

namespace core {

inline const char* const kNothingExchanged = "Nothing was sent to the module or received from it.";

// Each line sent and received during one operation, with its milliseconds
// from the operation's start, as text (`text`: Transcript::text()) and then
// as hex (`hex`: Transcript::hex()); or, when `entries` is empty,
// kNothingExchanged.
std::string exchangeDetails(const std::vector<serial::TranscriptEntry>& entries, std::string_view text,
                            std::string_view hex);
// The same for what `transcript` noted.
std::string exchangeDetails(const serial::Transcript& transcript);

} // namespace core

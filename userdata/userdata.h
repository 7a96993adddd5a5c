#pragma once

#include "serial/port.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace userdata {

// Large enough for everything that can arrive at 9600 bit/s (about 960 bytes
// a second) between the GET line and the end of the 1000 ms read.
inline constexpr std::size_t kReplyBufferSize = 2048;
inline constexpr std::size_t kResultBufferSize = 2048;
inline constexpr std::chrono::milliseconds kReplyPause{80};

inline constexpr std::string_view kSetPrefix = "$KE,UD,SET,";
inline constexpr std::string_view kGetLine = "$KE,UD,GET\r\n";
inline constexpr std::string_view kNotSetReply = "#UD,NOTSET";
// Every reply of the module's own begins and ends so; the read of Get Data
// ends as soon as kReplyEnd has come.
inline constexpr std::string_view kReplyPrefix = "#UD,";
inline constexpr std::string_view kReplyEnd = "\r\n";

// Half bits a byte takes on the line: a start bit, the data bits, a parity
// bit if any, the stop bits (StopBits 0, 1, 2: one, one and a half, two).
constexpr std::uint64_t halfBitsPerByte(const serial::LineSettings& line)
{
    return 2 + 2u * line.ByteSize + (line.Parity != 0 ? 2 : 0) + 2u + line.StopBits;
}

// Microseconds the line needs for `bytes` bytes.
constexpr std::uint64_t lineMicroseconds(const serial::LineSettings& line, std::size_t bytes)
{
    return line.BaudRate == 0 ? 0 : bytes * halfBitsPerByte(line) * 500000 / line.BaudRate;
}

// The longest line that needs at most 95 % of the write time-out
// (WriteTotalTimeoutMultiplier * n + WriteTotalTimeoutConstant ms) at the
// line's speed. No time-out, or one that grows faster than the line needs,
// sets no limit.
constexpr std::size_t maxLineBytes(const serial::LineSettings& line, const serial::Timeouts& timeouts)
{
    constexpr auto unlimited = std::numeric_limits<std::size_t>::max();
    if (line.BaudRate == 0 || (timeouts.WriteTotalTimeoutMultiplier == 0 && timeouts.WriteTotalTimeoutConstant == 0))
        return unlimited;
    // n bytes take n * halfBits * 500000 / baud us; allowed: 950 * (m * n + c) us.
    const std::uint64_t perByte = halfBitsPerByte(line) * 500000;
    const std::uint64_t allowedPerByte = 950ull * timeouts.WriteTotalTimeoutMultiplier * line.BaudRate;
    if (perByte <= allowedPerByte)
        return unlimited;
    return static_cast<std::size_t>(950ull * timeouts.WriteTotalTimeoutConstant * line.BaudRate / (perByte - allowedPerByte));
}

// The SET line and data that can be sent on a port as Open sets it: at 9600
// 8N1 (960 bytes a second) with the 1000 ms write time-out, 912 bytes of
// line, 899 of data. Longer data is refused before anything is written: part
// of it would go out without its CR LF and be joined to the next command.
inline constexpr std::size_t kMaxSetLineSize = maxLineBytes(serial::kOpenLineSettings, serial::kOpenTimeouts);
static_assert(kMaxSetLineSize > kSetPrefix.size() + 2, "the line must carry a SET line at all");
inline constexpr std::size_t kMaxSetDataSize = kMaxSetLineSize - kSetPrefix.size() - 2;

// "$KE,UD,SET," + data + CR LF; data goes out unchanged.
std::string setLine(std::string_view data);

// True when the data holds a CR or LF, which would end the SET line early.
bool hasLineBreak(std::string_view data);

// True when the data holds a zero byte: the module's reply would end the
// data there, so it could never be read back whole.
bool hasZeroByte(std::string_view data);

// True when the data begins with "NOTSET": the module's reply to GET would
// begin with kNotSetReply, which reads as an empty module.
bool beginsAsNotSet(std::string_view data);

// What a reply to GET means. Only the bytes received are looked at.
enum class ReplyForm {
    NoReply,  // nothing arrived, or the read failed
    NotSet,   // at least ten bytes, beginning with "#UD,NOTSET"
    TooShort, // 1 to 5 bytes that are not the not-set form
    Data,     // anything else: the first four bytes dropped, and the last two when they are CR LF
};

struct Reply {
    ReplyForm form = ReplyForm::NoReply;
    std::string data; // for Data: the extracted bytes, up to any zero byte
    // The bytes received begin with kReplyPrefix and end with kReplyEnd, as
    // the module's own replies do. Not part of the form: the window takes a
    // reply that is not well formed as it always did; scripts are told.
    bool wellFormed = false;
    // For Data: no CR LF ended the bytes (the reply was cut short, or came
    // too slowly for the read). Every byte that came is kept in `data`
    // rather than two real characters dropped as if they were CR LF.
    bool cut = false;
    std::size_t received = 0; // how many bytes came
};

Reply classifyReply(std::span<const char> received);

// Outcomes of the two operations; the window turns them into its messages.
enum class SetResult {
    Sent,        // every byte of the SET line was written
    Empty,       // no data: nothing written
    LineBreak,   // data holds CR or LF: nothing written
    ZeroByte,    // data holds a zero byte: nothing written
    BeginsNotSet, // data begins with "NOTSET", which would read back as empty: nothing written
    TooLong,     // more than kMaxSetDataSize bytes: the line could not be sent in time; nothing written
    WriteFailed, // no port, failed or short write
};

struct SetOutcome {
    SetResult result = SetResult::WriteFailed;
    serial::Status status; // why the write failed, for diagnostics
    std::size_t written = 0; // WriteFailed: bytes of the line handed over before it failed
};

struct GetOutcome {
    Reply reply;
    serial::Status status; // why nothing usable arrived, for diagnostics
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Why `data` can never be sent (Empty, LineBreak, ZeroByte, BeginsNotSet or
// TooLong), judged on the
// data alone; none when it can.
std::optional<SetResult> refusalOf(std::string_view data);

// Set Data: sends the SET line with one write. No reply is read.
SetOutcome setData(serial::Port& port, std::string_view data);

// Get Data: purge, one write of the GET line, pause, one read that ends at
// the reply's CR LF (or as a plain read does: full buffer, time-out), classify.
// `sleep` is the pause; tests and fuzzers may pass their own.
GetOutcome getData(serial::Port& port, const Sleeper& sleep = {});

} // namespace userdata

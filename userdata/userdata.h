#pragma once

#include "serial/port.h"

#include <chrono>
#include <cstddef>
#include <functional>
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

// "$KE,UD,SET," + data + CR LF; data goes out unchanged.
std::string setLine(std::string_view data);

// True when the data holds a CR or LF, which would end the SET line early.
bool hasLineBreak(std::string_view data);

// What a reply to GET means. Only the bytes received are looked at.
enum class ReplyForm {
    NoReply,  // nothing arrived, or the read failed
    NotSet,   // at least ten bytes, beginning with "#UD,NOTSET"
    TooShort, // 1 to 5 bytes that are not the not-set form
    Data,     // anything else: the first four and last two bytes dropped
};

struct Reply {
    ReplyForm form = ReplyForm::NoReply;
    std::string data; // for Data: the extracted bytes, up to any zero byte
};

Reply classifyReply(std::span<const char> received);

// Outcomes of the two operations; the window turns them into its messages.
enum class SetResult {
    Sent,        // every byte of the SET line was written
    Empty,       // no data: nothing written
    LineBreak,   // data holds CR or LF: nothing written
    TooLong,     // the SET line could not be sent within the write time-out: nothing written
    WriteFailed, // no port, failed or short write
};

struct SetOutcome {
    SetResult result = SetResult::WriteFailed;
    serial::Status status; // why the write failed, for diagnostics
};

struct GetOutcome {
    Reply reply;
    serial::Status status; // why nothing usable arrived, for diagnostics
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Set Data: sends the SET line with one write. No reply is read.
SetOutcome setData(serial::Port& port, std::string_view data);

// Get Data: purge, one write of the GET line, pause, one read, classify.
// `sleep` is the pause; tests and fuzzers may pass their own.
GetOutcome getData(serial::Port& port, const Sleeper& sleep = {});

} // namespace userdata

#pragma once

// The program's messages without Qt, shared by both front-ends: the fixed
// texts, the dialog titles, and which message each operation's result gives.
// Texts are bytes: on Windows in the ANSI code page, unconverted both ways;
// on Linux UTF-8 on the way out, and decoded by the Qt window on the way
// back (app/qt/Operations.h).

#include "core/TextRules.h"
#include "userdata/userdata.h"

#include <functional>
#include <string>
#include <string_view>

namespace serial {
class ComPort;
class Port;
struct Status;
} // namespace serial

enum class MessageKind { Error, Information };

// The program's fixed message texts, as the module's users know them.
namespace Messages {
inline const char* const kPortOpenOk = "Port Open Ok";
inline const char* const kCantOpenPort = "Error. Can`t Open port";
inline const char* const kNoDataToWrite = "No Data to write";
inline const char* const kDataSent = "Data has been sended to module";
inline const char* const kWriteDataFail = "Write Data Fail";
inline const char* const kLineBreaks = "Data must not contain line breaks";
inline const char* const kDataTooLong = "Data is too long";
inline const char* const kZeroByte = "Data must not contain zero bytes";
inline const char* const kBeginsNotSet = "Data must not begin with NOTSET";
inline const char* const kReadDataFail1 = "Read Data Fail #1";
inline const char* const kReadDataFail2 = "Read Data Fail #2";
inline const char* const kModuleEmpty = "Module is empty. No data at present.";
// Data: (or DATA) holds a character with no byte in the ANSI code page (Windows).
inline const char* const kCharacterNotSent = "Data holds a character that cannot be sent";
// Shown when an operation throws something that is no std::exception.
inline const char* const kUnexpectedError = "Unexpected error";
} // namespace Messages

// Where a front end's message dialog keeps the hook that tests install to
// record messages instead of showing them; one per text type.
template <typename Text>
std::function<void(MessageKind, const Text&)>& messageHook()
{
    static std::function<void(MessageKind, const Text&)> hook;
    return hook;
}

// "Error" or "Information": the title of the message box.
const char* dialogTitle(MessageKind kind);

struct Message {
    MessageKind kind = MessageKind::Error;
    std::string text;
    // Why an error happened, in plain words a person can act on; shown under
    // the main text and written to standard error. Empty for information
    // (except a network port's Open: what its server was not asked or did not
    // confirm; and data from a reply that was cut) and where nothing more is known.
    std::string reason{};

    bool operator==(const Message&) const = default;
};

// The reason behind a failed serial status: what went wrong with `device`
// (the path the port name led to; empty when the text named none) and what
// to do about it, in the words of this system (core/Advice.h). `portName`,
// where known, tells a port number 0 from a text that is no number at all.
// Empty for success.
std::string reasonFor(const serial::Status& status, std::string_view device, std::string_view portName = {});
// The one line a front end writes to standard error for an error message
// (the journal, for a desktop launch): "Project1: <text>: <reason>".
std::string logLineFor(const Message& message);

// Get Data's reasons when the port worked but the module's answer did not.
namespace Reasons {
inline const char* const kNoAnswer =
    "The module did not answer within 1 second. Check that it is switched on, "
    "connected to this port, and set to 9600 bit/s.";
inline const char* const kShortAnswer =
    "The module's answer was too short to hold any data (fewer than 6 bytes): "
    "another device may be on this port, or the line is disturbed.";
// Too long, where the text itself is not at hand.
inline const char* const kTooLong =
    "At 9600 bit/s the line cannot carry this much data within the port's 1-second "
    "write time-out. Store a shorter text.";
// Where the data came from: the window's Data: box, or the command line's
// DATA (which shows no box to see a line break in).
enum class DataFrom { Box, Argument };
// Too long: the text's own byte count against the limit (userdata::kMaxSetDataSize).
std::string tooLong(std::string_view data, DataFrom from = DataFrom::Box);
// Nothing to store: where the text was expected.
std::string empty(DataFrom from = DataFrom::Box);
// A character of `where` ("Data:", "DATA:", "COM port:") that has no byte
// in the ANSI code page: named, with its place, and nothing sent.
std::string noByte(const core::NoByte& missing, std::string_view where);
// Where the first line break in `data` is, counted in characters; empty when
// it holds none.
std::string lineBreak(std::string_view data, DataFrom from = DataFrom::Box);
// Where the first zero byte in `data` is, counted in characters; empty when
// it holds none.
std::string zeroByte(std::string_view data, DataFrom from = DataFrom::Box);
// Why data beginning with NOTSET could never be read back.
std::string beginsNotSet(DataFrom from = DataFrom::Box);
// A reply that no CR LF ended: `received` bytes came, all shown.
std::string cutReply(std::size_t received);
// Added to a failed write's reason: what it had handed over may have reached
// the module, and cannot be taken back.
inline const char* const kPartLineSent =
    " The module may hold part of the line, so its next command may be spoiled: "
    "once the port works again, Set Data again.";
} // namespace Reasons

// `reason` worded for the command line, where there is no Open button to
// press again: the window's phrases replaced by the command line's.
std::string forCommandLine(std::string reason);

// The message for each operation's outcome, for callers that also need the
// outcome itself (the command-line program's exit code).
// "Port Open Ok" keeps its text; its reason line names what was opened
// ("\\.\COM5 (USB Serial Port)", "/dev/ttyUSB0 (FT232R USB UART)",
// "rfc2217://host:2000"), then a network server's note.
Message openMessageFor(const serial::Status& status, const serial::ComPort& port);
// `data` is the text Set Data was given; the refusals count in it.
Message setMessageFor(const userdata::SetOutcome& outcome, const serial::Port& port, std::string_view data = {},
                      Reasons::DataFrom from = Reasons::DataFrom::Box);
Message getMessageFor(userdata::GetOutcome outcome, const serial::Port& port);

// The three operations, each from what was typed to the message to show.
Message openPortMessage(serial::ComPort& port, std::string_view typedPort);
Message setDataMessage(serial::Port& port, std::string_view typedData);
// `sleep` is the pause between the GET line and the read; the Win32 front end
// passes Sleep(), tests may pass their own.
Message getDataMessage(serial::Port& port, const userdata::Sleeper& sleep = {});

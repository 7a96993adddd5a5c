#pragma once

// The program's messages without Qt, shared by both front-ends: the fixed
// texts, the dialog titles, and which message each operation's result gives.
// Texts are bytes: on Windows in the ANSI code page, unconverted both ways;
// on Linux UTF-8 on the way out, and decoded by the Qt window on the way
// back (app/Operations.h).

#include "userdata/userdata.h"

#include <functional>
#include <string>
#include <string_view>

namespace serial {
class ComPort;
class Port;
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
inline const char* const kReadDataFail1 = "Read Data Fail #1";
inline const char* const kReadDataFail2 = "Read Data Fail #2";
inline const char* const kModuleEmpty = "Module is empty. No data at present.";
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

    bool operator==(const Message&) const = default;
};

// The three operations, each from what was typed to the message to show.
Message openPortMessage(serial::ComPort& port, std::string_view typedPort);
Message setDataMessage(serial::Port& port, std::string_view typedData);
// `sleep` is the pause between the GET line and the read; the Win32 front end
// passes Sleep(), tests may pass their own.
Message getDataMessage(serial::Port& port, const userdata::Sleeper& sleep = {});

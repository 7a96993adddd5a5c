#pragma once

#include "app/MessageDialog.h"

#include <QString>

namespace serial {
class ComPort;
class Port;
} // namespace serial

// The three operations as the window runs them: each takes what the person
// typed and returns the message to show, so each can be tested without a
// dialog. Texts go to the module as the locale's 8-bit encoding and come
// back the same way; nothing is trimmed or escaped.
struct Outcome {
    MessageKind kind;
    QString text;

    bool operator==(const Outcome&) const = default;
};

// The program's fixed message texts, as the module's users know them.
namespace Messages {
inline const char* const kPortOpenOk = "Port Open Ok";
inline const char* const kCantOpenPort = "Error. Can`t Open port";
inline const char* const kNoDataToWrite = "No Data to write";
inline const char* const kDataSent = "Data has been sended to module";
inline const char* const kWriteDataFail = "Write Data Fail";
inline const char* const kLineBreaks = "Data must not contain line breaks";
inline const char* const kReadDataFail1 = "Read Data Fail #1";
inline const char* const kReadDataFail2 = "Read Data Fail #2";
inline const char* const kModuleEmpty = "Module is empty. No data at present.";
} // namespace Messages

Outcome openPortOperation(serial::ComPort& port, const QString& typedPort);
Outcome setDataOperation(serial::Port& port, const QString& typedData);
Outcome getDataOperation(serial::Port& port);

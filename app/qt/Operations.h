#pragma once

#include "app/qt/MessageDialog.h"
#include "core/Messages.h"

#include <QByteArray>
#include <QString>

#include <string_view>

namespace serial {
class ComPort;
class Port;
} // namespace serial

// The three operations as the window runs them: each takes what the person
// typed and returns the message to show, so each can be tested without a
// dialog. Nothing is trimmed or escaped. The messages themselves are chosen
// in Messages.h, which the Win32 front end shares.
//
// Text encoding on Linux: what is typed goes to the module as UTF-8, the
// system's encoding (Qt 6 uses UTF-8 whatever the locale says). What comes
// back is shown as UTF-8 when it is valid UTF-8, and otherwise byte for byte
// as Windows-1252, the code page a Windows program would most likely have
// stored it in, so that no byte is lost or replaced (docs/encoding.md).
struct Outcome {
    MessageKind kind;
    QString text;
    // Why an error happened (Messages.h), shown under the text; else empty.
    QString reason{};

    bool operator==(const Outcome&) const = default;
};

// The module's bytes as text: UTF-8 when valid, otherwise each byte one
// visible character of Windows-1252 (its five undefined bytes 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D become U+25A1 to U+25A5, the soft hyphen 0xAD U+2010);
// never U+FFFD. The rule is core::textFromModule (core/TextRules.h), which
// the command-line program's JSON uses too.
QString textFromModule(std::string_view bytes);
// What was typed, as the bytes sent: UTF-8.
QByteArray bytesForModule(const QString& text);

// `details`, when given, receives what went over the line for the message
// (core::exchangeDetails), for the box's Details.
Outcome openPortOperation(serial::ComPort& port, const QString& typedPort, QString* details = nullptr);
Outcome setDataOperation(serial::Port& port, const QString& typedData, QString* details = nullptr);
Outcome getDataOperation(serial::Port& port, QString* details = nullptr);

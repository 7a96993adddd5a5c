#pragma once

#include "app/MessageDialog.h"
#include "app/Messages.h"

#include <QString>

namespace serial {
class ComPort;
class Port;
} // namespace serial

// The three operations as the window runs them: each takes what the person
// typed and returns the message to show, so each can be tested without a
// dialog. Texts go to the module as the locale's 8-bit encoding and come
// back the same way; nothing is trimmed or escaped. The messages themselves
// are chosen in Messages.h, which the Win32 front end shares.
struct Outcome {
    MessageKind kind;
    QString text;

    bool operator==(const Outcome&) const = default;
};

Outcome openPortOperation(serial::ComPort& port, const QString& typedPort);
Outcome setDataOperation(serial::Port& port, const QString& typedData);
Outcome getDataOperation(serial::Port& port);

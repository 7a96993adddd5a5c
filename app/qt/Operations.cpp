#include "app/qt/Operations.h"

#include "core/ExchangeDetails.h"
#include "core/TextRules.h"
#include "serial/Transcript.h"
#include "serial/comport.h"

#include <QByteArray>
#include <QStringDecoder>

#include <string_view>

namespace {

std::string_view bytesOf(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

Outcome outcomeOf(const Message& message)
{
    // Reasons are the program's own words around a device path: UTF-8.
    return {message.kind, textFromModule(message.text), QString::fromUtf8(message.reason.data(), static_cast<qsizetype>(message.reason.size()))};
}

} // namespace

QString textFromModule(std::string_view bytes)
{
    // The rule itself is core's, shared with the command-line program; its
    // result is always UTF-8. A byte order mark stays in the text: nothing
    // the module sent is dropped.
    const std::string text = core::textFromModule(bytes);
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

QByteArray bytesForModule(const QString& text)
{
    return text.toUtf8();
}

Outcome openPortOperation(serial::ComPort& port, const QString& typedPort, QString* details)
{
    // A path, which Linux also takes as UTF-8. Open sends nothing itself.
    const Outcome outcome = outcomeOf(openPortMessage(port, bytesOf(bytesForModule(typedPort))));
    if (details != nullptr)
        *details = QString::fromLatin1(core::kNothingExchanged);
    return outcome;
}

Outcome setDataOperation(serial::Port& port, const QString& typedData, QString* details)
{
    // Recorded around the port, so the exchange itself is as ever.
    serial::Transcript transcript(port);
    const Outcome outcome = outcomeOf(setDataMessage(transcript, bytesOf(bytesForModule(typedData))));
    if (details != nullptr)
        *details = QString::fromStdString(core::exchangeDetails(transcript)); // printable ASCII
    return outcome;
}

Outcome getDataOperation(serial::Port& port, QString* details)
{
    serial::Transcript transcript(port);
    const Outcome outcome = outcomeOf(getDataMessage(transcript));
    if (details != nullptr)
        *details = QString::fromStdString(core::exchangeDetails(transcript)); // printable ASCII
    return outcome;
}

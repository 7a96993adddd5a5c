#include "app/Operations.h"

#include "core/TextRules.h"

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

Outcome openPortOperation(serial::ComPort& port, const QString& typedPort)
{
    // A path, which Linux also takes as UTF-8.
    return outcomeOf(openPortMessage(port, bytesOf(bytesForModule(typedPort))));
}

Outcome setDataOperation(serial::Port& port, const QString& typedData)
{
    return outcomeOf(setDataMessage(port, bytesOf(bytesForModule(typedData))));
}

Outcome getDataOperation(serial::Port& port)
{
    return outcomeOf(getDataMessage(port));
}

#include "app/Operations.h"

#include <QByteArray>

#include <string_view>

namespace {

std::string_view bytesOf(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

Outcome outcomeOf(const Message& message)
{
    return {message.kind, QString::fromLocal8Bit(message.text.data(), static_cast<qsizetype>(message.text.size()))};
}

} // namespace

Outcome openPortOperation(serial::ComPort& port, const QString& typedPort)
{
    return outcomeOf(openPortMessage(port, bytesOf(typedPort.toLocal8Bit())));
}

Outcome setDataOperation(serial::Port& port, const QString& typedData)
{
    return outcomeOf(setDataMessage(port, bytesOf(typedData.toLocal8Bit())));
}

Outcome getDataOperation(serial::Port& port)
{
    return outcomeOf(getDataMessage(port));
}

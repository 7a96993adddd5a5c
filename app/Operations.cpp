#include "app/Operations.h"

#include "serial/comport.h"
#include "userdata/userdata.h"

#include <QByteArray>

namespace {

Outcome error(const char* text) { return {MessageKind::Error, QString::fromLatin1(text)}; }
Outcome information(const QString& text) { return {MessageKind::Information, text}; }

} // namespace

Outcome openPortOperation(serial::ComPort& port, const QString& typedPort)
{
    const QByteArray bytes = typedPort.toLocal8Bit();
    const serial::Status status = port.open(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!status.ok())
        return error(Messages::kCantOpenPort);
    return information(QString::fromLatin1(Messages::kPortOpenOk));
}

Outcome setDataOperation(serial::Port& port, const QString& typedData)
{
    const QByteArray bytes = typedData.toLocal8Bit();
    const auto outcome = userdata::setData(port, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    switch (outcome.result) {
    case userdata::SetResult::Sent:
        return information(QString::fromLatin1(Messages::kDataSent));
    case userdata::SetResult::Empty:
        return error(Messages::kNoDataToWrite);
    case userdata::SetResult::LineBreak:
        return error(Messages::kLineBreaks);
    case userdata::SetResult::WriteFailed:
        break;
    }
    return error(Messages::kWriteDataFail);
}

Outcome getDataOperation(serial::Port& port)
{
    const auto outcome = userdata::getData(port);
    const auto& reply = outcome.reply;
    switch (reply.form) {
    case userdata::ReplyForm::NotSet:
        return information(QString::fromLatin1(Messages::kModuleEmpty));
    case userdata::ReplyForm::TooShort:
        return error(Messages::kReadDataFail2);
    case userdata::ReplyForm::Data:
        return information(QString::fromLocal8Bit(reply.data.data(), static_cast<qsizetype>(reply.data.size())));
    case userdata::ReplyForm::NoReply:
        break;
    }
    return error(Messages::kReadDataFail1);
}

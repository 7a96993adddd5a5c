/*
 * Turns the result of each serial operation into one Message, a kind plus a text, and shows
 * nothing itself. Each operation function runs its step on the port the caller passes in, then
 * picks a fixed text for the outcome. Only a reply in the Data form puts the reply's own text into
 * the message.
 */
#include "app/Messages.h"

#include "serial/comport.h"

namespace {

Message error(const char* text) { return {MessageKind::Error, text}; }
Message information(std::string text) { return {MessageKind::Information, std::move(text)}; }

} // namespace

const char* dialogTitle(MessageKind kind)
{
    return kind == MessageKind::Error ? "Error" : "Information";
}

Message openPortMessage(serial::ComPort& port, std::string_view typedPort)
{
    if (!port.open(typedPort).ok())
        return error(Messages::kCantOpenPort);
    return information(Messages::kPortOpenOk);
}

Message setDataMessage(serial::Port& port, std::string_view typedData)
{
    switch (userdata::setData(port, typedData).result) {
    case userdata::SetResult::Sent:
        return information(Messages::kDataSent);
    case userdata::SetResult::Empty:
        return error(Messages::kNoDataToWrite);
    case userdata::SetResult::LineBreak:
        return error(Messages::kLineBreaks);
    case userdata::SetResult::TooLong:
        return error(Messages::kDataTooLong);
    case userdata::SetResult::WriteFailed:
        // Leaves the switch for the final return, so a value outside the enumerators would also
        // end as a write failure.
        break;
    }
    return error(Messages::kWriteDataFail);
}

Message getDataMessage(serial::Port& port, const userdata::Sleeper& sleep)
{
    // Not const, so that the data can be moved out of the reply below.
    auto outcome = userdata::getData(port, sleep);
    switch (outcome.reply.form) {
    case userdata::ReplyForm::NotSet:
        return information(Messages::kModuleEmpty);
    case userdata::ReplyForm::TooShort:
        return error(Messages::kReadDataFail2);
    case userdata::ReplyForm::Data:
        return information(std::move(outcome.reply.data));
    case userdata::ReplyForm::NoReply:
        break;
    }
    return error(Messages::kReadDataFail1);
}

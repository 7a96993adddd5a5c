#include "core/Messages.h"

#include "serial/comport.h"

namespace {

Message error(const char* text, std::string reason = {}) { return {MessageKind::Error, text, std::move(reason)}; }
Message information(std::string text) { return {MessageKind::Information, std::move(text), {}}; }

// The device as people write it: COM3 rather than \\.\COM3.
std::string shown(std::string_view device)
{
    if (device.starts_with("\\\\.\\"))
        device.remove_prefix(4);
    return std::string(device);
}

} // namespace

std::string reasonFor(const serial::Status& status, std::string_view device)
{
    const std::string it = device.empty() ? std::string("The port") : shown(device);
    switch (status.kind) {
    case serial::ErrorKind::None:
        return {};
    case serial::ErrorKind::NoDevice:
        if (device.empty())
            return "The port given is neither a port number nor a device path. Type the port's "
                   "number (1 is the first serial port) or a path starting with /, such as /dev/ttyUSB0.";
        return it + " does not exist. Check the name, and that the adapter is plugged in.";
    case serial::ErrorKind::NotATerminal:
        return it + " is not a serial port. Choose a serial device, such as /dev/ttyUSB0.";
    case serial::ErrorKind::Busy:
        if (status.noHolder)
            return it + " is still in exclusive mode, set by a program that has ended without letting go; "
                        "no program has it open now. Restart what provides it (for the simulated module, "
                        "restart the module), then press Open again.";
        if (status.holderPid > 0)
            return it + " is in use by another program (process " + std::to_string(status.holderPid)
                + "). Close that program, then press Open again.";
        return it + " is in use by another program. Close that program, then press Open again.";
    case serial::ErrorKind::Permission:
        return "Permission denied for " + it + ". Serial ports belong to the group dialout: "
               "run \"sudo adduser $USER dialout\", then log out and in again.";
    case serial::ErrorKind::Settings:
        return it + " did not accept 9600 bit/s, 8 data bits, no parity, one stop bit. "
                    "It may be no real serial port, or its driver does not support these settings.";
    case serial::ErrorKind::NotOpen:
        return "No port is open. Type the port into COM port: and press Open first.";
    case serial::ErrorKind::TimedOut:
        return it + " did not send the data within 1 second. Check the cable, and that "
                    "nothing holds the line back (hardware flow control).";
    case serial::ErrorKind::HungUp:
        return it + " went away: the adapter was unplugged, or the other side closed the line. "
                    "Plug it back in and press Open again.";
    case serial::ErrorKind::Console:
        return it + " is the system console, which this program never opens. Choose another port.";
    case serial::ErrorKind::Io:
        break;
    }
    return "The system reported an error: " + (status.what.empty() ? std::string("unknown") : status.what) + ".";
}

const char* dialogTitle(MessageKind kind)
{
    return kind == MessageKind::Error ? "Error" : "Information";
}

std::string logLineFor(const Message& message)
{
    std::string line = "Project1: " + message.text;
    if (!message.reason.empty())
        line += ": " + message.reason;
    // One line, whatever a device path held.
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return line + "\n";
}

Message openMessageFor(const serial::Status& status, const serial::ComPort& port)
{
    if (!status.ok())
        return error(Messages::kCantOpenPort, reasonFor(status, port.devicePath()));
    return information(Messages::kPortOpenOk);
}

Message setMessageFor(const userdata::SetOutcome& outcome, const serial::Port& port)
{
    switch (outcome.result) {
    case userdata::SetResult::Sent:
        return information(Messages::kDataSent);
    case userdata::SetResult::Empty:
        return error(Messages::kNoDataToWrite);
    case userdata::SetResult::LineBreak:
        return error(Messages::kLineBreaks);
    case userdata::SetResult::TooLong:
        return error(Messages::kDataTooLong, Reasons::kTooLong);
    case userdata::SetResult::WriteFailed:
        break;
    }
    return error(Messages::kWriteDataFail, reasonFor(outcome.status, port.device()));
}

Message getMessageFor(userdata::GetOutcome outcome, const serial::Port& port)
{
    switch (outcome.reply.form) {
    case userdata::ReplyForm::NotSet:
        return information(Messages::kModuleEmpty);
    case userdata::ReplyForm::TooShort:
        return error(Messages::kReadDataFail2, Reasons::kShortAnswer);
    case userdata::ReplyForm::Data:
        return information(std::move(outcome.reply.data));
    case userdata::ReplyForm::NoReply:
        break;
    }
    if (outcome.status.ok())
        return error(Messages::kReadDataFail1, Reasons::kNoAnswer);
    return error(Messages::kReadDataFail1, reasonFor(outcome.status, port.device()));
}

Message openPortMessage(serial::ComPort& port, std::string_view typedPort)
{
    const serial::Status status = port.open(typedPort);
    return openMessageFor(status, port);
}

Message setDataMessage(serial::Port& port, std::string_view typedData)
{
    return setMessageFor(userdata::setData(port, typedData), port);
}

Message getDataMessage(serial::Port& port, const userdata::Sleeper& sleep)
{
    return getMessageFor(userdata::getData(port, sleep), port);
}

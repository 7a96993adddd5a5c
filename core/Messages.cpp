/*
 * Turns the outcome of opening a port, storing data or reading it back into a message: a kind, a
 * main text and a reason a person can act on. openPortMessage, setDataMessage and getDataMessage
 * run the operation and pass its outcome to the matching builder, which calls reasonFor when the
 * port failed. For a network name reasonFor tries the network wording first and falls back to the
 * serial wording, partly taken from the platform's advice functions. forCommandLine rewrites a
 * finished reason by searching for exact phrases, so it depends on the wording used here.
 */
#include "core/Messages.h"

#include "core/Advice.h"
#include "serial/comport.h"
#include "serial/net/netport.h"
#include "serial/discovery/ports.h"

#include <array>
#include <cerrno>
#include <utility>

namespace {

Message error(const char* text, std::string reason = {}) { return {MessageKind::Error, text, std::move(reason)}; }
// Takes a whole string, where error() takes a fixed text, because data read from the module also
// becomes a main text. The reason starts empty, and callers with a note fill it in afterwards.
Message information(std::string text) { return {MessageKind::Information, std::move(text), {}}; }

// The device as people write it: COM3 rather than \\.\COM3.
std::string shown(std::string_view device)
{
    // The prefix is four characters, so \\.\COM3 becomes COM3. A path without it, such as
    // /dev/ttyUSB0, comes back unchanged.
    if (device.starts_with("\\\\.\\"))
        device.remove_prefix(4);
    return std::string(device);
}

// The reasons for a port on the network, named by its server; empty where
// the serial reason holds as it is.
std::string networkReasonFor(const serial::Status& status, std::string_view device)
{
    const auto address = serial::parseNetworkPortName(device);
    // This has to come before the switch: the texts below use the parsed host and port. The name
    // is quoted whole here because it could not be split into them.
    if (!address)
        return std::string(device) + " is not a network port this program understands. Write "
               "rfc2217://HOST:PORT or tcp://HOST:PORT, with an IPv6 address in brackets "
               "(rfc2217://[::1]:2000).";
    const std::string server = "The device server at " + address->host + ", port " + std::to_string(address->port);
    // The detail after "<name>: ", for the settings a server refused.
    std::string_view detail = status.what;
    // Only the first colon followed by a space ends the name, so the colon in "host:2000: text"
    // before the port number does not count and "text" is left. Without such a separator the
    // detail stays whole. It is a view into status.what and is copied where a sentence uses it.
    if (const auto colon = detail.find(": "); colon != std::string_view::npos)
        detail.remove_prefix(colon + 2);
    switch (status.kind) {
    case serial::ErrorKind::NoDevice:
        return "The host " + address->host + " (port " + std::to_string(address->port) + ") was not found. "
               "Check its name, and that this computer is on its network.";
    case serial::ErrorKind::Refused:
        return server + " refused the connection: nothing listens on that port. Check the port "
                        "number, and that the server (for instance ser2net) is running.";
    case serial::ErrorKind::TimedOut:
        return server + " did not answer within 1 second. Check the address, that the server "
                        "is running, and that no firewall is in the way.";
    case serial::ErrorKind::Busy:
        return server + " closed the connection at once: another client is using its serial port "
                        "(the server takes one client at a time). Close that client, then press Open again.";
    case serial::ErrorKind::Settings:
        return server + " refused the settings 9600 bit/s, 8 data bits, no parity, one stop bit, "
                        "no flow control (" + std::string(detail) + "). Check the server's port "
                        "configuration; a raw TCP port is opened as tcp://.";
    case serial::ErrorKind::HungUp:
        if (status.sysError == ECONNRESET)
            return server + " reset the connection. Press Open again once it is back.";
        return server + " closed the connection. Press Open again once it is back.";
    case serial::ErrorKind::NameServer:
        return "The host " + address->host + " (port " + std::to_string(address->port) + ") could not be looked up: "
               "the name server did not answer (" + std::string(detail) + "). Check this computer's network "
               "and name server, or type the server's IP address.";
    case serial::ErrorKind::NotTelnet: {
        const std::string raw = "tcp://" + std::string(device.substr(device.find("://") + 3));
        if (status.sysError == ETIMEDOUT)
            return server + " took the connection but answered nothing to the telnet (RFC 2217) negotiation "
                            "within 1 second. If it is a raw TCP port, open it as " + raw + ".";
        return server + " does not speak telnet (RFC 2217): it answered with plain data (" + std::string(detail)
            + "). It is a raw TCP port: open it as " + raw + ".";
    }
    // An empty result is the signal for reasonFor to go on with its serial wording. Permission and
    // Io, for example, end up there.
    default:
        return {};
    }
}

// "\\.\COM0", "\\.\COM00": the port number 0, which names no port anywhere.
bool namesPortZero(std::string_view portName)
{
    if (!portName.starts_with(serial::kPortPrefix))
        return false;
    portName.remove_prefix(serial::kPortPrefix.size());
    // The test for empty is needed because find_first_not_of gives npos for an empty text too, and
    // the bare prefix would then pass as port 0. "00" gives npos and counts as zero; "10" stops at
    // the 1 and does not.
    return !portName.empty() && portName.find_first_not_of('0') == std::string_view::npos;
}

// The device an Open led to, with the product name discovery knows for it.
std::string openedDevice(const serial::ComPort& port)
{
    const std::string& device = port.devicePath();
    // A network port is named by its address alone, so the listing of local ports is skipped for
    // it.
    if (device.empty() || serial::isNetworkPortName(device))
        return device;
    for (const serial::PortInfo& p : serial::listPorts(port.folders())) {
        // The path that was opened may be either the device itself or its stable name, so both are
        // compared. An entry without a product name is passed over and the search goes on; when
        // nothing fits, the bare path is returned.
        if ((p.device == device || p.stableName == device) && !p.product.empty()
            && p.kind != serial::PortInfo::Kind::Virtual)
            return device + " (" + p.product + ")";
    }
    return device;
}

} // namespace

std::string Reasons::tooLong(std::string_view data, DataFrom from)
{
    // setMessageFor's `data` is empty by default, so empty here means that the text is not at
    // hand. Counting it would claim that 0 bytes are too many.
    if (data.empty())
        return kTooLong;
    return std::string(from == DataFrom::Box ? "Data:" : "DATA") + " holds " + std::to_string(data.size()) + " bytes, and at most " + std::to_string(userdata::kMaxSetDataSize)
        + " fit (at 9600 bit/s the line carries no more within the port's 1-second write time-out)."
        + advice::bytesPerLetterNote() + " Store a shorter text.";
}

std::string Reasons::empty(DataFrom from)
{
    return from == DataFrom::Box ? "Data: is empty. Type the text to store in the module, then press Set Data."
                                 : "DATA is empty. Give the text to store in the module.";
}

std::string Reasons::noByte(const core::NoByte& missing, std::string_view where)
{
    return std::string(where) + " " + core::noByteText(missing) + " (the system's ANSI code page, in which "
        "this program sends text), and no other character is sent in its place. Nothing was sent: "
        "type the text without it.";
}

std::string forCommandLine(std::string reason)
{
    // The window's phrases, longest first, and the command line's twins.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPhrases{{
        {"Type the port into COM port: and press Open first.", "Give the port as PORT."},
        {"Press Open again once it is back.", "Run the command again once it is back."},
        {"press Open again", "run the command again"},
        {"press Set Data", "run the command again"},
    }};
    // The search is exact and case-sensitive: "Plug it back in and press Open again." becomes
    // "Plug it back in and run the command again.", while "Press Open again once it is back."
    // needs its own entry. Whoever rewords one of these phrases in a reason must change the table
    // as well, or the command line will speak of a button.
    for (const auto& [window, commandLine] : kPhrases) {
        // The search resumes behind the inserted text, so a replacement is not searched again for
        // the same phrase and the loop ends even if one contained it.
        for (std::size_t at = reason.find(window); at != std::string::npos; at = reason.find(window, at + commandLine.size()))
            reason.replace(at, window.size(), commandLine);
    }
    return reason;
}

std::string Reasons::lineBreak(std::string_view data, DataFrom from)
{
    const std::size_t at = data.find_first_of("\r\n");
    if (at == std::string_view::npos)
        return {};
    // The offset is in bytes, so the part before the break is counted again in characters. For
    // "ab\r\ncd" the offset is 2, the part is "ab", and the text says "after character 2".
    const std::size_t before = advice::characterCount(data.substr(0, at));
    const std::string where = before == 0 ? std::string("at the very start")
                                          : "after character " + std::to_string(before);
    const std::string it = from == DataFrom::Box ? "Data: has a line break " + where + " (the box shows it as a space)"
                                                 : "DATA has a line break " + where;
    return it + ", and a line break would end the module's line early. Remove it, keeping the text on one line.";
}

std::string Reasons::zeroByte(std::string_view data, DataFrom from)
{
    // The view carries its own length, so the search reaches a zero byte in the middle and
    // whatever follows it. In the five bytes a, b, c, zero, d it is found at 3, which gives "after
    // character 3".
    const std::size_t at = data.find('\0');
    if (at == std::string_view::npos)
        return {};
    const std::size_t before = advice::characterCount(data.substr(0, at));
    const std::string where = before == 0 ? std::string("at the very start")
                                          : "after character " + std::to_string(before);
    return std::string(from == DataFrom::Box ? "Data:" : "DATA") + " has a zero byte " + where
        + ", and the module's answer ends the data at a zero byte: it could never be read back whole. Remove it.";
}

std::string Reasons::beginsNotSet(DataFrom from)
{
    // The quoted answer repeats Messages::kModuleEmpty word for word, so the two have to be
    // changed together.
    return std::string(from == DataFrom::Box ? "Data:" : "DATA")
        + " begins with NOTSET, and the module's answer would then begin like its answer for no data: "
          "Get Data would say \"Module is empty. No data at present.\" Put something before NOTSET.";
}

std::string Reasons::cutReply(std::size_t received)
{
    return "The reply was cut: " + std::to_string(received) + (received == 1 ? " byte" : " bytes")
        + " came, without the CR LF that ends the module's answer, so this may be only its start. "
          "Check the line, then press Get Data again.";
}

std::string reasonFor(const serial::Status& status, std::string_view device, std::string_view portName)
{
    // Success has to be ruled out first: networkReasonFor gives a text for an address it cannot
    // parse whatever the status is, and a success must leave the reason empty.
    if (!status.ok() && serial::isNetworkPortName(device)) {
        if (std::string net = networkReasonFor(status, device); !net.empty())
            return net;
    }
    const std::string it = device.empty() ? std::string("The port") : shown(device);
    switch (status.kind) {
    case serial::ErrorKind::None:
        return {};
    case serial::ErrorKind::NoDevice:
        // The check for port 0 goes before the one for an empty device, which would otherwise call
        // 0 no port number at all. It looks at portName, since the device may be empty here.
        if (namesPortZero(portName))
            return "There is no port 0: port numbers start at 1. Type 1 for the first serial port.";
        // The prefix is taken off so that the advice quotes the name without it: \\.\abc is
        // reported as "abc".
        if (device.empty())
            return advice::notAPortName(portName.starts_with(serial::kPortPrefix)
                                            ? portName.substr(serial::kPortPrefix.size())
                                            : portName);
        if (status.staleLink)
            return it + " was left by a simulated module that has ended: the module behind it is gone, and "
                        "its pseudo-terminal may now belong to another program. Start the module again, "
                        "then choose the port it lists.";
        return advice::doesNotExist(it);
    case serial::ErrorKind::NotATerminal:
        return advice::notASerialPort(it);
    case serial::ErrorKind::Busy:
        // These cases run from the most particular to the most general. farEndOnly has to come
        // before the test of holderPid, because it carries a process number too, and the person
        // would be told to close a program that ought to be restarted. Without a process number
        // only the general sentence is left.
        if (status.noHolder)
            return it + " is still in exclusive mode, set by a program that has ended without letting go; "
                        "no program has it open now. Restart what provides it (for the simulated module, "
                        "restart the module), then press Open again.";
        if (status.farEndOnly)
            return it + " is still in exclusive mode, set by a program that has ended without letting go; "
                        "only the program at its far end ("
                + (status.holderName.empty() ? std::string() : status.holderName + ", ") + "process "
                + std::to_string(status.holderPid)
                + ") has it open. Restart that program (for the simulated module, restart the module), "
                  "then press Open again.";
        if (status.holderPid > 0)
            return it + " is in use by another program ("
                + (status.holderName.empty() ? std::string() : status.holderName + ", ") + "process "
                + std::to_string(status.holderPid) + "). Close that program, then press Open again.";
        return it + " is in use by another program. Close that program, then press Open again.";
    case serial::ErrorKind::Permission:
        return advice::permissionDenied(it, device);
    case serial::ErrorKind::Settings:
        return it + " did not accept 9600 bit/s, 8 data bits, no parity, one stop bit. "
                    "It may be no real serial port, or its driver does not support these settings.";
    case serial::ErrorKind::NotOpen:
        return "No port is open. Type the port into COM port: and press Open first.";
    case serial::ErrorKind::TimedOut:
        return it + " did not send the data within 1 second. Check the cable and the adapter, "
                    "and that the module is powered.";
    case serial::ErrorKind::HungUp:
        return it + " went away: the adapter was unplugged, or the other side closed the line. "
                    "Plug it back in and press Open again.";
    case serial::ErrorKind::Console:
        return it + " is the system console, which this program never opens. Choose another port.";
    case serial::ErrorKind::Io:
    // Refused, NameServer and NotTelnet get their own texts in networkReasonFor, so they reach
    // this point only when the device is not a network name. With no default here, a compiler can
    // warn when a new kind is not handled.
    case serial::ErrorKind::Refused:
    case serial::ErrorKind::NameServer:
    case serial::ErrorKind::NotTelnet:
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
    // The newline is added after the loop, which would have turned it into a space like the one
    // between a device and its server's note.
    return line + "\n";
}

Message openMessageFor(const serial::Status& status, const serial::ComPort& port)
{
    if (!status.ok())
        return error(Messages::kCantOpenPort, reasonFor(status, port.devicePath(), port.portName()));
    // What was opened, as a line under the text: the person sees which
    // port the typed text led to. Then a network port's note: what its
    // server's settings were not checked for.
    Message opened = information(Messages::kPortOpenOk);
    opened.reason = openedDevice(port);
    // On success `what` holds a note and not an error. It gets a line of its own, but when no
    // device is known it stands alone, without an empty line before it.
    if (!status.what.empty())
        opened.reason += (opened.reason.empty() ? "" : "\n") + status.what;
    return opened;
}

Message setMessageFor(const userdata::SetOutcome& outcome, const serial::Port& port, std::string_view data,
                      Reasons::DataFrom from)
{
    // The refusals find their place or size again in `data`, so it must be the same text that was
    // given to setData. With other text lineBreak could find nothing and leave the error without a
    // reason.
    switch (outcome.result) {
    case userdata::SetResult::Sent:
        return information(Messages::kDataSent);
    case userdata::SetResult::Empty:
        return error(Messages::kNoDataToWrite, Reasons::empty(from));
    case userdata::SetResult::LineBreak:
        return error(Messages::kLineBreaks, Reasons::lineBreak(data, from));
    case userdata::SetResult::TooLong:
        return error(Messages::kDataTooLong, Reasons::tooLong(data, from));
    case userdata::SetResult::ZeroByte:
        return error(Messages::kZeroByte, Reasons::zeroByte(data, from));
    case userdata::SetResult::BeginsNotSet:
        return error(Messages::kBeginsNotSet, Reasons::beginsNotSet(from));
    case userdata::SetResult::WriteFailed:
        break;
    }
    std::string reason = reasonFor(outcome.status, port.device());
    // Part of the line was handed over, and may have reached the module.
    if (outcome.written > 0)
        reason += Reasons::kPartLineSent;
    return error(Messages::kWriteDataFail, std::move(reason));
}

Message getMessageFor(userdata::GetOutcome outcome, const serial::Port& port)
{
    switch (outcome.reply.form) {
    case userdata::ReplyForm::NotSet:
        return information(Messages::kModuleEmpty);
    case userdata::ReplyForm::TooShort:
        return error(Messages::kReadDataFail2, Reasons::kShortAnswer);
    case userdata::ReplyForm::Data: {
        // The data is moved out rather than copied, which is why `outcome` is taken by value.
        // `cut` and `received` are separate members and can still be read afterwards. A cut reply
        // stays an Information message, with the warning as its reason.
        Message shownData = information(std::move(outcome.reply.data));
        if (outcome.reply.cut)
            shownData.reason = Reasons::cutReply(outcome.reply.received);
        return shownData;
    }
    case userdata::ReplyForm::NoReply:
        break;
    }
    // Without a reply the status tells two failures apart: when it is ok the port worked and the
    // module stayed silent, otherwise the port itself failed and reasonFor explains how.
    if (outcome.status.ok())
        return error(Messages::kReadDataFail1, Reasons::kNoAnswer);
    return error(Messages::kReadDataFail1, reasonFor(outcome.status, port.device()));
}

Message openPortMessage(serial::ComPort& port, std::string_view typedPort)
{
    // Both values have to be taken before open(), which may close the old port or replace its
    // path. `before` is a copy, so it still names the old port afterwards.
    const bool wasOpen = port.isOpen();
    const std::string before = shown(port.devicePath());
    const serial::Status status = port.open(typedPort);
    if (status.ok() || !wasOpen)
        return openMessageFor(status, port);
    if (port.isOpen()) {
        // Refused before anything was touched: the port open before is kept.
        Message m = error(Messages::kCantOpenPort, reasonFor(status, {}, serial::portNameFor(typedPort)));
        m.reason += " " + before + ", open before, stays open.";
        return m;
    }
    // The attempt failed and the old port is gone too, so the message adds its name for the person
    // to type again.
    Message m = openMessageFor(status, port);
    m.reason += " " + before + ", which was open before, has been closed: type it and press Open to use it again.";
    return m;
}

Message setDataMessage(serial::Port& port, std::string_view typedData)
{
    // The same text goes to the operation and to the message, so the reported counts fit what was
    // refused. `from` keeps its default, the window's box; a caller with a command-line argument
    // uses setMessageFor directly.
    return setMessageFor(userdata::setData(port, typedData), port, typedData);
}

Message getDataMessage(serial::Port& port, const userdata::Sleeper& sleep)
{
    return getMessageFor(userdata::getData(port, sleep), port);
}

// project1-cli: the window's Open + Get Data / Set Data, and the port list,
// for scripts and production lines. The same exchange as the window (same
// serial layer, operations, messages and text rule); no Qt. Exit codes and
// JSON are documented in packaging/man/project1-cli.1.

#include "cli/Console.h"
#include "cli/Json.h"
#include "core/Advice.h"
#include "core/Messages.h"
#include "core/StopSignal.h"
#include "serial/comport.h"
#include "serial/discovery/ports.h"
#include "userdata/userdata.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using cli::Encoding;
using cli::Stream;

enum ExitCode {
    kDone = 0,
    kModuleEmpty = 1,
    kBadUsage = 2,
    kCannotOpen = 3,
    kWriteFailed = 4,
    kNoReply = 5,        // Read Data Fail #1
    kShortReply = 6,     // Read Data Fail #2
    kMalformedReply = 7, // get --strict
    kVerifyDiffers = 8,  // set --verify
    kOutputFailed = 9,   // standard output or error could not be written
};

const char* outcomeName(ExitCode code)
{
    switch (code) {
    case kDone: return "done";
    case kModuleEmpty: return "module-empty";
    case kBadUsage: return "bad-usage";
    case kCannotOpen: return "cannot-open";
    case kWriteFailed: return "write-failed";
    case kNoReply: return "no-reply";
    case kShortReply: return "short-reply";
    case kMalformedReply: return "malformed-reply";
    case kVerifyDiffers: return "verify-differs";
    case kOutputFailed: return "output-failed";
    }
    return "?";
}

// The PORT paragraph is the platform's own (core/Advice_*.cpp): Windows
// speaks of COM numbers and the Device Manager.
const char kUsage[] =
    "Usage: project1-cli [--json] ports\n"
    "       project1-cli [--json] [--strict] get PORT\n"
    "       project1-cli [--json] [--verify] set PORT DATA\n"
    "\n"
    "Reads or stores the user data of the module on a serial port, exactly as\n"
    "the window's Open followed by Get Data or Set Data does.\n"
    "\n"
    "  ports          list the serial ports present (nothing is opened):\n"
    "                 what to type as PORT, the device, a description\n"
    "  get PORT       print the module's data on standard output\n"
    "  set PORT DATA  store DATA in the module; DATA - reads standard input,\n"
    "                 which must hold exactly one line (its line end dropped;\n"
    "                 from a terminal, the line typed up to Enter)\n"
    "\n"
    "%PORT%"
    "DATA is checked before the port is opened: empty, a line break or more\n"
    "than 899 bytes is refused (exit 2) and the port is not touched.\n"
    "Messages and the reason for a failure go to standard error. Data goes out\n"
    "and comes in as bytes, unchanged, through pipes and files; a Windows\n"
    "console is given and read as text in the ANSI code page, as the window.\n"
    "\n"
    "  --json         print one JSON object on standard output instead, and\n"
    "                 nothing on standard error\n"
    "  --strict       get: a reply that does not begin with \"#UD,\" and end\n"
    "                 with CR LF is a failure (exit 7), not only a warning\n"
    "  --verify       set: read the data back after storing it (exit 8 when\n"
    "                 the module holds something else)\n"
    "  --help         show this help\n"
    "  --version      show the version\n"
    "  --             end of options (for DATA that begins with --)\n"
    "\n"
    "Exit codes: 0 done, 1 module empty, 2 bad usage (or DATA refused before\n"
    "the port is opened), 3 cannot open the port, 4 write failed, 5 no reply\n"
    "(Read Data Fail #1), 6 short reply (Read Data Fail #2), 7 malformed reply\n"
    "(--strict), 8 data read back differs (--verify), 9 standard output or\n"
    "standard error could not be written.\n";

std::string usage()
{
    std::string text = kUsage;
    constexpr std::string_view mark = "%PORT%";
    text.replace(text.find(mark), mark.size(), advice::cliPortHelp());
    return text;
}

// What get says about a reply that is not the module's own form.
const char kMalformedMessage[] = "Reply not well formed";
const char kMalformedReason[] =
    "It does not begin with \"#UD,\" and end with CR LF: another device may be answering on this port, "
    "or the line is disturbed.";
const char kVerifyMessage[] = "Data read back differs";
const char kCutMessage[] = "Reply cut short";

struct Options {
    bool json = false;
    bool strict = false;
    bool verify = false;
};

struct Result {
    ExitCode code = kDone;
    std::string message;
    std::string reason;
    std::string device;
    std::optional<std::string> data; // get: what the module holds; set: the data given
    std::optional<bool> wellFormed;  // the frame of the reply read, when one arrived
    bool readBackTried = false;      // set --verify got as far as a reply
    std::optional<std::string> readBack;
    std::vector<std::string> before; // text mode: lines on standard error before the message
    std::vector<std::string> notes;  // text mode: lines on standard error after it
};

Result fromMessage(ExitCode code, const Message& m)
{
    Result r;
    r.code = code;
    r.message = m.text;
    r.reason = m.reason;
    return r;
}

void say(Stream stream, std::string_view text) { cli::writeStream(stream, text); }

std::string jsonOrNull(const std::optional<std::string>& s) { return s ? cli::jsonString(*s) : "null"; }

void printJson(const std::optional<std::string>& command, const std::optional<std::string>& port, const Result& r)
{
    using cli::jsonString;
    std::string out = "{\"command\":" + jsonOrNull(command);
    if (port)
        out += ",\"port\":" + jsonString(*port) + ",\"device\":" + jsonString(r.device);
    out += ",\"outcome\":" + jsonString(outcomeName(r.code));
    out += ",\"exit_code\":" + std::to_string(static_cast<int>(r.code));
    out += ",\"message\":" + jsonString(r.message);
    out += ",\"reason\":" + jsonString(r.reason);
    if (r.wellFormed)
        out += std::string(",\"well_formed\":") + (*r.wellFormed ? "true" : "false");
    if (r.data)
        out += ",\"data\":" + jsonString(*r.data) + ",\"data_hex\":" + jsonString(cli::hexOf(*r.data));
    if (r.readBackTried) {
        out += ",\"read_back\":" + jsonOrNull(r.readBack);
        out += ",\"read_back_hex\":" + (r.readBack ? jsonString(cli::hexOf(*r.readBack)) : std::string("null"));
    }
    out += "}\n";
    cli::writeStream(Stream::Out, out, Encoding::Utf8);
}

void printText(const std::string& command, const Result& r)
{
    for (const std::string& line : r.before)
        say(Stream::Err, line + "\n");
    if (command == "get" && r.data && r.code == kDone) {
        // The data exactly as the module sent it, then a newline.
        say(Stream::Out, *r.data);
        say(Stream::Out, "\n");
    } else if (!r.message.empty()) {
        say(Stream::Err, r.message + "\n");
    }
    if (!r.reason.empty())
        say(Stream::Err, r.reason + "\n");
    for (const std::string& note : r.notes)
        say(Stream::Err, note + "\n");
}

ExitCode exitCodeOf(userdata::ReplyForm form)
{
    switch (form) {
    case userdata::ReplyForm::Data: return kDone;
    case userdata::ReplyForm::NotSet: return kModuleEmpty;
    case userdata::ReplyForm::TooShort: return kShortReply;
    case userdata::ReplyForm::NoReply: return kNoReply;
    }
    return kNoReply;
}

Result runGet(serial::ComPort& port, const std::string& typed, const Options& options)
{
    const serial::Status opened = port.open(typed);
    if (!opened.ok()) {
        Result r = fromMessage(kCannotOpen, openMessageFor(opened, port));
        r.device = port.devicePath();
        return r;
    }
    const userdata::GetOutcome outcome = userdata::getData(port);
    const userdata::Reply reply = outcome.reply;
    Result r = fromMessage(exitCodeOf(reply.form), getMessageFor(outcome, port));
    r.device = port.devicePath();
    if (reply.form != userdata::ReplyForm::NoReply)
        r.wellFormed = reply.wellFormed;
    if (reply.form == userdata::ReplyForm::Data) {
        r.data = reply.data;
        r.message.clear(); // the data itself is the message; it goes to stdout
    }
    if (reply.form == userdata::ReplyForm::Data && reply.cut) {
        // The data is all that came; the reason (standard error) says it was cut.
        if (options.strict) {
            r.code = kMalformedReply;
            r.message = kCutMessage;
        }
        return r;
    }
    const bool judged = reply.form == userdata::ReplyForm::Data || reply.form == userdata::ReplyForm::NotSet;
    if (judged && !reply.wellFormed) {
        if (options.strict) {
            r.code = kMalformedReply;
            r.message = kMalformedMessage;
            r.reason = kMalformedReason;
        } else {
            r.notes.push_back(std::string("project1-cli: warning: ") + kMalformedMessage + ": " + kMalformedReason);
        }
    }
    return r;
}

// The data given, as the window would judge it, before the port is touched:
// opening resets many boards (DTR and RTS), which refused data must not do.
std::optional<Result> refused(const std::string& data)
{
    const auto refusal = userdata::refusalOf(data);
    if (!refusal)
        return std::nullopt;
    serial::ComPort none; // its messages name no device
    Result r = fromMessage(kBadUsage, setMessageFor(userdata::SetOutcome{*refusal, {}}, none, data, Reasons::DataFrom::Argument));
    r.data = data;
    return r;
}

Result runSet(serial::ComPort& port, const std::string& typed, const std::string& data, const Options& options)
{
    const serial::Status opened = port.open(typed);
    if (!opened.ok()) {
        Result r = fromMessage(kCannotOpen, openMessageFor(opened, port));
        r.device = port.devicePath();
        r.data = data;
        return r;
    }
    const userdata::SetOutcome outcome = userdata::setData(port, data);
    Result r = fromMessage(kDone, setMessageFor(outcome, port));
    r.device = port.devicePath();
    r.data = data;
    switch (outcome.result) {
    case userdata::SetResult::Sent: break;
    case userdata::SetResult::Empty:
    case userdata::SetResult::LineBreak:
    case userdata::SetResult::ZeroByte:
    case userdata::SetResult::BeginsNotSet:
    case userdata::SetResult::TooLong: r.code = kBadUsage; break;
    case userdata::SetResult::WriteFailed: r.code = kWriteFailed; break;
    }
    if (r.code != kDone || !options.verify)
        return r;

    // The module takes the SET line in before it answers the next GET.
    std::this_thread::sleep_for(userdata::kReplyPause);
    const userdata::GetOutcome back = userdata::getData(port);
    const userdata::Reply& reply = back.reply;
    if (reply.form == userdata::ReplyForm::NoReply || reply.form == userdata::ReplyForm::TooShort) {
        // Stored, but not confirmed: the read-back's failure is the outcome.
        const Message m = getMessageFor(back, port);
        r.before = {r.message};
        r.code = exitCodeOf(reply.form);
        r.message = m.text;
        r.reason = m.reason;
        return r;
    }
    r.readBackTried = true;
    r.wellFormed = reply.wellFormed;
    if (reply.form == userdata::ReplyForm::Data)
        r.readBack = reply.data;
    if (reply.form == userdata::ReplyForm::Data && reply.wellFormed && reply.data == data)
        return r;
    r.code = kVerifyDiffers;
    std::string why;
    if (reply.form == userdata::ReplyForm::NotSet)
        why = "The module reads back empty.";
    else if (!reply.wellFormed)
        why = std::string("The reply read back is not well formed. ") + kMalformedReason;
    else
        why = "The module holds other data than was sent.";
    r.before = {r.message};
    r.message = kVerifyMessage;
    r.reason = why;
    return r;
}

int runPorts(bool json)
{
    using cli::jsonString;
    const std::vector<serial::PortInfo> ports = serial::listPorts();
    if (json) {
        std::string out = "{\"command\":\"ports\",\"outcome\":\"done\",\"exit_code\":0,\"ports\":[";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const serial::PortInfo& p = ports[i];
            out += i == 0 ? "{" : ",{";
            out += "\"type\":" + jsonString(p.typeText);
            out += ",\"name\":" + jsonString(p.name);
            out += ",\"device\":" + jsonString(p.device);
            out += ",\"stable_name\":" + jsonString(p.stableName);
            out += ",\"kind\":" + jsonString(serial::toString(p.kind));
            out += ",\"driver\":" + jsonString(p.driver);
            out += ",\"usb_id\":" + jsonString(p.usbId);
            out += ",\"manufacturer\":" + jsonString(p.manufacturer);
            out += ",\"product\":" + jsonString(p.product);
            out += ",\"serial_number\":" + jsonString(p.serialNumber);
            out += ",\"friendly_name\":" + jsonString(p.friendlyName);
            out += ",\"address\":" + jsonString(p.address);
            out += ",\"console\":";
            out += p.console ? "true" : "false";
            out += ",\"description\":" + jsonString(p.description());
            out += "}";
        }
        out += "]}\n";
        cli::writeStream(Stream::Out, out, Encoding::Utf8);
        return kDone;
    }
    if (ports.empty())
        say(Stream::Err, "No serial ports found.\n");
    // One port a line, tab-separated: what to type (the stable name where there
    // is one), the kernel's device (what dmesg names), a description.
    for (const serial::PortInfo& p : ports)
        say(Stream::Out, p.typeText + "\t" + p.device + "\t" + p.description() + "\n");
    return kDone;
}

int badUsage(const std::optional<std::string>& command, const std::string& what, bool json)
{
    if (json)
        printJson(command, std::nullopt, fromMessage(kBadUsage, Message{MessageKind::Error, what}));
    else
        say(Stream::Err, "project1-cli: " + what + "\nTry 'project1-cli --help'.\n");
    return kBadUsage;
}

// Exactly one line: one final LF or CR LF is dropped, and any other line
// break means more than one line.
std::optional<std::string> oneLine(std::string input, std::string& why)
{
    if (input.empty()) {
        why = "no line on standard input";
        return std::nullopt;
    }
    if (input.ends_with("\r\n"))
        input.resize(input.size() - 2);
    else if (input.ends_with('\n'))
        input.pop_back();
    if (userdata::hasLineBreak(input)) {
        why = "standard input holds more than one line";
        return std::nullopt;
    }
    return input;
}

int run(int argc, char* argv[])
{
    Options options;
    std::vector<std::string> words;
    std::optional<std::string> optionError;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            words.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (arg == "--verify") {
            options.verify = true;
        } else if (arg == "--help") {
            say(Stream::Out, usage());
            return kDone;
        } else if (arg == "--version") {
            say(Stream::Out, std::string("project1-cli ") + PROJECT1_VERSION + "\n");
            return kDone;
        } else if (!optionError) {
            optionError = "unknown option " + arg;
        }
    }
    // Every usage error names the command, when one was given.
    const std::optional<std::string> command = words.empty() ? std::nullopt : std::optional(words[0]);
    if (optionError)
        return badUsage(command, *optionError, options.json);
    if (!command)
        return badUsage(command, "a command is needed: ports, get or set", options.json);
    if (*command != "ports" && *command != "get" && *command != "set")
        return badUsage(command, "unknown command " + *command, options.json);
    if (options.strict && *command != "get")
        return badUsage(command, "--strict goes with get", options.json);
    if (options.verify && *command != "set")
        return badUsage(command, "--verify goes with set", options.json);
    if (*command == "ports") {
        if (words.size() != 1)
            return badUsage(command, "ports takes no arguments", options.json);
        return runPorts(options.json);
    }
    if (*command == "get" && words.size() != 2)
        return badUsage(command, "usage: get PORT", options.json);
    if (*command == "set" && words.size() != 3)
        return badUsage(command, "usage: set PORT DATA", options.json);

    const std::string& typedPort = words[1];
    std::optional<Result> early;
    std::string data;
    if (*command == "set") {
        data = words[2];
        if (data == "-") {
            const cli::Input input = cli::readInput();
            // Ctrl+C at the prompt: nothing to say, the process ends by the
            // signal as main() lets go.
            if (!input.bytes && stopsignal::received() != 0)
                return kBadUsage;
            if (!input.bytes)
                return badUsage(command, "cannot read standard input: " + input.why, options.json);
            std::string why;
            const auto line = oneLine(*input.bytes, why);
            if (!line)
                return badUsage(command, why, options.json);
            data = *line;
        }
        early = refused(data);
    }
    serial::ComPort port;
    const Result r = early ? *early
                   : *command == "get" ? runGet(port, typedPort, options)
                                       : runSet(port, typedPort, data, options);
    port.close();
    if (options.json)
        printJson(command, typedPort, r);
    else
        printText(*command, r);
    return r.code;
}

} // namespace

int main(int argc, char* argv[])
{
    // Ctrl+C, kill, a closed terminal: the operation runs to its end (its
    // time-outs), the port closes as run()'s objects die, then the process
    // ends as the signal would have ended it.
    const stopsignal::ExitAsSignalled exitAsSignalled;
    cli::prepareStreams();
    int code = run(argc, argv);
    // Output that did not arrive is a failure of its own, whatever the
    // operation did: a script must not read success from a lost result.
    std::string why;
    if (!cli::flushStream(Stream::Out, why)) {
        say(Stream::Err, "project1-cli: cannot write standard output: " + why + "\n");
        code = kOutputFailed;
    }
    if (!cli::flushStream(Stream::Err, why))
        code = kOutputFailed; // nowhere left to say so
    return code;
}

// project1-cli: the window's Open + Get Data / Set Data, and the port list,
// for scripts and production lines. The same exchange as the window (same
// serial layer, operations, messages and text rule); no Qt. Exit codes and
// JSON are documented in packaging/man/project1-cli.1.

#include "cli/Console.h"
#include "cli/Json.h"
#ifdef PROJECT1_PRODUCTION
#include "cli/Production.h"
#endif
#include "core/Advice.h"
#include "core/Messages.h"
#include "core/StopSignal.h"
#include "serial/Transcript.h"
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
    "       project1-cli [--json] [--trace] [--strict] get PORT\n"
    "       project1-cli [--json] [--trace] [--verify] set PORT DATA\n"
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
    "and comes in as bytes, unchanged, through pipes and files. A terminal or\n"
    "console shows the module's text as the window does: UTF-8 as UTF-8,\n"
    "anything else byte by byte in the ANSI code page (Windows-1252 on Linux).\n"
    "On Windows, DATA and what a console types go to the module in the ANSI\n"
    "code page; a character that has none of its bytes is refused (exit 2),\n"
    "never replaced by another.\n"
    "Every line written ends in LF (after the data too); on a Windows console\n"
    "in CR LF, as the console expects.\n"
    "\n"
    "  --json         print one JSON object on standard output instead, and\n"
    "                 nothing on standard error\n"
    "  --strict       get: a reply that does not begin with \"#UD,\" and end\n"
    "                 with CR LF is a failure (exit 7), not only a warning\n"
    "  --verify       set: read the data back after storing it (exit 8 when\n"
    "                 the module holds something else)\n"
    "  --trace        get, set: each line sent and received, with its ms from\n"
    "                 the start, as text and hex on standard error (--json:\n"
    "                 an \"exchange\" array)\n"
    "  -h, /?, --help show this help\n"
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
    bool trace = false;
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
    // --trace: what went over the line, from just after the Open.
    std::optional<std::vector<serial::TranscriptEntry>> exchange;
    std::string exchangeText; // Transcript::both()
    std::string openNote;            // what Open did not check (a network port), if anything
};

// The entries as a JSON array: ms, direction, the bytes as text and as hex.
std::string exchangeJson(const std::vector<serial::TranscriptEntry>& entries)
{
    using cli::jsonString;
    std::string out = "[";
    for (const serial::TranscriptEntry& e : entries) {
        if (out.size() > 1)
            out += ",";
        out += "{\"ms\":" + std::to_string(e.offsetMs);
        out += ",\"direction\":" + jsonString(e.direction == serial::TranscriptEntry::Direction::Sent ? "sent" : "received");
        out += ",\"text\":" + jsonString(e.bytes) + ",\"hex\":" + jsonString(cli::hexOf(e.bytes));
        out += ",\"ok\":" + std::string(e.status.ok() ? "true" : "false") + "}";
    }
    return out + "]";
}

Result fromMessage(ExitCode code, const Message& m)
{
    Result r;
    r.code = code;
    r.message = m.text;
    r.reason = forCommandLine(m.reason); // no Open button to press here
    return r;
}

// DATA (from the command line or a console) with a character the ANSI code
// page has no byte for: refused before the port is touched.
Result noByteRefusal(const core::NoByte& missing, const char* where)
{
    Result r = fromMessage(kBadUsage, Message{MessageKind::Error, Messages::kCharacterNotSent, Reasons::noByte(missing, where)});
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
    if (!r.openNote.empty())
        out += ",\"note\":" + jsonString(r.openNote);
    if (r.wellFormed)
        out += std::string(",\"well_formed\":") + (*r.wellFormed ? "true" : "false");
    if (r.data)
        out += ",\"data\":" + jsonString(*r.data) + ",\"data_hex\":" + jsonString(cli::hexOf(*r.data));
    if (r.readBackTried) {
        out += ",\"read_back\":" + jsonOrNull(r.readBack);
        out += ",\"read_back_hex\":" + (r.readBack ? jsonString(cli::hexOf(*r.readBack)) : std::string("null"));
    }
    if (r.exchange)
        out += ",\"exchange\":" + exchangeJson(*r.exchange);
    out += "}\n";
    cli::writeStream(Stream::Out, out, Encoding::Utf8);
}

void printText(const std::string& command, const Result& r)
{
    if (!r.openNote.empty())
        say(Stream::Err, "project1-cli: note: " + r.openNote + "\n");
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
    if (r.exchange)
        say(Stream::Err, r.exchange->empty() ? std::string("project1-cli: nothing went over the line\n")
                                             : "project1-cli: sent (>) and received (<), in ms from the start:\n" + r.exchangeText);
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
    serial::Transcript transcript(port);
    const userdata::GetOutcome outcome = userdata::getData(transcript);
    const userdata::Reply reply = outcome.reply;
    Result r = fromMessage(exitCodeOf(reply.form), getMessageFor(outcome, port));
    r.device = port.devicePath();
    if (options.trace) {
        r.exchange = transcript.entries();
        r.exchangeText = transcript.both();
    }
    r.openNote = opened.what;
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
    serial::Transcript transcript(port);
    // --trace: the exchange goes with whichever result is returned.
    auto traced = [&](Result& r) -> Result {
        if (options.trace) {
            r.exchange = transcript.entries();
            r.exchangeText = transcript.both();
        }
        return r;
    };
    const userdata::SetOutcome outcome = userdata::setData(transcript, data);
    Result r = fromMessage(kDone, setMessageFor(outcome, port));
    r.device = port.devicePath();
    r.openNote = opened.what;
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
        return traced(r);

    // The module takes the SET line in before it answers the next GET.
    std::this_thread::sleep_for(userdata::kReplyPause);
    const userdata::GetOutcome back = userdata::getData(transcript);
    const userdata::Reply& reply = back.reply;
    if (reply.form == userdata::ReplyForm::NoReply || reply.form == userdata::ReplyForm::TooShort) {
        // Stored, but not confirmed: the read-back's failure is the outcome.
        const Message m = getMessageFor(back, port);
        r.before = {r.message};
        r.code = exitCodeOf(reply.form);
        r.message = m.text;
        r.reason = m.reason;
        return traced(r);
    }
    r.readBackTried = true;
    r.wellFormed = reply.wellFormed;
    if (reply.form == userdata::ReplyForm::Data)
        r.readBack = reply.data;
    if (reply.form == userdata::ReplyForm::Data && reply.wellFormed && reply.data == data)
        return traced(r);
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
    return traced(r);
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

int run(const std::vector<cli::Argument>& args)
{
#ifdef PROJECT1_PRODUCTION
    // run and report have options of their own (cli/Production.cpp).
    for (const cli::Argument& argument : args) {
        const std::string& word = argument.bytes;
        if (word == "--json")
            continue;
        if (!argument.missing && (word == "run" || word == "report")) {
            bool json = false;
            for (const cli::Argument& a : args)
                json = json || a.bytes == "--json";
            std::vector<std::string> words;
            for (const cli::Argument& a : args) {
                // Keep or refuse, never alter: a text with no byte in the
                // code page is refused before any module is touched.
                if (a.missing)
                    return badUsage(word, "an argument holds " + core::noByteText(*a.missing), json);
                words.push_back(a.bytes);
            }
            return word == "run" ? cli::runCommand(words) : cli::reportCommand(words);
        }
        break;
    }
#endif
    Options options;
    std::vector<std::string> words;
    std::vector<const cli::Argument*> wordArgs; // where each word came from
    std::optional<std::string> optionError;
    bool optionsEnded = false;
    for (const cli::Argument& argument : args) {
        const std::string& arg = argument.bytes;
        if (!optionsEnded && !argument.missing && (arg == "-h" || arg == "/?" || arg == "--help")) {
            // -h and /? as Windows console programs and most others answer.
            say(Stream::Out, usage());
#ifdef PROJECT1_PRODUCTION
            say(Stream::Out, std::string("\n") + cli::kProductionUsage);
#endif
            return kDone;
        }
        if (optionsEnded || argument.missing || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            words.push_back(arg);
            wordArgs.push_back(&argument);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (arg == "--verify") {
            options.verify = true;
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
    if (options.trace && *command == "ports")
        return badUsage(command, "--trace goes with get or set", options.json);
    if (*command == "ports") {
        if (words.size() != 1)
            return badUsage(command, "ports takes no arguments", options.json);
        return runPorts(options.json);
    }
    if (*command == "get" && words.size() != 2)
        return badUsage(command, "usage: get PORT", options.json);
    if (*command == "set" && words.size() != 3)
        return badUsage(command, "usage: set PORT DATA", options.json);
    // A character typed that the ANSI code page has no byte for (Windows):
    // refused, never sent as another.
    if (wordArgs[1]->missing)
        return badUsage(command, "PORT holds " + core::noByteText(*wordArgs[1]->missing), options.json);
    const bool dataMissing = *command == "set" && wordArgs[2]->missing;

    const std::string& typedPort = words[1];
    std::optional<Result> early;
    std::string data;
    if (dataMissing) {
        early = noByteRefusal(*wordArgs[2]->missing, "DATA:");
    } else if (*command == "set") {
        data = words[2];
        if (data == "-") {
            const cli::Input input = cli::readInput();
            if (input.missing) {
                early = noByteRefusal(*input.missing, "The line typed:");
            } else {
                // Ctrl+C at the prompt: nothing to say, the process ends by
                // the signal as main() lets go.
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
        }
        if (!early)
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

namespace {

int mainWith(const std::vector<cli::Argument>& args)
{
    // Ctrl+C, kill, a closed terminal: the operation runs to its end (its
    // time-outs), the port closes as run()'s objects die, then the process
    // ends as the signal would have ended it.
    const stopsignal::ExitAsSignalled exitAsSignalled;
    cli::prepareStreams();
    int code = run(args);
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

} // namespace

// Windows: wmain, so that the arguments arrive as typed, not best-fitted
// to the ANSI code page by the C runtime.
#ifdef _WIN32
int wmain(int argc, wchar_t* argv[])
#else
int main(int argc, char* argv[])
#endif
{
    return mainWith(cli::arguments(argc, argv));
}

// project1-cli: the window's Open + Get Data / Set Data, and the port list,
// for scripts and production lines. The same exchange as the window (same
// serial layer, operations and messages); no Qt. Exit codes and JSON are
// documented in packaging/man/project1-cli.1.

#include "core/Advice.h"
#include "core/Messages.h"
#include "serial/comport.h"
#include "serial/ports.h"
#include "userdata/userdata.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

enum ExitCode {
    kDone = 0,
    kModuleEmpty = 1,
    kBadUsage = 2,
    kCannotOpen = 3,
    kWriteFailed = 4,
    kNoReply = 5,    // Read Data Fail #1
    kShortReply = 6, // Read Data Fail #2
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
    }
    return "?";
}

// The help text is the platform's own (core/Advice_*.cpp): Windows advice on Windows.


// JSON string: valid UTF-8 passes as it is; a text that is not UTF-8 is
// given byte for byte as U+0000-U+00FF (the exact bytes are in *_hex).
bool validUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2))
            return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += n;
    }
    return true;
}

std::string jsonString(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    const bool utf8 = validUtf8(s);
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80)) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string hexOf(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

struct Result {
    ExitCode code = kDone;
    std::string message;
    std::string reason;
    std::optional<std::string> data; // get: what the module holds
    std::string device;
};

void printJson(const std::string& command, const std::string& port, const Result& r)
{
    std::string out = "{\"command\":" + jsonString(command);
    if (!port.empty())
        out += ",\"port\":" + jsonString(port) + ",\"device\":" + jsonString(r.device);
    out += ",\"outcome\":" + jsonString(outcomeName(r.code));
    out += ",\"exit_code\":" + std::to_string(static_cast<int>(r.code));
    out += ",\"message\":" + jsonString(r.message);
    out += ",\"reason\":" + jsonString(r.reason);
    if (r.data)
        out += ",\"data\":" + jsonString(*r.data) + ",\"data_hex\":" + jsonString(hexOf(*r.data));
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void printText(const Result& r)
{
    if (r.data) {
        // The data exactly as the module sent it, then a newline.
        std::fwrite(r.data->data(), 1, r.data->size(), stdout);
        std::fputc('\n', stdout);
    } else if (!r.message.empty()) {
        std::fprintf(stderr, "%s\n", r.message.c_str());
    }
    if (!r.reason.empty())
        std::fprintf(stderr, "%s\n", r.reason.c_str());
}

Result fromMessage(ExitCode code, const Message& m)
{
    return {code, m.text, m.reason, std::nullopt, {}};
}

Result runGet(serial::ComPort& port, const std::string& typed)
{
    const serial::Status opened = port.open(typed);
    if (!opened.ok()) {
        Result r = fromMessage(kCannotOpen, openMessageFor(opened, port));
        r.device = port.devicePath();
        return r;
    }
    const userdata::GetOutcome outcome = userdata::getData(port);
    const userdata::ReplyForm form = outcome.reply.form;
    Result r = fromMessage(kDone, getMessageFor(outcome, port));
    r.device = port.devicePath();
    switch (form) {
    case userdata::ReplyForm::Data:
        r.data = outcome.reply.data;
        r.message.clear(); // the data itself is the message; it goes to stdout
        break;
    case userdata::ReplyForm::NotSet: r.code = kModuleEmpty; break;
    case userdata::ReplyForm::TooShort: r.code = kShortReply; break;
    case userdata::ReplyForm::NoReply: r.code = kNoReply; break;
    }
    return r;
}

Result runSet(serial::ComPort& port, const std::string& typed, const std::string& data)
{
    // Refused data is a fault of the command line: say so before touching the port.
    if (data.empty() || userdata::hasLineBreak(data)) {
        const userdata::SetOutcome refused{data.empty() ? userdata::SetResult::Empty : userdata::SetResult::LineBreak, {}};
        return fromMessage(kBadUsage, setMessageFor(refused, port));
    }
    const serial::Status opened = port.open(typed);
    if (!opened.ok()) {
        Result r = fromMessage(kCannotOpen, openMessageFor(opened, port));
        r.device = port.devicePath();
        return r;
    }
    const userdata::SetOutcome outcome = userdata::setData(port, data);
    Result r = fromMessage(kDone, setMessageFor(outcome, port));
    r.device = port.devicePath();
    switch (outcome.result) {
    case userdata::SetResult::Sent: break;
    case userdata::SetResult::Empty:
    case userdata::SetResult::LineBreak:
    case userdata::SetResult::TooLong: r.code = kBadUsage; break;
    case userdata::SetResult::WriteFailed: r.code = kWriteFailed; break;
    }
    return r;
}

int runPorts(bool json)
{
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
            out += ",\"console\":";
            out += p.console ? "true" : "false";
            out += ",\"description\":" + jsonString(p.description());
            out += "}";
        }
        out += "]}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        return kDone;
    }
    if (ports.empty())
        std::fprintf(stderr, "No serial ports found.\n");
    // One port a line, tab-separated: what to type, the device, a description.
    for (const serial::PortInfo& p : ports)
        std::printf("%s\t%s\t%s\n", p.typeText.c_str(), p.fullName().c_str(), p.description().c_str());
    return kDone;
}

int badUsage(const std::string& what, bool json)
{
    std::fprintf(stderr, "project1-cli: %s\nTry 'project1-cli --help'.\n", what.c_str());
    if (json)
        printJson("", "", Result{kBadUsage, what, {}, std::nullopt, {}});
    return kBadUsage;
}

// One line of standard input without its line end (LF, or CR LF as a file
// written on Windows has); nothing when the input is empty.
std::optional<std::string> lineFromStdin()
{
    std::string line;
    if (!std::getline(std::cin, line) && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

int main(int argc, char* argv[])
{
#ifdef _WIN32
    // The data's bytes go out as they came: no CR added before an LF in them.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    bool json = false;
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            words.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help") {
            std::fputs(advice::cliHelp(), stdout);
            return kDone;
        } else if (arg == "--version") {
            std::printf("project1-cli %s\n", PROJECT1_VERSION);
            return kDone;
        } else {
            return badUsage("unknown option " + arg, json);
        }
    }
    if (words.empty())
        return badUsage("a command is needed: ports, get or set", json);

    const std::string& command = words[0];
    if (command == "ports") {
        if (words.size() != 1)
            return badUsage("ports takes no arguments", json);
        return runPorts(json);
    }
    if (command != "get" && command != "set")
        return badUsage("unknown command " + command, json);
    if (command == "get" && words.size() != 2)
        return badUsage("usage: get PORT", json);
    if (command == "set" && words.size() != 3)
        return badUsage("usage: set PORT DATA", json);

    std::string data;
    if (command == "set") {
        data = words[2];
        if (data == "-") {
            const auto line = lineFromStdin();
            if (!line)
                return badUsage("no line on standard input", json);
            data = *line;
        }
    }
    serial::ComPort port;
    const Result r = command == "get" ? runGet(port, words[1]) : runSet(port, words[1], data);
    port.close();
    if (json)
        printJson(command, words[1], r);
    else
        printText(r);
    std::fflush(stdout);
    return r.code;
}

/*
 * Builds serial values from a format and checks values and the engine's settings before they are
 * used. placeholderOf() is the one parser of the format, shared by formatSerial() and
 * checkConfig(), so both accept the same formats. The checks return the reason for a refusal as
 * text, and an empty string means accepted.
 */
#include "production/Engine.h"
#include "userdata/userdata.h"

#include <charconv>

namespace production {

namespace {

// For "MOD-{n:06}" begin is 4, end is 10 and width is 6.
struct Placeholder {
    std::size_t begin = 0, end = 0; // [begin, end) of "{n...}"
    int width = 0;                  // {n:0W}: W; {n}: 0
};

// Exactly one "{n}" or "{n:0W}" (W 1..20); no other brace.
std::optional<Placeholder> placeholderOf(std::string_view format)
{
    std::optional<Placeholder> found;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '}')
            return std::nullopt;
        if (format[i] != '{')
            continue;
        const std::size_t close = format.find('}', i);
        // An unclosed brace or a second placeholder makes the whole format invalid.
        if (close == std::string_view::npos || found)
            return std::nullopt;
        const std::string_view inside = format.substr(i + 1, close - i - 1);
        Placeholder p{i, close + 1, 0};
        if (inside != "n") {
            // The shortest padded form is "n:0" and one digit, so fewer than four characters
            // cannot match.
            if (inside.size() < 4 || inside.substr(0, 3) != "n:0")
                return std::nullopt;
            const std::string_view digits = inside.substr(3);
            // The end pointer must reach the last character, or "{n:06x}" would pass as width 6.
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p.width);
            if (ec != std::errc{} || ptr != digits.data() + digits.size() || p.width < 1 || p.width > 20)
                return std::nullopt;
        }
        found = p;
        // Jumps to the closing brace, and the loop's ++i then passes it; otherwise the test for a
        // stray '}' would refuse every placeholder.
        i = close;
    }
    return found;
}

std::string refusalWords(userdata::SetResult r)
{
    switch (r) {
    case userdata::SetResult::Empty: return "it is empty";
    case userdata::SetResult::LineBreak: return "it holds a line break";
    case userdata::SetResult::ZeroByte: return "it holds a zero byte, which the module's reply would end at";
    case userdata::SetResult::BeginsNotSet:
        return "it begins with NOTSET, which the module's reply for no data begins with: it could never be read back";
    case userdata::SetResult::TooLong:
        return "it is longer than " + std::to_string(userdata::kMaxSetDataSize) + " bytes";
    default: return "it cannot be sent";
    }
}

std::string judged(const std::string& what, const std::string& value)
{
    if (const auto refusal = userdata::refusalOf(value))
        return what + " is refused: " + refusalWords(*refusal);
    // Tested here as well, so a zero byte is refused whatever refusalOf() lets through.
    if (value.find('\0') != std::string::npos)
        return what + " is refused: it holds a zero byte, which the module's reply would end at";
    return {};
}

} // namespace

// Gives no value for an invalid format or a negative number, so callers must check both or test
// the result.
std::optional<std::string> formatSerial(std::string_view format, std::int64_t n)
{
    const auto p = placeholderOf(format);
    if (!p || n < 0)
        return std::nullopt;
    std::string digits = std::to_string(n);
    // The width is a minimum and nothing is cut: with {n:06}, 42 becomes "000042" and 1234567
    // stays as it is.
    if (static_cast<int>(digits.size()) < p->width)
        digits.insert(0, static_cast<std::size_t>(p->width) - digits.size(), '0');
    return std::string(format.substr(0, p->begin)) + digits + std::string(format.substr(p->end));
}

std::string checkValue(const std::string& what, const std::string& value)
{
    return judged(what, value);
}

// Returns the first problem found, in the order ports, values, policy.
std::string checkConfig(const EngineConfig& config)
{
    if (config.ports.empty())
        return "no port given";
    for (std::size_t i = 0; i < config.ports.size(); ++i)
        for (std::size_t j = i + 1; j < config.ports.size(); ++j)
            if (config.ports[i] == config.ports[j])
                return "port " + config.ports[i] + " is given twice";
    const ValueSpec& v = config.values;
    switch (v.kind) {
    case ValueKind::Serial: {
        if (!placeholderOf(v.format))
            return "--serial " + v.format + ": the format must hold exactly one {n} or {n:0W} (W from 1 to 20)";
        // This test and the format test above must come before the judged() call, which
        // dereferences formatSerial()'s result unchecked.
        if (v.first < 0)
            return "--first must not be negative";
        // Each drawn value is judged again before its Set; a counter that
        // grows past the limit stops the run there.
        if (auto why = judged("--serial " + v.format, *formatSerial(v.format, v.first)); !why.empty())
            return why;
        break;
    }
    case ValueKind::File: {
        // An empty list would pass the loop below without a word.
        if (v.lines.empty())
            return "--values " + v.listName + ": no values in it";
        for (std::size_t i = 0; i < v.lines.size(); ++i)
            if (auto why = judged("--values " + v.listName + " line " + std::to_string(i + 1), v.lines[i]); !why.empty())
                return why;
        break;
    }
    case ValueKind::Fixed:
        if (auto why = judged("--value", v.text); !why.empty())
            return why;
        break;
    case ValueKind::Line: break; // each line is judged as it is read
    }
    // Applies to every value kind, so the cases above break out of the switch rather than return
    // success.
    if (config.policy.mode == Policy::Mode::ExpectOld && config.policy.expectOld.empty())
        return "--expect-old needs the text the module must hold";
    return {};
}

} // namespace production

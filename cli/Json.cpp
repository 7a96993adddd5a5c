/*
 * Turns bytes into JSON string literals and hex text; both functions share one digit table,
 * indexed by a byte's high and then low four bits.
 */
#include "cli/Json.h"

#include "core/TextRules.h"

namespace cli {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string jsonString(std::string_view bytes)
{
    const std::string text = core::textFromModule(bytes);
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string hexOf(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

} // namespace cli

#include "core/TextRules.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace core {

namespace {

// Windows-1252's bytes 0x80-0x9F; 0xA0-0xFF are Latin-1's. The five bytes
// Windows-1252 leaves undefined get five visible squares of their own: no
// byte vanishes or looks like another.
constexpr std::array<char16_t, 32> kCp1252High = {
    u'\u20AC', u'\u25A1', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021', // 80-87
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u25A2', u'\u017D', u'\u25A3', // 88-8F
    u'\u25A4', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014', // 90-97
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u25A5', u'\u017E', u'\u0178', // 98-9F
};

bool inRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

} // namespace

bool isUtf8(std::string_view bytes)
{
    // RFC 3629, section 4: the second byte's range depends on the first.
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char c = at(i);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (inRange(c, 0xC2, 0xDF)) {
            length = 2;
        } else if (c == 0xE0) {
            length = 3, low = 0xA0;
        } else if (inRange(c, 0xE1, 0xEC) || inRange(c, 0xEE, 0xEF)) {
            length = 3;
        } else if (c == 0xED) {
            length = 3, high = 0x9F; // no surrogates
        } else if (c == 0xF0) {
            length = 4, low = 0x90;
        } else if (inRange(c, 0xF1, 0xF3)) {
            length = 4;
        } else if (c == 0xF4) {
            length = 4, high = 0x8F; // nothing above U+10FFFF
        } else {
            return false; // 80-C1, F5-FF never begin a character
        }
        if (n - i < length || !inRange(at(i + 1), low, high))
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (!inRange(at(i + k), 0x80, 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

char32_t windows1252Char(unsigned char byte)
{
    if (byte >= 0x80 && byte < 0xA0)
        return kCp1252High[byte - 0x80];
    if (byte == 0xAD)
        return U'\u2010'; // the soft hyphen is drawn only where a line breaks
    return byte;
}

void appendUtf8(std::string& out, char32_t c)
{
    auto byte = [&](std::uint32_t b) { out += static_cast<char>(static_cast<unsigned char>(b)); };
    const auto v = static_cast<std::uint32_t>(c);
    if (v < 0x80) {
        byte(v);
    } else if (v < 0x800) {
        byte(0xC0 | (v >> 6));
        byte(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        byte(0xE0 | (v >> 12));
        byte(0x80 | ((v >> 6) & 0x3F));
        byte(0x80 | (v & 0x3F));
    } else {
        byte(0xF0 | (v >> 18));
        byte(0x80 | ((v >> 12) & 0x3F));
        byte(0x80 | ((v >> 6) & 0x3F));
        byte(0x80 | (v & 0x3F));
    }
}

std::string noByteText(const NoByte& missing)
{
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(missing.codePoint));
    // Characters nobody sees (spaces of other widths, joiners, marks of
    // direction, variation selectors) are also named by their number.
    const char32_t c = missing.codePoint;
    const bool unseen = (c >= 0x2000 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
    std::string which = missing.character.empty() ? std::string(number) : "\"" + missing.character + "\"";
    if (!missing.character.empty() && unseen)
        which += std::string(" (") + number + ")";
    return which + " at " + std::to_string(missing.position) + " has no byte in code page "
        + std::to_string(missing.codePage);
}

std::string textFromModule(std::string_view bytes)
{
    if (isUtf8(bytes))
        return std::string(bytes);
    // One byte that is not UTF-8 makes the whole text Windows-1252: a byte
    // is never read half one way, half the other.
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes)
        appendUtf8(text, windows1252Char(static_cast<unsigned char>(c)));
    return text;
}

} // namespace core

#pragma once

// How the module's bytes become text, without Qt, for every front end: the
// Qt window shows it, the command-line program writes it into its JSON. The
// module stores bytes; a reply that is UTF-8 as a whole is UTF-8, any other
// is read byte for byte as Windows-1252 (docs/encoding.md).

#include <string>
#include <string_view>

namespace core {

// True when `bytes` is UTF-8 as RFC 3629 defines it: shortest forms only, no
// surrogates (U+D800-U+DFFF), nothing above U+10FFFF.
bool isUtf8(std::string_view bytes);

// The character a byte stands for when the text is not UTF-8: Windows-1252,
// with its five undefined bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D as U+25A1 to
// U+25A5 and the soft hyphen 0xAD as U+2010, so that every byte is one
// visible character of its own. Bytes below 0x80 are ASCII.
char32_t windows1252Char(unsigned char byte);

// The module's bytes as text, in UTF-8: unchanged when they are UTF-8,
// otherwise each byte its windows1252Char(). Always valid UTF-8, never
// U+FFFD, a byte order mark kept.
std::string textFromModule(std::string_view bytes);

// A character typed that the ANSI code page has no byte for (Windows).
struct NoByte {
    std::string character; // as UTF-8; empty for a lone surrogate
    char32_t codePoint = 0;
    std::size_t position = 0; // 1 for the first character
    unsigned codePage = 0;

    bool operator==(const NoByte&) const = default;
};

// "\"Ł\" at 1 has no byte in code page 1252", in UTF-8; a character one
// cannot see is also named by its number (U+200B).
std::string noByteText(const NoByte& missing);

// `c` (at most U+10FFFF, no surrogate) appended to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t c);

} // namespace core

#pragma once

// How bytes travel between the Windows tests and winrig: as hex text, so
// that any byte, zero and line ends included, fits in one line of the
// rig's protocol. "-" stands for no bytes. Used on both sides of the rig.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace hexwire {

inline std::string encode(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += digits[u >> 4];
        out += digits[u & 0xf];
    }
    return out.empty() ? "-" : out;
}

inline std::optional<std::string> decode(std::string_view text)
{
    if (text == "-")
        return std::string();
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc{} || end != text.data() + i + 2)
            return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

} // namespace hexwire

// The UTF-8 check, the text rule for the module's bytes and the command-line
// program's JSON strings, on arbitrary bytes, against a UTF-8 decoder and a
// JSON reader written apart from them (tests/support/strictjson).
#include "cli/Json.h"
#include "core/TextRules.h"
#include "fuzz/check.h"
#include "strictjson.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Windows-1252 as its code chart lists it, with the program's five squares
// for the bytes it leaves undefined and a plain hyphen for the soft one.
char32_t chartCharacter(unsigned char b)
{
    switch (b) {
    case 0x80: return 0x20AC; case 0x81: return 0x25A1; case 0x82: return 0x201A; case 0x83: return 0x0192;
    case 0x84: return 0x201E; case 0x85: return 0x2026; case 0x86: return 0x2020; case 0x87: return 0x2021;
    case 0x88: return 0x02C6; case 0x89: return 0x2030; case 0x8A: return 0x0160; case 0x8B: return 0x2039;
    case 0x8C: return 0x0152; case 0x8D: return 0x25A2; case 0x8E: return 0x017D; case 0x8F: return 0x25A3;
    case 0x90: return 0x25A4; case 0x91: return 0x2018; case 0x92: return 0x2019; case 0x93: return 0x201C;
    case 0x94: return 0x201D; case 0x95: return 0x2022; case 0x96: return 0x2013; case 0x97: return 0x2014;
    case 0x98: return 0x02DC; case 0x99: return 0x2122; case 0x9A: return 0x0161; case 0x9B: return 0x203A;
    case 0x9C: return 0x0153; case 0x9D: return 0x25A5; case 0x9E: return 0x017E; case 0x9F: return 0x0178;
    case 0xAD: return 0x2010;
    default: return b;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto decoded = strictjson::decodeUtf8(bytes);
    FUZZ_CHECK(core::isUtf8(bytes) == decoded.has_value());

    // What the window shows: the characters themselves, or one per byte.
    std::u32string shown;
    if (decoded) {
        shown = *decoded;
    } else {
        for (const char c : bytes)
            shown.push_back(chartCharacter(static_cast<unsigned char>(c)));
    }
    const std::string text = core::textFromModule(bytes);
    FUZZ_CHECK(strictjson::decodeUtf8(text) == shown);

    // The JSON string reads back, strictly, as exactly that text.
    const std::string json = cli::jsonString(bytes);
    const auto value = strictjson::parse(json);
    FUZZ_CHECK(value.has_value());
    FUZZ_CHECK(value->type == strictjson::Value::Type::String);
    FUZZ_CHECK(value->text == text);
    for (const char c : json)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

    const std::string hex = cli::hexOf(bytes);
    FUZZ_CHECK(hex.size() == 2 * size);
    for (std::size_t i = 0; i < size; ++i)
        FUZZ_CHECK(std::stoul(hex.substr(2 * i, 2), nullptr, 16) == data[i]);
    return 0;
}

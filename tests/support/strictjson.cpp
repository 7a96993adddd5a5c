/*
 * Parses one JSON text into a tree of Values by recursive descent and refuses anything outside the
 * grammar, as well as duplicate member names and nesting that is too deep. parse() runs a Parser,
 * whose document() checks the whole input as UTF-8, reads one value and lets only whitespace
 * follow. The reading methods share the position i_: each starts there, moves it past what it
 * took, and returns nothing on failure. That failure passes up through the callers, while error
 * keeps the first message.
 */
#include "strictjson.h"

#include <cstdint>
#include <cstdlib>

namespace strictjson {

// The pointer leads into `members` and holds only until that list changes. The parser fills the
// list for objects alone, so on its other values this gives nullptr.
const Value* Value::find(std::string_view name) const
{
    for (const Member& m : members) {
        if (m.name == name)
            return &m.value;
    }
    return nullptr;
}

// The high bits of the lead byte give the length, and each following byte adds six bits: E2 82 AC
// goes 0x2, 0x82, 0x20AC. One malformed sequence refuses the whole text; empty input gives an
// empty string.
std::optional<std::u32string> decodeUtf8(std::string_view bytes)
{
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        int length = 0;
        std::uint32_t cp = 0;
        if ((lead & 0x80) == 0)
            length = 1, cp = lead;
        else if ((lead & 0xE0) == 0xC0)
            length = 2, cp = lead & 0x1F;
        else if ((lead & 0xF0) == 0xE0)
            length = 3, cp = lead & 0x0F;
        else if ((lead & 0xF8) == 0xF0)
            length = 4, cp = lead & 0x07;
        else
            return std::nullopt;
        // Checked before the loop, so that a sequence cut off at the end is not read past it.
        if (bytes.size() - i < static_cast<std::size_t>(length))
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Each code point has one valid length: C0 80 would decode to 0 in two bytes where one is
        // enough, so it is refused. Surrogates are refused too.
        const int shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (shortest != length || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(static_cast<char32_t>(cp));
        i += static_cast<std::size_t>(length);
    }
    return out;
}

namespace {

// Appends one code point as UTF-8, the reverse of decodeUtf8: 0x20AC becomes E2 82 AC. It checks
// nothing itself; string() passes no surrogates and nothing above 0x10FFFF.
void put(std::string& out, std::uint32_t cp)
{
    auto b = [&](std::uint32_t v) { out.push_back(static_cast<char>(static_cast<std::uint8_t>(v))); };
    if (cp < 0x80) {
        b(cp);
    } else if (cp < 0x800) {
        b(0xC0 | (cp >> 6)), b(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        b(0xE0 | (cp >> 12)), b(0x80 | ((cp >> 6) & 0x3F)), b(0x80 | (cp & 0x3F));
    } else {
        b(0xF0 | (cp >> 18)), b(0x80 | ((cp >> 12) & 0x3F)), b(0x80 | ((cp >> 6) & 0x3F)), b(0x80 | (cp & 0x3F));
    }
}

// Good for one document. i_ never exceeds s_.size(), which the subtraction in hex4() and the
// substr() calls rely on. s_ is only a view, so the text must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::optional<Value> document()
    {
        // Done first, so that string() can copy bytes from 0x80 up unchecked. i_ has not moved
        // yet, so this error names byte 0 wherever the bad byte is.
        if (!decodeUtf8(s_))
            return fail("not UTF-8");
        skip();
        auto v = value(0);
        if (!v)
            return std::nullopt;
        skip();
        if (i_ != s_.size())
            return fail("text after the value");
        return v;
    }

    std::string error;

private:
    std::optional<Value> fail(const std::string& why)
    {
        // The position is where reading stopped, which can be just past the culprit: for "\q" with
        // its quotes, the unknown escape is reported at byte 3.
        if (error.empty())
            error = why + " at byte " + std::to_string(i_);
        return std::nullopt;
    }

    void skip()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    bool literal(std::string_view word)
    {
        // substr() clips at the end of the text, so a word cut short compares unequal. i_ moves
        // only on a match, which lets value() try one word after another.
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    std::optional<Value> value(int depth)
    {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 64
        // arrays or objects may enclose a value and a 65th is refused.
        if (depth > 64)
            return fail("too deep");
        if (i_ >= s_.size())
            return fail("value expected");
        Value v;
        const char c = s_[i_];
        if (c == '{')
            return object(depth);
        if (c == '[')
            return array(depth);
        if (c == '"') {
            auto t = string();
            if (!t)
                return std::nullopt;
            v.type = Value::Type::String;
            v.text = std::move(*t);
            return v;
        }
        if (literal("true")) {
            v.type = Value::Type::Bool, v.boolean = true;
            return v;
        }
        if (literal("false")) {
            v.type = Value::Type::Bool;
            return v;
        }
        // No field is set: a default-made Value stands for null.
        if (literal("null"))
            return v;
        // Whatever else begins here ends up in number(), which reports "value expected" if it is
        // no number either.
        return number();
    }

    std::optional<Value> number()
    {
        const std::size_t start = i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            return i_ > from;
        };
        if (i_ < s_.size() && s_[i_] == '-')
            ++i_;
        // Nothing more is taken after a leading zero: "01" reads as 0, and the caller then refuses
        // the 1.
        if (i_ < s_.size() && s_[i_] == '0')
            ++i_;
        else if (!digits())
            return fail("value expected");
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits())
                return fail("digits expected after '.'");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                ++i_;
            if (!digits())
                return fail("digits expected in exponent");
        }
        Value v;
        v.type = Value::Type::Number;
        // strtod needs a terminated string, hence the copy. The grammar is already checked, so
        // forms only strtod knows, such as "inf" or hexadecimal, do not get here. A number too
        // large, such as 1e999, becomes infinity.
        v.number = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
        return v;
    }

    // Reads exactly four hexadecimal digits of either case, four bits each: "00e9" gives 0xE9.
    // After a bad digit i_ stands past it, which is no matter, since the callers give up.
    std::optional<std::uint32_t> hex4()
    {
        if (s_.size() - i_ < 4)
            return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> string()
    {
        ++i_; // the opening quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) {
                fail("unterminated string");
                return std::nullopt;
            }
            const auto c = static_cast<std::uint8_t>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) {
                fail("raw control character in a string");
                return std::nullopt;
            }
            // In UTF-8 the bytes of a longer sequence are all 0x80 or above, so none can pass for
            // a quote or backslash, and copying byte by byte keeps them whole.
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= s_.size()) {
                fail("unterminated escape");
                return std::nullopt;
            }
            const char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = hex4();
                if (!cp) {
                    fail("bad \\u escape");
                    return std::nullopt;
                }
                // A low half is valid only right after a high one, where the branch below takes
                // it.
                if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                    fail("lone low surrogate");
                    return std::nullopt;
                }
                if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                    if (!literal("\\u")) {
                        fail("lone high surrogate");
                        return std::nullopt;
                    }
                    const auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                        fail("high surrogate without its low half");
                        return std::nullopt;
                    }
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                put(out, *cp);
                break;
            }
            default:
                fail("unknown escape");
                return std::nullopt;
            }
        }
    }

    std::optional<Value> array(int depth)
    {
        ++i_;
        Value v;
        v.type = Value::Type::Array;
        skip();
        // The empty array is settled here because the loop wants a value each time round; that is
        // also what refuses the trailing comma in "[1,]".
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return v;
        }
        for (;;) {
            skip();
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            v.items.push_back(std::move(*item));
            skip();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return v;
            }
            return fail("',' or ']' expected");
        }
    }

    std::optional<Value> object(int depth)
    {
        ++i_;
        Value v;
        v.type = Value::Type::Object;
        skip();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return v;
        }
        for (;;) {
            skip();
            // Also refuses a trailing comma, as in {"a":1,}, because a name must follow it.
            if (i_ >= s_.size() || s_[i_] != '"')
                return fail("member name expected");
            auto name = string();
            if (!name)
                return std::nullopt;
            if (v.find(*name))
                return fail("duplicate member \"" + *name + "\"");
            skip();
            if (i_ >= s_.size() || s_[i_] != ':')
                return fail("':' expected");
            ++i_;
            skip();
            auto item = value(depth + 1);
            if (!item)
                return std::nullopt;
            // Members keep the order of the text.
            v.members.push_back(Member{std::move(*name), std::move(*item)});
            skip();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return v;
            }
            return fail("',' or '}' expected");
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

} // namespace

// `error` may be null; it is written only on failure and left alone on success.
std::optional<Value> parse(std::string_view json, std::string* error)
{
    Parser p(json);
    auto v = p.document();
    if (!v && error)
        *error = p.error;
    return v;
}

} // namespace strictjson

#pragma once

// A small strict JSON reader for tests (RFC 8259, with I-JSON's limits: no
// lone surrogate escapes, no duplicate member names), and a UTF-8 decoder
// written from the definition, independent of the program's own check.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strictjson {

struct Member;

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text; // String: UTF-8
    std::vector<Value> items;
    std::vector<Member> members; // in order

    const Value* find(std::string_view name) const;
    bool isNull() const { return type == Type::Null; }
};

struct Member {
    std::string name;
    Value value;
};

// The one value `json` holds (surrounding white space allowed), or none with
// `error` saying where and why.
std::optional<Value> parse(std::string_view json, std::string* error = nullptr);

// The code points of `bytes`, or none when they are not UTF-8: each sequence
// is decoded by its bit pattern and then must be the shortest encoding of a
// scalar value (no surrogate, at most U+10FFFF).
std::optional<std::u32string> decodeUtf8(std::string_view bytes);

} // namespace strictjson

#pragma once

// The command-line program's JSON values, always valid UTF-8 whatever the
// bytes they are made from.

#include <string>
#include <string_view>

namespace cli {

// A JSON string (quotes included) of core::textFromModule(bytes): the text
// the window shows for them. '"' and '\' are escaped, control characters
// (below U+0020, and U+007F) written as \u00XX; everything else as UTF-8.
std::string jsonString(std::string_view bytes);

// The bytes as lower-case hex digits, two a byte.
std::string hexOf(std::string_view bytes);

} // namespace cli

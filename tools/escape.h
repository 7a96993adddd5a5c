#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Raw line bytes in a readable form for logs: CR, LF, tab, backslash and
// anything unprintable become escapes, so every entry stays on one line.
std::string escaped(std::string_view bytes);

// The reverse of escaped(); none when `text` holds an escape it does not make.
std::optional<std::string> unescaped(std::string_view text);

} // namespace sim

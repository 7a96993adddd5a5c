#pragma once

// The Windows program's text between UTF-16 (what Windows types, shows and
// passes as arguments) and the module's bytes. Windows only (WinText_win.cpp).
// Keep or refuse, never alter: text goes to the module as the bytes of the
// ANSI code page, and a character that code page has no byte for is refused,
// never replaced by a look-alike (no best fit). Shown by the one rule of
// core/TextRules.h: UTF-8 as UTF-8, anything else byte by byte in the ANSI
// code page.

#include "core/TextRules.h"

#include <optional>
#include <string>
#include <string_view>

namespace core::win {

struct AnsiText {
    std::string bytes;              // when nothing is missing
    std::optional<NoByte> missing;  // the first character with no byte
};

// `text` in code page `codePage` (0: the system's ANSI code page).
AnsiText ansiFromWide(std::wstring_view text, unsigned codePage = 0);

// How `bytes` are shown: UTF-8 when they are UTF-8 as a whole, otherwise
// byte by byte in the ANSI code page (on Windows-1252 systems exactly
// core::textFromModule, the Linux program's rule).
std::wstring shownWide(std::string_view bytes);

// UTF-8 (or the ANSI bytes of shownWide's rule) as UTF-16 for the wide APIs.
std::wstring wideFromUtf8(std::string_view utf8);

} // namespace core::win

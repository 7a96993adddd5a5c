#pragma once

// One module, one rendering: the bytes a module may hold and the text every
// output shows for them (UTF-8 here), on both systems: the windows, `get`
// on a terminal or console, and `--json get`. Shared by the Linux tests and
// the Windows ones under Wine (whose ANSI code page is Windows-1252).

#include <ostream>
#include <string>

namespace renderings {

struct Row {
    const char* label;
    std::string bytes; // what the module holds
    std::string shown; // what is shown, in UTF-8
};

// GoogleTest names a row by its label, not by its bytes.
inline void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

inline const Row kRows[] = {
    {"ascii", "hello 5", "hello 5"},
    {"utf8_from_the_linux_program", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC" "5", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC" "5"},
    {"ansi_from_the_windows_program", "Gr\xFC\xDF" "e \x80" "5", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC" "5"},
    {"utf8_four_bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"undefined_1252_byte_visible", "a\x81z", "a\xE2\x96\xA1z"},
    {"one_bad_byte_makes_all_1252", "\xC3\xA9\xFF", "\xC3\x83\xC2\xA9\xC3\xBF"},
};

} // namespace renderings

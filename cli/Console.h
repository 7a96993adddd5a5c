#pragma once

// The command-line program's arguments and standard streams. Bytes go out
// and come in as they are through pipes and files. A terminal or console
// shows text by the one rule of core/TextRules.h (UTF-8 as UTF-8, anything
// else byte by byte in the ANSI code page; Windows-1252 on Linux), so that
// it shows what the windows show; a Windows console gets its lines ended by
// CR LF. What a Windows console types, and the arguments (wmain), are
// converted to the ANSI code page without best fit: a character with no byte
// there is refused, never replaced. POSIX in Console_posix.cpp, Windows in
// Console_win.cpp.

#include "core/TextRules.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Stream { Out, Err };
// What the bytes written are, for a console that needs characters: text
// shown by the one rule, or UTF-8 (JSON).
enum class Encoding { Text, Utf8 };

// One command-line argument: its bytes, or (Windows) the first character
// that has no byte in the ANSI code page.
struct Argument {
    std::string bytes;
    std::optional<core::NoByte> missing;
};
#ifdef _WIN32
using ArgumentChar = wchar_t; // wmain: the arguments as typed
#else
using ArgumentChar = char;
#endif
// argv[1] on.
std::vector<Argument> arguments(int argc, ArgumentChar* argv[]);

// Once, before anything is read or written (binary mode on Windows).
void prepareStreams();

// Writes `bytes`; false when they did not all go out (the stream's error
// flag stays set, so the next flushStream() fails too).
bool writeStream(Stream stream, std::string_view bytes, Encoding encoding = Encoding::Text);
// Flushes the stream and checks its error flag: false when anything written
// to it since the start was lost. `why` says what the system reported.
bool flushStream(Stream stream, std::string& why);

struct Input {
    std::optional<std::string> bytes; // none: could not be read, or refused
    std::string why;                  // when none
    std::optional<core::NoByte> missing; // refused: a character typed with no byte
};
// Standard input to its end. From a terminal, the first line typed, its line
// end included; from a Windows console in the ANSI code page (refused when a
// character has no byte there, naming it).
Input readInput();

namespace detail {
// Reads `bytes` on from a stdio stream until `done` says they are complete
// (nothing: to the end of the stream); the stream's error becomes `why`. Both
// systems' readInput() use it for pipes and files.
Input readStream(std::FILE* stream, bool (*done)(const std::string& bytes) = nullptr);
} // namespace detail

} // namespace cli

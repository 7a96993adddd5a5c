#pragma once

// The command-line program's standard streams. Bytes go out and come in as
// they are, except on a Windows console, which shows and types UTF-16: there
// the text is converted from and to the ANSI code page (or from UTF-8 for
// JSON), so that a console shows what the window shows. Pipes and files
// always get the bytes unchanged. POSIX in Console_posix.cpp, Windows in
// Console_win.cpp.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

enum class Stream { Out, Err };
// What the bytes written are, for a console that needs characters.
enum class Encoding { Ansi, Utf8 };

// Once, before anything is read or written (binary mode on Windows).
void prepareStreams();

// Writes `bytes`; false when they did not all go out (the stream's error
// flag stays set, so the next flushStream() fails too).
bool writeStream(Stream stream, std::string_view bytes, Encoding encoding = Encoding::Ansi);
// Flushes the stream and checks its error flag: false when anything written
// to it since the start was lost. `why` says what the system reported.
bool flushStream(Stream stream, std::string& why);

struct Input {
    std::optional<std::string> bytes; // none: could not be read
    std::string why;                  // when none
};
// Standard input to its end. From a terminal, the first line typed, its line
// end included; from a Windows console in the ANSI code page (refused when a
// character has no byte there).
Input readInput();

namespace detail {
// Reads `bytes` on from a stdio stream until `done` says they are complete
// (nothing: to the end of the stream); the stream's error becomes `why`. Both
// systems' readInput() use it for pipes and files.
Input readStream(std::FILE* stream, bool (*done)(const std::string& bytes) = nullptr);
} // namespace detail

} // namespace cli

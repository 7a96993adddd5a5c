#pragma once

// The parts of the reasons and of the command-line help that differ between
// Linux and Windows: how ports are named there and where to look. One file
// per platform (Advice_posix.cpp, Advice_win.cpp); Messages.cpp puts them
// together.

#include <cstddef>
#include <string>
#include <string_view>

namespace advice {

// Typed text that names no port: how to type one. Windows names `typed`.
std::string notAPortName(std::string_view typed);
// `it` (the device as shown) does not exist.
std::string doesNotExist(const std::string& it);
// `it` opened but is no serial port.
std::string notASerialPort(const std::string& it);
// The system refused `it` to this user; `device` is the path, looked at
// (never opened) to tell a serial port from any other file.
std::string permissionDenied(const std::string& it, std::string_view device);
// How many characters the first `bytes` bytes of typed text are, as the
// person counts them in the box (UTF-8 on Linux, the ANSI code page's single
// bytes on Windows).
std::size_t characterCount(std::string_view bytes);
// A letter's size in bytes, for the too-long reason: "" where every
// character is one byte.
const char* bytesPerLetterNote();

// project1-cli --help's paragraph on what PORT is.
const char* cliPortHelp();

} // namespace advice

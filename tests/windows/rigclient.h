#pragma once

// The Windows tests' side of winrig (winrig.cpp): requests over TCP to
// 127.0.0.1 on the port given by PROJECT1_RIG_PORT. Every call throws
// std::runtime_error when the rig cannot be reached or answers ERR, so a
// test that needs the rig fails loudly without it.

#include <cstddef>
#include <string>
#include <string_view>

namespace rig {

// One request line; returns what follows "OK" (without the space).
std::string call(const std::string& request);

std::string hex(std::string_view bytes);
std::string unhex(std::string_view text);

// A new line behind COMn with a simulated module on its far side; `options`
// as winrig takes them (data=HEX, reply=HEX, setanswer=HEX, silent, hangup).
// Returns the pseudo-terminal's path.
std::string module(int com, const std::string& options = "");
// A new line behind COMn whose far side the test drives with send/receive.
std::string manual(int com);
// COMn leads to a regular file.
std::string file(int com);
void unlink(int com);

void send(int com, std::string_view bytes);
std::string receive(int com, std::size_t count, int timeoutMs);
int waiting(int com);             // bytes arrived at the far side, not yet read
std::string received(int com);   // every byte the module got
std::size_t lines(int com);      // command lines the module has seen
bool waitForLines(int com, std::size_t count, int timeoutMs);
void hangUp(int com);
std::string termios(int com);    // "baud=9600 size=8 parenb=0 ..."
int holders(int com);            // descriptors others hold on the line's device

} // namespace rig

#pragma once

#include <string>

// Without a display Qt aborts with advice to reinstall the program. Checked
// before QApplication is made: the one line to print when neither DISPLAY nor
// WAYLAND_DISPLAY is set and QT_QPA_PLATFORM chooses no platform; empty
// otherwise. `getenv` is the environment to read (tests pass their own).
std::string noDisplayLine(char* (*getenv)(const char*));

#pragma once

#include <optional>
#include <string>

class QWidget;

// The program's version and help, asked for on the command line (no window,
// no display needed) or with F1 in the window (its form stays as it is).
namespace about {

// "Project1 0.1.0"
std::string versionLine();
// What `Project1 --help` prints.
std::string helpText();

// `Project1 --version`, `--help` (or `-h`): prints the answer to standard
// output and gives the exit code; nullopt for anything else (the window
// starts, with Qt's own options left to Qt).
std::optional<int> answerCommandLine(int argc, char* argv[]);

// The version box F1 shows, through MessageDialog (so tests can record it).
void show(QWidget* parent);

} // namespace about

#pragma once

// project1-cli run and report: the production run's front end. It parses,
// prints and waits; the engine (production/) does the work.

#include <string>
#include <vector>

namespace cli {

// Exit codes of run and report (packaging/man/project1-cli.1, docs/production.md).
enum RunExit {
    kRunDone = 0,         // every module passed (or was skipped/a repeat); count reached, input ended or stopped
    kRunBadUsage = 2,     // options, or a value refused before any module was touched
    kRunOutputFailed = 9, // standard output or error could not be written
    kRunFailures = 10,    // at least one attempt failed
    kRunStoreFailed = 11, // the store could not be opened, read or written: the run stopped
    kRunValuesUsedUp = 12 // every value of --values FILE had been given out before --count was reached
};

// `args` are the words after the program's name, "run" or "report" among them.
int runCommand(const std::vector<std::string>& args);
int reportCommand(const std::vector<std::string>& args);

// The help of both commands.
extern const char kProductionUsage[];

} // namespace cli

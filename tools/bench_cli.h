#pragma once

// simmodule's bench mode on the command line (tools/bench_fixture.h does the
// work): its options, its help and its life until a stop signal.

#include "tools/bench_fixture.h"

#include <csignal>
#include <functional>
#include <optional>
#include <string>

namespace sim {

struct BenchSettings {
    bool enabled = false;
    unsigned count = 1;
    BenchOptions options;
    bool absentGiven = false;
    bool usedWithoutBench = false; // a bench option given without --bench
};

extern const char kBenchUsage[];

// Whether `name` is one of the bench options; if so it is parsed, taking its
// value from `value()` (nullopt: missing), and `error` is set when it is wrong.
bool parseBenchOption(const std::string& name, const std::function<std::optional<std::string>()>& value,
                      BenchSettings& settings, std::string& error);

// Plays the benches until one of `stopSignals` arrives (they are blocked).
// `link`: a path (with --count, the number 1, 2... is appended); else
// `linkFolder` (simmodule<n>, the first free); else none. Returns the exit status.
int runBenches(const BenchSettings& settings, const ModuleOptions& module, const std::optional<std::string>& link,
               const std::string& linkFolder, const sigset_t& stopSignals);

} // namespace sim

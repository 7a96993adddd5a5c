/*
 * Turns the bench options into a BenchSettings and runs that many benches until a stop signal.
 * parseBenchOption() takes one option at a time and edits the settings in place, so the order of
 * the options doesn't matter. runBenches() works on a copy, fills in the default that depends on
 * the removal mode, starts the benches one after another and then blocks in sigwait(). Whatever
 * was created is stopped at the end, also after a failure.
 */
#include "tools/bench_cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <vector>

namespace sim {

const char kBenchUsage[] =
    "\n"
    "Bench mode (a production bench: one module after another):\n"
    "  --bench               play a bench: a module is plugged in (empty, or\n"
    "                        holding --data); once its value is read back (a\n"
    "                        GET after a SET) it is removed, and after --absent\n"
    "                        the next one is plugged in\n"
    "  --count N             N benches at once, each its own pseudo-terminal and\n"
    "                        link (with --link PATH: PATH1, PATH2...)\n"
    "  --removal silent|hangup  a removed module stops answering (default), or\n"
    "                        its pseudo-terminal is hung up and its link removed\n"
    "                        until the next is plugged in (a new device)\n"
    "  --absent MS           time between modules (default: silent 3000, longer\n"
    "                        than the run takes to see a module gone; hangup 300)\n"
    "  --leave-after N       a module never written goes after answering N GETs\n"
    "                        (default 3)\n"
    "  --fail-set-every N    every Nth module stores nothing on its Set\n"
    "  --garbage-set-every N every Nth module stores a garbled value\n"
    "  --slow-every N        every Nth module waits --slow MS (default 500)\n"
    "                        before handling each line\n"
    "  --repeat-every N      every Nth module comes back holding what the one\n"
    "                        before it ended with\n"
    "  --bench-log FILE      append one line per module: PORT, its number,\n"
    "                        removed|present, held|empty and the value, separated\n"
    "                        by tabs (\\\\, \\t, \\r, \\n, \\xHH escaped)\n";

namespace {

// The whole text must be a decimal number within low..high. from_chars takes no leading space or
// sign here, and the end check refuses trailing text, so "5x", "-1", an empty text and a number
// too large for unsigned all give nullopt.
std::optional<unsigned> count(const std::string& text, unsigned low, unsigned high)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

bool parseBenchOption(const std::string& name, const std::function<std::optional<std::string>()>& value,
                      BenchSettings& settings, std::string& error)
{
    auto& o = settings.options;
    // Options that take a plain number, each with the field it fills. A new row is recognised and
    // parsed without further code, with the range 0 to 1000000 unless the loop below treats its
    // name specially.
    struct Every {
        const char* name;
        unsigned* target;
    };
    const Every everies[] = {{"--fail-set-every", &o.failSetEvery},
                             {"--garbage-set-every", &o.garbageSetEvery},
                             {"--slow-every", &o.slowEvery},
                             {"--repeat-every", &o.repeatEvery},
                             {"--leave-after", &o.leaveAfter},
                             {"--count", &settings.count}};
    if (name == "--bench") {
        settings.enabled = true;
        return true;
    }
    const bool known = name == "--removal" || name == "--absent" || name == "--slow" || name == "--bench-log"
                    || std::any_of(std::begin(everies), std::end(everies), [&](const Every& e) { return name == e.name; });
    // Decided before value() is called, so an option that belongs to someone else keeps its value.
    if (!known)
        return false;
    // Set for every bench option but --bench itself, even when --bench is given too, so it means
    // something only together with `enabled`.
    settings.usedWithoutBench = true;
    const std::optional<std::string> text = value();
    if (!text) {
        error = "option " + name + " needs a value";
        // Still true: the result says the name was recognised, `error` whether it was used
        // wrongly.
        return true;
    }
    if (name == "--removal") {
        if (*text == "silent")
            o.removal = BenchOptions::Removal::Silent;
        else if (*text == "hangup")
            o.removal = BenchOptions::Removal::HangUp;
        else
            error = "--removal is silent or hangup, not '" + *text + "'";
    } else if (name == "--absent" || name == "--slow") {
        const auto ms = count(*text, 0, 3'600'000);
        if (!ms)
            error = name + " needs milliseconds from 0 to 3600000, not '" + *text + "'";
        else
            (name == "--absent" ? o.absent : o.slow) = std::chrono::milliseconds(*ms);
        // Kept apart from the value because 0 is a valid --absent and can't stand for "not given".
        settings.absentGiven = settings.absentGiven || name == "--absent";
    } else if (name == "--bench-log") {
        if (text->empty())
            error = "--bench-log needs a path";
        o.logPath = *text;
    } else {
        for (const Every& e : everies) {
            if (name != e.name)
                continue;
            // 0 switches an every-Nth option off, but a bench count or a number of GETs starts at
            // 1: "--count 0" is refused with "needs a number from 1 to 64".
            const unsigned low = name == "--count" || name == "--leave-after" ? 1 : 0;
            const auto n = count(*text, low, name == "--count" ? 64 : 1'000'000);
            if (!n)
                error = name + " needs a number from " + std::to_string(low) + " to "
                      + (name == "--count" ? "64" : "1000000") + ", not '" + *text + "'";
            else
                *e.target = *n;
        }
    }
    return true;
}

int runBenches(const BenchSettings& settings, const ModuleOptions& module, const std::optional<std::string>& link,
               const std::string& linkFolder, const sigset_t& stopSignals)
{
    int status = 0;
    BenchOptions options = settings.options;
    // Chosen only now because --removal may follow --absent on the command line.
    if (!settings.absentGiven)
        options.absent = std::chrono::milliseconds(options.removal == BenchOptions::Removal::Silent ? 3000 : 300);
    std::vector<std::unique_ptr<Bench>> benches;
    try {
        for (unsigned i = 1; i <= settings.count; ++i) {
            std::string path;
            // With two benches, "/tmp/port" becomes "/tmp/port1" and "/tmp/port2"; a single bench
            // uses the path unchanged.
            if (link)
                path = settings.count == 1 ? *link : *link + std::to_string(i);
            benches.push_back(std::make_unique<Bench>(options, module, path, link ? std::string() : linkFolder));
            // Must come before device() and port() are read: the pseudo-terminal and its link are
            // made in start().
            benches.back()->start();
            std::printf("Simulated module ready on %s (type %s into \"COM port:\")\n", benches.back()->device().c_str(),
                        benches.back()->port().c_str());
        }
        // A program reading these lines through a pipe would otherwise not get them while
        // sigwait() blocks.
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "simmodule: stdout: %s\n", std::strerror(errno));
            status = 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simmodule: %s\n", e.what());
        status = 1;
    }
    if (status == 0) {
        int signal = 0;
        // The signals must be blocked before the benches start their threads, which inherit the
        // mask; an unblocked thread could take the signal instead. sigwait() returns its error
        // number and does not set errno.
        if (const int e = sigwait(&stopSignals, &signal); e != 0) {
            std::fprintf(stderr, "simmodule: sigwait: %s\n", std::strerror(e));
            status = 1;
        } else {
            std::fprintf(stderr, "simmodule: %s, stopping\n", strsignal(signal));
        }
    }
    // Reached on errors too: if start() of the third bench throws, the first two are running and
    // are stopped here.
    for (auto& bench : benches)
        bench->stop();
    return status;
}

} // namespace sim

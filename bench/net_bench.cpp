// The network port against a local one, the simulated module behind both:
// the module on a pseudo-terminal opened directly ("local"), and the same
// kind of module behind the real ser2net on the loopback ("rfc2217", "tcp").
// Wall time per operation:
//   BM_Open       Open (network: connect, and for RFC 2217 the negotiation),
//                 50 ms after the previous Open's close
//   BM_RoundTrip  purge, the GET line, and its reply read a byte at a time
//                 until CR LF: Get Data without its pause and without
//                 waiting out the read time-out
//   BM_GetData    the whole Get Data (which waits out the read time-out)
// Run by hand (needs ser2net): build/bench/net_bench; docs/performance.md.

#include "core/Messages.h"
#include "serial/comport.h"
#include "tools/simmodule.h"
#include "userdata/userdata.h"

#include "ptypair.h"
#include "ser2netrig.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <chrono>

namespace {

const char* const kStored = "bench data";

struct Line {
    PtyPair pair;
    std::unique_ptr<sim::Module> module;
    std::unique_ptr<Ser2netRig> rig;
    std::string typed;
};

std::unique_ptr<Line> g_lines[3]; // local, rfc2217, tcp

Line& line(int kind)
{
    auto& l = g_lines[kind];
    if (!l) {
        l = std::make_unique<Line>();
        sim::ModuleOptions o;
        o.initialData = kStored;
        l->module = std::make_unique<sim::Module>(::dup(l->pair.master()), o);
        l->module->start();
        if (kind == 0) {
            l->typed = l->pair.slavePath();
        } else {
            l->rig = std::make_unique<Ser2netRig>(l->pair.slavePath(),
                                                  kind == 1 ? Ser2netRig::Accepter::Rfc2217 : Ser2netRig::Accepter::RawTcp);
            l->typed = l->rig->url();
        }
    }
    return *l;
}

void BM_Open(benchmark::State& state)
{
    Line& l = line(static_cast<int>(state.range(0)));
    serial::ComPort port;
    for (auto _ : state) {
        if (!port.open(l.typed).ok()) {
            state.SkipWithError("Open failed");
            break;
        }
        state.PauseTiming();
        port.close();
        // ser2net takes a while to let go of its device after a client has
        // gone; a person does not press Open again within milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.ResumeTiming();
    }
}

void BM_RoundTrip(benchmark::State& state)
{
    Line& l = line(static_cast<int>(state.range(0)));
    serial::ComPort port;
    if (!port.open(l.typed).ok()) {
        state.SkipWithError("Open failed");
        return;
    }
    const std::string get = "$KE,UD,GET\r\n";
    const std::string want = std::string("#UD,") + kStored + "\r\n";
    for (auto _ : state) {
        std::string reply;
        if (!port.purge().ok() || port.write(get).count != get.size()) {
            state.SkipWithError("purge or write failed");
            break;
        }
        while (!reply.ends_with("\r\n")) {
            char c = 0;
            const serial::IoResult r = port.read({&c, 1});
            if (r.count != 1)
                break;
            reply += c;
        }
        if (reply != want) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
}

void BM_GetData(benchmark::State& state)
{
    Line& l = line(static_cast<int>(state.range(0)));
    serial::ComPort port;
    if (!port.open(l.typed).ok()) {
        state.SkipWithError("Open failed");
        return;
    }
    for (auto _ : state) {
        if (getDataMessage(port).text != kStored) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
}

void kinds(benchmark::internal::Benchmark* b)
{
    b->ArgName("line")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Open)->Apply(kinds)->Repetitions(5)->Iterations(20);
BENCHMARK(BM_RoundTrip)->Apply(kinds)->Repetitions(5)->Iterations(100);
BENCHMARK(BM_GetData)->Apply(kinds)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (Ser2netRig::programPath().empty()) {
        std::fprintf(stderr, "net_bench: ser2net is not installed\n");
        return 77;
    }
    std::fprintf(stderr, "line/0: local pseudo-terminal, line/1: rfc2217:// through ser2net, line/2: tcp:// through ser2net\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& l : g_lines)
        l.reset();
    return 0;
}

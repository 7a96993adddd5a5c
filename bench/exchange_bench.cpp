// Open, Set Data and Get Data as the window runs them (app/qt/Operations.h),
// measured against the simulated module on a pseudo-terminal.
//
// The module runs in a child process forked at the start of main(), while
// this process still has one thread: its thread's CPU time then never counts
// as the program's. Besides the wall time (real time) every benchmark reports,
// per operation:
//   cpu_ms         user + system time of this whole process (RUSAGE_SELF)
//   thread_cpu_ms  the same for the calling thread alone (RUSAGE_THREAD),
//                  a cross-check: the two agree when nothing else runs here
//   wrong_outcomes operations whose message was not the expected one (must be 0)
// and Get Data also reports overhead_ms, its wall time above the floor of
// 80 ms: the pause before the read, which ends as soon as the reply's CR LF
// is in. (On a pseudo-terminal the GET line and the reply take no line time;
// at 9600 bit/s the write of the GET line drains for about 12.5 ms first, and
// the 11 to 16 bytes of a reply arrive during the pause.) Before the read
// ended at the CR LF, the floor was 1080 ms: the pause plus the read's full
// 1000 ms time-out.
//
// The module holds "bench data" from its start, so Get Data never depends on
// an earlier Set Data: on a pseudo-terminal the purge that begins Get Data can
// drop a SET line the module has not read yet.

#include "app/qt/Operations.h"
#include "serial/comport.h"
#include "tools/simmodule.h"

#include <benchmark/benchmark.h>

#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGetDataFloorMs = 80.0;
const char* const kStoredText = "bench data";

// The device path of the module's line, set once in main().
std::string g_devicePath;

double cpuMs(int who)
{
    rusage usage{};
    if (::getrusage(who, &usage) != 0)
        return 0.0;
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// CPU time of the process and of the calling thread, taken together.
struct CpuSample {
    double process = cpuMs(RUSAGE_SELF);
    double thread = cpuMs(RUSAGE_THREAD);
};

// Adds the per-operation CPU counters for the loop that ran since `before`.
void reportCpu(benchmark::State& state, const CpuSample& before)
{
    const CpuSample after;
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu_ms"] = (after.process - before.process) / n;
    state.counters["thread_cpu_ms"] = (after.thread - before.thread) / n;
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

bool openPort(benchmark::State& state, serial::ComPort& port)
{
    const Outcome opened = openPortOperation(port, QString::fromStdString(g_devicePath));
    if (opened.text != QLatin1String(Messages::kPortOpenOk)) {
        state.SkipWithError(("open failed: " + opened.text.toStdString()).c_str());
        return false;
    }
    return true;
}

void BM_Open(benchmark::State& state)
{
    serial::ComPort port;
    const QString typed = QString::fromStdString(g_devicePath);
    int wrong = 0;
    const CpuSample before;
    for (auto _ : state) {
        const Outcome outcome = openPortOperation(port, typed);
        if (outcome.text != QLatin1String(Messages::kPortOpenOk))
            ++wrong;
    }
    reportCpu(state, before);
    state.counters["wrong_outcomes"] = wrong;
}

// Set Data as a person runs it: one SET line to an idle module. Each
// operation is timed alone (manual time), with a 1 ms pause outside the timing
// between two, so that the module has read the line before the next one and a
// write never waits for a full queue.
void BM_SetData(benchmark::State& state)
{
    serial::ComPort port;
    if (!openPort(state, port))
        return;
    const QString data = QString::fromLatin1(kStoredText);
    double processCpu = 0;
    double threadCpu = 0;
    int wrong = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const CpuSample before;
        const auto start = Clock::now();
        const Outcome outcome = setDataOperation(port, data);
        const auto end = Clock::now();
        const CpuSample after;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        processCpu += after.process - before.process;
        threadCpu += after.thread - before.thread;
        if (outcome.text != QLatin1String(Messages::kDataSent))
            ++wrong;
    }
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu_ms"] = processCpu / n;
    state.counters["thread_cpu_ms"] = threadCpu / n;
    state.counters["wrong_outcomes"] = wrong;
}

// Get Data with the module holding kStoredText from its start. A wrong reply
// is counted, not skipped: this version of the library can crash computing
// the statistics of repetitions of which one was skipped.
void BM_GetData(benchmark::State& state)
{
    serial::ComPort port;
    if (!openPort(state, port))
        return;
    // Let the module finish reading whatever an earlier benchmark sent: the
    // purge that starts Get Data would otherwise cut a line in two.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int wrong = 0;
    const CpuSample before;
    const auto start = Clock::now();
    for (auto _ : state) {
        const Outcome outcome = getDataOperation(port);
        if (outcome.text != QLatin1String(kStoredText)) {
            ++wrong;
            std::fprintf(stderr, "exchange_bench: Get Data returned \"%s\"\n", outcome.text.toLocal8Bit().constData());
        }
    }
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    reportCpu(state, before);
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["overhead_ms"] = wallMs / n - kGetDataFloorMs;
    state.counters["wrong_outcomes"] = wrong;
}

// Few, quick repetitions for the fast operations; Get Data is timed one
// operation a repetition (it once took 1.08 s).
BENCHMARK(BM_Open)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(10)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);
BENCHMARK(BM_SetData)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(200)
    ->Repetitions(10)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);
BENCHMARK(BM_GetData)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

struct ModuleProcess {
    pid_t pid = -1;
    std::string devicePath;
};

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "exchange_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Opens a pseudo-terminal and serves a healthy simulated module on its master
// side in a child process. Must run while this process has a single thread.
ModuleProcess startModule()
{
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0)
        die("openpty");
    int ready[2] = {-1, -1};
    if (::pipe(ready) != 0)
        die("pipe");

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // The child keeps its slave descriptor open all along, so the master
        // never sees the line drop while the benchmark reopens the port.
        ::close(ready[0]);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(0);
        {
            sim::ModuleOptions options;
            options.initialData = kStoredText;
            sim::Module module(master, options);
            module.start();
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            int signal = 0;
            sigwait(&stop, &signal);
            module.stop();
        }
        ::close(slave);
        ::_exit(0);
    }
    ::close(master);
    ::close(slave);
    ::close(ready[1]);
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::read(ready[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1) {
        std::fprintf(stderr, "exchange_bench: the simulated module did not start\n");
        std::exit(1);
    }
    return {pid, name};
}

} // namespace

int main(int argc, char** argv)
{
    const ModuleProcess module = startModule();
    g_devicePath = module.devicePath;

    benchmark::Initialize(&argc, argv);
    int status = 0;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        status = 1;
    } else {
        benchmark::AddCustomContext("module", "sim::Module in child process " + std::to_string(module.pid)
                                                  + " on " + module.devicePath);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    ::kill(module.pid, SIGTERM);
    int childStatus = 0;
    while (::waitpid(module.pid, &childStatus, 0) < 0 && errno == EINTR) {
    }
    return status;
}

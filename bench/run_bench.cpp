// The production run's own cost: the engine and its store per module, beyond
// the exchange itself, and modules per minute with 1, 2, 4 and 8 ports at
// once. Modules are played in memory (tests/production/fakebench.h) and
// answer at once; for the ports figure the line's own time at 9600 bit/s and
// the 80 ms pause before each read are played as well, so the floor of a
// module is the exchange's, as on a real bench. Results: docs/performance.md.
#include "fakebench.h"
#include "fakestore.h"
#ifdef PROJECT1_WITH_PG
#include "pgrig.h"
#endif

#include "production/Engine.h"
#include "production/Store.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace production;

namespace {

// A port that takes as long as a 9600 bit/s line would (1.04 ms a byte).
class TimedPort : public serial::Port {
public:
    explicit TimedPort(FakeBench& bench) : m_inner(bench) {}
    serial::Status purge() override { return m_inner.purge(); }
    serial::IoResult write(std::span<const char> b) override
    {
        lineTime(b.size());
        return m_inner.write(b);
    }
    serial::IoResult read(std::span<char> b) override
    {
        auto r = m_inner.read(b);
        lineTime(r.count);
        return r;
    }
    serial::IoResult readUntil(std::span<char> b, std::string_view t) override
    {
        auto r = m_inner.readUntil(b, t);
        lineTime(r.count);
        return r;
    }

private:
    static void lineTime(std::size_t bytes)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(bytes * 10 * 1000000 / 9600));
    }
    FakeBenchPort m_inner;
};

struct NullObserver : Observer {
    std::function<void(const Event&)> on;
    void onEvent(const Event& e) override { on(e); }
};

// One run of `perPort` empty modules on each of `ports` ports; true when all
// passed. `pgConnection`: a PostgreSQL database instead of the SQLite file.
bool runOnce(int ports, int perPort, bool sqlite, bool lineTime, const std::string& dir, const std::string& pgConnection = {})
{
    std::vector<std::unique_ptr<FakeBench>> benches;
    EngineConfig config;
    for (int p = 0; p < ports; ++p) {
        benches.push_back(std::make_unique<FakeBench>(std::vector<FakeModule>(static_cast<std::size_t>(perPort))));
        config.ports.push_back(std::to_string(p));
    }
    config.values.kind = ValueKind::Serial;
    config.values.format = "B-{n:06}";
    config.station = "bench";
    config.pollInterval = std::chrono::milliseconds(0);
    config.goneAfter = 1;
    config.count = ports * perPort;
    auto memory = std::make_shared<FakeStoreData>();
    const std::string path = pgConnection.empty() ? dir + "/runs.sqlite" : pgConnection;
    if (pgConnection.empty())
        std::filesystem::remove(path);
    EngineHooks hooks;
    hooks.openPort = [&](const std::string& name) {
        OpenedPort o;
        auto& b = *benches[static_cast<std::size_t>(std::stoi(name))];
        if (lineTime)
            o.port = std::make_unique<TimedPort>(b);
        else
            o.port = std::make_unique<FakeBenchPort>(b);
        return o;
    };
    hooks.connect = [&]() -> StoreResult<std::unique_ptr<Store>> {
        if (sqlite)
            return openStore(path);
        return {{}, std::make_unique<FakeStore>(memory)};
    };
    if (!lineTime)
        hooks.pause = [](std::chrono::milliseconds) {};
    NullObserver observer;
    observer.on = [&](const Event& e) {
        if (e.kind == Event::Kind::WaitingForRemoval)
            benches[static_cast<std::size_t>(std::stoi(e.port))]->remove();
    };
    Engine engine(config, hooks, observer);
    const Summary s = engine.run();
    return s.passed == ports * perPort;
}

std::string tempDir()
{
    std::string t = (std::filesystem::temp_directory_path() / "p1runbenchXXXXXX").string();
    return ::mkdtemp(t.data());
}

// The engine and the store per module, the modules answering at once.
void BM_PerModule(benchmark::State& state)
{
    const bool sqlite = state.range(0) == 1;
    constexpr int kModules = 50;
    const std::string dir = tempDir();
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        failures += runOnce(1, kModules, sqlite, false, dir) ? 0 : 1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(dir);
    state.counters["ms_per_module"] = ms / (static_cast<double>(state.iterations()) * kModules);
    state.counters["failed_runs"] = failures;
    state.SetLabel(sqlite ? "SQLite (WAL, synchronous=FULL)" : "store in memory");
}
BENCHMARK(BM_PerModule)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

#ifdef PROJECT1_WITH_PG
// The same with PostgreSQL on this machine: a server of the benchmark's own
// (pgrig), its defaults kept (fsync and synchronous_commit on), over its Unix
// socket; one database, so the counter goes on from run to run.
void BM_PerModulePostgres(benchmark::State& state)
{
    pgrig::Options options;
    options.fsync = true;
    static pgrig::Server server(options);
    if (!server.running()) {
        state.SkipWithError(("no PostgreSQL: " + server.skipReason() + server.error()).c_str());
        return;
    }
    static const std::string connection = server.freshDatabase("bench");
    constexpr int kModules = 50;
    const std::string dir = tempDir();
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        failures += runOnce(1, kModules, true, false, dir, connection) ? 0 : 1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(dir);
    state.counters["ms_per_module"] = ms / (static_cast<double>(state.iterations()) * kModules);
    state.counters["failed_runs"] = failures;
    state.SetLabel("PostgreSQL 15 (fsync, synchronous_commit on; Unix socket)");
}
BENCHMARK(BM_PerModulePostgres)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
#endif

// Modules per minute with the exchange's own time, on 1, 2, 4, 8 ports.
void BM_Ports(benchmark::State& state)
{
    const int ports = static_cast<int>(state.range(0));
    constexpr int kPerPort = 8;
    const std::string dir = tempDir();
    int failures = 0;
    for (auto _ : state)
        failures += runOnce(ports, kPerPort, true, true, dir) ? 0 : 1;
    std::filesystem::remove_all(dir);
    state.counters["modules_per_minute"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * ports * kPerPort * 60.0, benchmark::Counter::kIsRate);
    state.counters["failed_runs"] = failures;
}
BENCHMARK(BM_Ports)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

} // namespace

BENCHMARK_MAIN();

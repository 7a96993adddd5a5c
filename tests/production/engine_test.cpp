// The production engine against benches in memory (fakebench.h) and a store
// in memory (fakestore.h): every value source, every policy, the
// exactly-once rules, repeats, interrupted attempts and a store that fails.
#include "fakebench.h"
#include "fakestore.h"

#include "production/Engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>

using namespace production;

namespace {

// A default FakeModule holds no data; the policy tests below set the same state by giving data the
// value nullopt.
FakeModule empty() { return {}; }
FakeModule holding(std::string data)
{
    FakeModule m;
    m.data = std::move(data);
    return m;
}

// Keeps a copy of each event so a test can count them after the run, and passes the event on to an
// optional hook. Events can come from several ports at once, so the list is guarded by the mutex.
class Recorder : public Observer {
public:
    // Read without the lock on every event, so set it before the engine runs and leave it alone
    // until run() has returned.
    std::function<void(const Event&)> also;
    void onEvent(const Event& e) override
    {
        {
            std::lock_guard lock(mutex);
            events.push_back(e);
        }
        // Called after the inner block has released the mutex. A hook may therefore take other
        // locks or call count(), which would deadlock on this non-recursive mutex if it were still
        // held.
        if (also)
            also(e);
    }
    std::vector<Attempt> finished()
    {
        std::lock_guard lock(mutex);
        std::vector<Attempt> out;
        for (const auto& e : events)
            if (e.kind == Event::Kind::Finished)
                out.push_back(e.attempt);
        return out;
    }
    int count(Event::Kind kind)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    std::mutex mutex;
    std::vector<Event> events;
};

// Benches on named ports, a shared store, and an engine over them.
struct Rig {
    std::map<std::string, std::unique_ptr<FakeBench>> benches;
    // Shared ownership lets a second Rig take over this data, which is how tests play a later run
    // against the same store.
    std::shared_ptr<FakeStoreData> store = std::make_shared<FakeStoreData>();
    Recorder recorder;
    EngineConfig config;
    EngineHooks hooks;
    // Atomic because benches on different ports may run empty at the same moment.
    std::atomic<int> emptied{0};
    // Handed to the engine by hooksFor(), which copies it, so it must be set before run() or
    // hooksFor() is called. The tests receive a point name such as "reserve" or "set", and a port
    // name.
    std::function<void(const char*, const std::string&)> checkpoint;
    std::map<std::string, int> openFailures; // port: how many opens fail first

    // Defaults that the tests rely on: serial values MOD-000001 onwards, and station, operator and
    // version texts that are compared with the stored rows. The pid 4242 differs from the pids 999
    // and 1000 that the interrupted-run test plants.
    Rig()
    {
        config.values.kind = ValueKind::Serial;
        config.values.format = "MOD-{n:06}";
        config.station = "bench-1";
        config.operatorName = "ann";
        config.programVersion = "9.9.9";
        config.host = "host";
        config.pid = 4242;
        config.pollInterval = std::chrono::milliseconds(1);
    }
    // Adds the port to the config and the bench under the same name. Both are needed: the engine
    // works from config.ports, while openPort and the removal hook look the bench up with at(),
    // which throws for an unknown name.
    void bench(const std::string& port, std::vector<FakeModule> modules)
    {
        config.ports.push_back(port);
        benches[port] = std::make_unique<FakeBench>(std::move(modules));
    }
    // Runs an engine until every bench has run out of modules, or until the engine ends by itself.
    // It replaces recorder.also, so a test that needs its own event hook builds the Engine itself.
    // The emptied count is not reset, so use a Rig for one run and share its store with another
    // Rig for the next.
    Summary run()
    {
        Engine engine(config, hooksFor(), recorder);
        for (auto& [name, b] : benches)
            b->onEmpty = [this, &engine] {
                // Each increment returns a different number, so exactly one bench sees the full
                // count and stops the engine. With four ports, the first three to run empty get 1,
                // 2 and 3 and leave the others working.
                if (++emptied == static_cast<int>(benches.size()))
                    engine.stop();
            };
        // Plays the operator's hand: when the engine waits for a module to be taken off, the bench
        // removes it, so no run hangs there.
        recorder.also = [this](const Event& e) {
            if (e.kind == Event::Kind::WaitingForRemoval)
                benches.at(e.port)->remove();
        };
        return engine.run();
    }
    // Starts from the test's own hooks and replaces the port, store and timing ones. What a test
    // puts in hooks.openPort, connect, sleep or pause is lost, whereas nextLine, waitEnter and
    // processAlive are kept.
    EngineHooks hooksFor()
    {
        EngineHooks h = hooks;
        h.openPort = [this](const std::string& name) {
            OpenedPort o;
            // Counts down per port: with 3 set, the first three opens report a failure and the
            // fourth gets the bench.
            if (openFailures[name] > 0) {
                --openFailures[name];
                o.failure = "no such device";
                return o;
            }
            o.port = std::make_unique<FakeBenchPort>(*benches.at(name), "/dev/fake-" + name);
            o.device = "/dev/fake-" + name;
            return o;
        };
        // Each connection is a new FakeStore object over the same data, so what one port writes is
        // there for the others, as with connections to one database.
        h.connect = [this] { return StoreResult<std::unique_ptr<Store>>{{}, std::make_unique<FakeStore>(store)}; };
        // Waiting returns at once, so tests with many polls or retries take no real time. Order
        // between ports must therefore be forced with checkpoints and not with delays.
        h.sleep = [](std::chrono::milliseconds) {};
        h.pause = [](std::chrono::milliseconds) {};
        // By default no other process counts as alive. A test that plants a live run has to supply
        // its own answer.
        if (!h.processAlive)
            h.processAlive = [](std::int64_t) { return false; };
        if (checkpoint)
            h.checkpoint = checkpoint;
        return h;
    }
    // Returns a copy made under the store's lock, so callers can walk it freely. Do not call it
    // while holding store->mutex, because it would lock the same mutex again.
    std::vector<Attempt> rows()
    {
        std::lock_guard lock(store->mutex);
        return store->attempts;
    }
    // Keeps the order of the store, so back() on the result is the newest row with that outcome.
    // On a shared store the result includes rows of earlier runs.
    std::vector<Attempt> rowsWith(Outcome o)
    {
        std::vector<Attempt> out;
        for (const auto& a : rows())
            if (a.outcome == o)
                out.push_back(a);
        return out;
    }
};

std::vector<std::string> valuesOf(const std::vector<Attempt>& rows)
{
    std::vector<std::string> out;
    for (const auto& a : rows)
        out.push_back(a.value);
    return out;
}

// Every module's stored data is the value its pass row holds, and the other way round.
void expectModulesMatchRecord(Rig& rig)
{
    // Multisets, so that a value stored twice but recorded once is noticed. Modules without any
    // Set are left out, since what they hold did not come from this run. The pass rows come from
    // the whole store, so this fits only a Rig whose store started empty.
    std::multiset<std::string> stored, passed;
    for (auto& [name, b] : rig.benches)
        for (const auto& m : b->seen())
            if (!m.sets.empty() && m.data)
                stored.insert(*m.data);
    for (const auto& a : rig.rowsWith(Outcome::Pass))
        passed.insert(a.value);
    EXPECT_EQ(stored, passed);
}

} // namespace

// The width is a minimum: 1234567 under {n:06} keeps its seven digits. It must be written with a
// leading zero and be above zero, so {n:6} and {n:0} are refused, as is a width of 21. Exactly one
// placeholder is required; none or two give nullopt.
TEST(FormatSerial, Table)
{
    struct Case {
        const char* format;
        std::int64_t n;
        std::optional<std::string> want;
    } cases[] = {
        {"MOD-{n:06}", 1, "MOD-000001"},
        {"MOD-{n:06}", 1234567, "MOD-1234567"},
        {"{n}", 0, "0"},
        {"A{n}B", 42, "A42B"},
        {"{n:01}", 7, "7"},
        {"no placeholder", 1, std::nullopt},
        {"{n}{n}", 1, std::nullopt},
        {"{n:6}", 1, std::nullopt},
        {"{n:0}", 1, std::nullopt},
        {"{n:021}", 1, std::nullopt},
        {"{m}", 1, std::nullopt},
        {"{n", 1, std::nullopt},
        {"n}", 1, std::nullopt},
        {"{n:06x}", 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatSerial(c.format, c.n), c.want) << c.format << " " << c.n;
}

// Each case makes one change to a config that is otherwise accepted, so a refusal can only come
// from that change. The fixed values of 899 and 900 bytes pin the length limit from both sides.
// The zero-byte case passes an explicit length of 3, because a plain C string would end at the
// zero and arrive as "a".
TEST(CheckConfig, EveryValueJudgedBeforeAnyModule)
{
    struct Case {
        const char* name;
        std::function<void(EngineConfig&)> change;
        const char* wantIn; // empty: accepted
    } cases[] = {
        {"serial", [](EngineConfig&) {}, ""},
        {"no ports", [](EngineConfig& c) { c.ports.clear(); }, "no port"},
        {"a port twice", [](EngineConfig& c) { c.ports.push_back("p1"); }, "twice"},
        {"format without {n}", [](EngineConfig& c) { c.values.format = "MOD"; }, "exactly one"},
        {"format too long", [](EngineConfig& c) { c.values.format = std::string(900, 'x') + "{n}"; }, "longer than 899"},
        {"format with a line break", [](EngineConfig& c) { c.values.format = "A\n{n}"; }, "line break"},
        {"negative first", [](EngineConfig& c) { c.values.first = -1; }, "negative"},
        {"fixed empty", [](EngineConfig& c) { c.values = {ValueKind::Fixed, "", 1, "", {}, ""}; }, "empty"},
        {"fixed with CR", [](EngineConfig& c) { c.values = {ValueKind::Fixed, "", 1, "", {}, "a\rb"}; }, "line break"},
        {"fixed with NUL", [](EngineConfig& c) { c.values = {ValueKind::Fixed, "", 1, "", {}, std::string("a\0b", 3)}; }, "zero byte"},
        {"fixed of 899 bytes", [](EngineConfig& c) { c.values = {ValueKind::Fixed, "", 1, "", {}, std::string(899, 'x')}; }, ""},
        {"fixed of 900 bytes", [](EngineConfig& c) { c.values = {ValueKind::Fixed, "", 1, "", {}, std::string(900, 'x')}; }, "longer than 899"},
        {"file with an empty line", [](EngineConfig& c) { c.values = {ValueKind::File, "", 1, "v.txt", {"a", "", "c"}, ""}; }, "line 2"},
        {"file empty", [](EngineConfig& c) { c.values = {ValueKind::File, "", 1, "v.txt", {}, ""}; }, "no values"},
        {"expect-old without text", [](EngineConfig& c) { c.policy = {Policy::Mode::ExpectOld, ""}; }, "expect-old"},
    };
    for (const auto& c : cases) {
        // Built afresh for every case, so no change carries over into the next one.
        EngineConfig config;
        config.ports = {"p1"};
        config.values.kind = ValueKind::Serial;
        config.values.format = "MOD-{n:06}";
        c.change(config);
        const std::string why = checkConfig(config);
        // An empty wantIn needs its own branch: find("") succeeds in any string, so the check
        // below would pass whatever checkConfig returned.
        if (std::string(c.wantIn).empty())
            EXPECT_EQ(why, "") << c.name;
        else
            EXPECT_NE(why.find(c.wantIn), std::string::npos) << c.name << ": " << why;
    }
}

// A refused config has to come back as setupFailure before any port work. The gets count of 0
// shows that the module was not even read, and the store gets no row.
TEST(Engine, RefusedValueTouchesNoModule)
{
    Rig rig;
    rig.bench("p1", {empty()});
    rig.config.values = {ValueKind::Fixed, "", 1, "", {}, "a\nb"};
    const Summary s = rig.run();
    EXPECT_NE(s.setupFailure.find("line break"), std::string::npos) << s.setupFailure;
    EXPECT_EQ(rig.benches["p1"]->gets, 0);
    EXPECT_TRUE(rig.rows().empty());
}

// Three runs on one store: the first gives 1 to 3, the second goes on with 4, and the third jumps
// to 100 and 101.
TEST(Engine, SerialValuesContinueFromTheStoreCounter)
{
    Rig rig;
    rig.bench("p1", {empty(), empty(), empty()});
    Summary s = rig.run();
    EXPECT_EQ(s.passed, 3);
    EXPECT_EQ(valuesOf(rig.rowsWith(Outcome::Pass)), (std::vector<std::string>{"MOD-000001", "MOD-000002", "MOD-000003"}));
    EXPECT_EQ(s.firstValue, "MOD-000001");
    EXPECT_EQ(s.lastValue, "MOD-000003");
    expectModulesMatchRecord(rig);
    for (const auto& a : rig.rowsWith(Outcome::Pass)) {
        EXPECT_EQ(a.readBack, a.value);
        EXPECT_EQ(a.station, "bench-1");
        EXPECT_EQ(a.operatorName, "ann");
        EXPECT_EQ(a.programVersion, "9.9.9");
        EXPECT_EQ(a.port, "p1");
        EXPECT_EQ(a.device, "/dev/fake-p1");
        EXPECT_EQ(a.message, "Data has been sended to module");
        // The doubled backslashes mean the record holds line ends as the visible characters \r\n,
        // not as control bytes. Sent lines start with "> " and received lines with "< ".
        EXPECT_NE(a.exchange.find("> $KE,UD,SET," + a.value + "\\r\\n"), std::string::npos) << a.exchange;
        EXPECT_NE(a.exchange.find("< #UD," + a.value + "\\r\\n"), std::string::npos) << a.exchange;
        EXPECT_FALSE(a.finishedAt.empty());
    }

    // A second run on the same store goes on from 4; --first below the counter changes nothing.
    Rig again;
    // Taking over the store is what makes this a later run; the Rig's own empty store would start
    // again at 1.
    again.store = rig.store;
    again.config.values.first = 2;
    again.bench("p1", {empty()});
    again.run();
    EXPECT_EQ(again.rowsWith(Outcome::Pass).back().value, "MOD-000004");

    // --first above the counter moves it on.
    Rig later;
    later.store = rig.store;
    later.config.values.first = 100;
    later.bench("p1", {empty(), empty()});
    later.run();
    // Holds the passes of all three runs, six in total, so the two values of this run are the last
    // two entries.
    const auto passes = later.rowsWith(Outcome::Pass);
    EXPECT_EQ(passes[passes.size() - 2].value, "MOD-000100");
    EXPECT_EQ(passes.back().value, "MOD-000101");
}

// Three values for four modules over two runs. The first run uses T-1 and T-2, so the second has
// only T-3 left for its two modules. Which lines are used up is known from the store, since the
// second Rig gets the same full list.
TEST(Engine, ValuesFileGivesEachLineOnceAcrossRuns)
{
    Rig rig;
    rig.config.values = {ValueKind::File, "", 1, "tags.txt", {"T-1", "T-2", "T-3"}, ""};
    rig.bench("p1", {empty(), empty()});
    rig.run();
    EXPECT_EQ(valuesOf(rig.rowsWith(Outcome::Pass)), (std::vector<std::string>{"T-1", "T-2"}));

    Rig again;
    again.store = rig.store;
    again.config.values = rig.config.values;
    again.bench("p1", {empty(), empty()});
    const Summary s = again.run();
    // These rows cover both runs, so the list shows that no line was given twice and none was left
    // out.
    EXPECT_EQ(valuesOf(again.rowsWith(Outcome::Pass)), (std::vector<std::string>{"T-1", "T-2", "T-3"}));
    // The file is used up: the run ends, the second module is not written.
    EXPECT_NE(s.setupFailure.find("every value"), std::string::npos) << s.setupFailure;
    EXPECT_EQ(again.benches["p1"]->setLines, 1);
}

TEST(Engine, LinesFromInputEachForTheNextModule)
{
    Rig rig;
    rig.config.values.kind = ValueKind::Line;
    // The repeated SCAN-1 stands for a label scanned twice. It costs a Fail row but no module:
    // three lines lead to two Sets.
    std::vector<std::string> lines{"SCAN-1", "SCAN-1", "SCAN-2"};
    std::size_t next = 0;
    rig.hooks.nextLine = [&]() -> std::optional<std::string> {
        if (next == lines.size())
            return std::nullopt;
        return lines[next++];
    };
    rig.bench("p1", {empty(), empty()});
    const Summary s = rig.run();
    EXPECT_EQ(valuesOf(rig.rowsWith(Outcome::Pass)), (std::vector<std::string>{"SCAN-1", "SCAN-2"}));
    // The second SCAN-1 was refused without writing: the module took SCAN-2.
    const auto fails = rig.rowsWith(Outcome::Fail);
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_NE(fails[0].reason.find("given out before"), std::string::npos) << fails[0].reason;
    EXPECT_EQ(s.passed, 2);
    expectModulesMatchRecord(rig);
    EXPECT_EQ(rig.benches["p1"]->setLines, 2);
}

// A fixed value is meant for many modules, so finding it on one does not make a Repeat. The third
// module already holds CFG=1 and still ends as a Pass, unlike a module holding a serial value
// given earlier.
TEST(Engine, FixedValueForEveryModuleIsNoRepeat)
{
    Rig rig;
    rig.config.values = {ValueKind::Fixed, "", 1, "", {}, "CFG=1"};
    rig.config.policy.mode = Policy::Mode::Overwrite;
    rig.bench("p1", {empty(), empty(), holding("CFG=1")});
    const Summary s = rig.run();
    EXPECT_EQ(s.passed, 3);
    EXPECT_EQ(s.repeats, 0);
    EXPECT_EQ(valuesOf(rig.rowsWith(Outcome::Pass)), (std::vector<std::string>{"CFG=1", "CFG=1", "CFG=1"}));
}

// Checks for each policy whether a module is written, and that a skipped one gets a reason but no
// value. "OLDER" against the expected "OLD" shows that the whole text must match, not just its
// start.
TEST(Engine, Policies)
{
    struct Case {
        const char* name;
        Policy policy;
        std::optional<std::string> held;
        Outcome want;
        bool written;
    } cases[] = {
        {"if-empty, empty", {Policy::Mode::IfEmpty, ""}, std::nullopt, Outcome::Pass, true},
        {"if-empty, holding", {Policy::Mode::IfEmpty, ""}, "OLD", Outcome::Skipped, false},
        {"overwrite, holding", {Policy::Mode::Overwrite, ""}, "OLD", Outcome::Pass, true},
        {"overwrite, empty", {Policy::Mode::Overwrite, ""}, std::nullopt, Outcome::Pass, true},
        {"expect-old, matching", {Policy::Mode::ExpectOld, "OLD"}, "OLD", Outcome::Pass, true},
        {"expect-old, other", {Policy::Mode::ExpectOld, "OLD"}, "OLDER", Outcome::Skipped, false},
        {"expect-old, empty", {Policy::Mode::ExpectOld, "OLD"}, std::nullopt, Outcome::Skipped, false},
    };
    for (const auto& c : cases) {
        // A new Rig, and so a new store, for each case: one module must leave exactly one row, and
        // no earlier value can turn it into a repeat.
        Rig rig;
        rig.config.policy = c.policy;
        FakeModule m;
        m.data = c.held;
        rig.bench("p1", {m});
        rig.run();
        const auto rows = rig.rows();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].outcome, c.want) << c.name << ": " << toString(rows[0].outcome);
        EXPECT_EQ(rig.benches["p1"]->setLines, c.written ? 1 : 0) << c.name;
        EXPECT_EQ(rows[0].oldValue, c.held.value_or("")) << c.name;
        if (!c.written) {
            EXPECT_EQ(rows[0].value, "") << c.name << ": nothing given out";
            EXPECT_FALSE(rows[0].reason.empty()) << c.name;
        }
    }
}

// The repeat check comes before the policy, so even Overwrite does not write to such a module. The
// new row points to the earlier pass through earlierId, and the empty module after it gets
// MOD-000002, so no number is lost.
TEST(Engine, ModuleHoldingAGivenValueIsARepeatAndCostsNoNumber)
{
    Rig rig;
    rig.bench("p1", {empty()});
    rig.run();
    const Attempt first = rig.rowsWith(Outcome::Pass).at(0);

    // Put back by mistake, with --overwrite even: a repeat, no new number.
    Rig again;
    again.store = rig.store;
    again.config.policy.mode = Policy::Mode::Overwrite;
    again.bench("p1", {holding(first.value), empty()});
    const Summary s = again.run();
    EXPECT_EQ(s.repeats, 1);
    const auto repeats = again.rowsWith(Outcome::Repeat);
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(repeats[0].earlierId, first.id);
    EXPECT_EQ(repeats[0].oldValue, first.value);
    EXPECT_EQ(repeats[0].value, "");
    EXPECT_EQ(again.rowsWith(Outcome::Pass).back().value, "MOD-000002");
    EXPECT_EQ(again.benches["p1"]->seen().at(0).sets.size(), 0u);
}

// Three modules in turn: one fails the Set, one ignores it, one works. The failed ones use up
// MOD-000001 and MOD-000002, so the good one gets MOD-000003. A number that may have reached a
// module must not be given to another.
TEST(Engine, ReservationIsCommittedBeforeTheSetAndAFailedValueIsNeverReused)
{
    Rig rig;
    FakeModule broken;
    broken.failSet = true;
    FakeModule liar;
    // Leaves the Set without effect, which only reading the data back can reveal; hence the
    // different message expected for this row.
    liar.ignoreSet = true;
    liar.data = std::nullopt;
    rig.config.policy.mode = Policy::Mode::IfEmpty;
    rig.bench("p1", {broken, liar, empty()});
    std::vector<std::string> reservedAtSet;
    // Looks into the store at the point "set", where the row must already be there as Reserved. If
    // the run were killed from here on, the store would still know that the number is taken. With
    // a single port, the last row belongs to the module under way.
    rig.checkpoint = [&](const char* point, const std::string&) {
        if (std::string(point) == "set") {
            std::lock_guard lock(rig.store->mutex);
            const auto& last = rig.store->attempts.back();
            EXPECT_EQ(last.outcome, Outcome::Reserved);
            reservedAtSet.push_back(last.value);
        }
    };
    const Summary s = rig.run();
    EXPECT_EQ(reservedAtSet, (std::vector<std::string>{"MOD-000001", "MOD-000002", "MOD-000003"}));
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].outcome, Outcome::Fail);
    EXPECT_EQ(rows[0].message, "Write Data Fail");
    EXPECT_EQ(rows[1].outcome, Outcome::Fail);
    EXPECT_EQ(rows[1].message, "Data read back differs");
    EXPECT_EQ(rows[2].outcome, Outcome::Pass);
    EXPECT_EQ(rows[2].value, "MOD-000003");
    EXPECT_EQ(s.failed, 2);
    EXPECT_EQ(s.passed, 1);
}

// Starts from three open reservations: 7 and 8 from a dead process, 9 from a live one. The module
// holding 7 turns its row into a Pass, 8 becomes Interrupted, 9 stays Reserved, and the new module
// draws 10.
TEST(Engine, InterruptedReservationsAreMarkedAndRecoveredFromTheModule)
{
    Rig rig;
    // An earlier run of this station, killed: two reservations left open.
    rig.store->runs.push_back({1, "2026-01-01T00:00:00.000Z", "", "bench-1", "ann", "9.9.9", "", "host", 999});
    Attempt open1;
    open1.id = 1;
    open1.runId = 1;
    open1.kind = ValueKind::Serial;
    open1.value = "MOD-000007";
    open1.outcome = Outcome::Reserved;
    Attempt open2 = open1;
    open2.id = 2;
    open2.value = "MOD-000008";
    rig.store->attempts = {open1, open2};
    // Counters are kept by format text, so this key must equal config.values.format. The number is
    // the next one to give, one above the highest reserved.
    rig.store->counters["MOD-{n:06}"] = 9;
    // A live run of another process on this station keeps its reservation.
    rig.store->runs.push_back({2, "2026-01-01T00:00:00.000Z", "", "bench-1", "ann", "9.9.9", "", "host", 1000});
    Attempt live = open1;
    live.id = 3;
    live.runId = 2;
    live.value = "MOD-000009";
    rig.store->attempts.push_back(live);
    rig.store->counters["MOD-{n:06}"] = 10;
    // Only pid 1000, the owner of the second run, is alive; pid 999 is not, so its reservations
    // are open to recovery.
    rig.hooks.processAlive = [](std::int64_t pid) { return pid == 1000; };

    // The first module got MOD-000007 before the crash; the second is new.
    rig.bench("p1", {holding("MOD-000007"), empty()});
    const Summary s = rig.run();
    const auto rows = rig.rows();
    EXPECT_EQ(rows[0].outcome, Outcome::Pass) << "the module holding it proves the Set went through";
    EXPECT_EQ(rows[0].readBack, "MOD-000007");
    EXPECT_NE(rows[0].reason.find("Recovered"), std::string::npos);
    EXPECT_EQ(rows[1].outcome, Outcome::Interrupted);
    EXPECT_EQ(rows[2].outcome, Outcome::Reserved) << "a live process's reservation is its own";
    EXPECT_EQ(rig.benches["p1"]->seen().at(0).sets.size(), 0u) << "the recovered module is not written again";
    EXPECT_EQ(s.recovered, 1);
    // Both dead reservations count here, including the one that later became a Pass, so recovered
    // and interrupted overlap.
    EXPECT_EQ(s.interrupted, 2);
    EXPECT_EQ(rig.rowsWith(Outcome::Pass).back().value, "MOD-000010");
    std::set<std::string> given;
    for (const auto& a : rows)
        if (FakeStore::isGiven(a)) {
            EXPECT_TRUE(given.insert(a.value).second) << a.value << " given twice";
        }
}

// Breaks one store operation at a time. The first module holds "X", which the store never gave
// out, and Overwrite lets the run go on to reserve and finish; under IfEmpty it would be skipped
// without a reservation.
TEST(Engine, StoreThatFailsStopsTheRunBeforeTheNextModule)
{
    for (const std::string op : {"reserve", "finish", "findGiven"}) {
        Rig rig;
        rig.config.policy.mode = Policy::Mode::Overwrite;
        rig.bench("p1", {holding("X"), empty(), empty()});
        int calls = 0;
        // True from the first call of the chosen operation onwards; other operations go through,
        // and the count ignores them.
        rig.store->fail = [&](const std::string& o) { return o == op && ++calls >= 1; };
        const Summary s = rig.run();
        EXPECT_FALSE(s.storeFailure.empty()) << op;
        EXPECT_NE(s.storeFailure.find("disk I/O error"), std::string::npos) << op << ": " << s.storeFailure;
        const auto seen = rig.benches["p1"]->seen();
        ASSERT_EQ(seen.size(), 1u) << op << ": no second module touched";
        // A failed reservation means no Set at all.
        if (op != "finish") {
            EXPECT_EQ(rig.benches["p1"]->setLines, 0) << op;
        }
        EXPECT_EQ(rig.recorder.count(Event::Kind::StoreFailed), 1) << op;
    }
}

// Forces one order: p2 reaches its reservation and waits, p1 then reserves and fails, and the
// StoreFailed event releases p2. Only the first reserve fails, so p2's own would have succeeded.
// The empty store therefore shows that the engine held p2 back because of the failure on p1.
TEST(Engine, StoreThatFailsOnOnePortStopsTheOthersBeforeTheirNextModule)
{
    Rig rig;
    rig.bench("p1", {empty()});
    rig.bench("p2", {empty(), empty()});
    std::mutex m;
    std::condition_variable cv;
    bool failed = false, p2Ready = false;
    int reserves = 0;
    rig.store->fail = [&](const std::string& op) { return op == "reserve" && ++reserves == 1; };
    // Both have a module under way; p1 reserves first (and fails), p2 after.
    rig.checkpoint = [&](const char* point, const std::string& port) {
        if (std::string(point) != "reserve")
            return;
        std::unique_lock lock(m);
        if (port == "p1") {
            // The predicate covers a signal that came before the wait began. The ten-second limit
            // lets a broken order end as a failed test instead of a hang.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return p2Ready; });
        } else {
            p2Ready = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return failed; });
        }
    };
    rig.recorder.also = [&](const Event& e) {
        if (e.kind == Event::Kind::StoreFailed) {
            std::lock_guard lock(m);
            failed = true;
            cv.notify_all();
        }
    };
    // Built here because Rig::run() would replace the event hook set above. Nothing calls stop()
    // either, so the store failure itself has to end the run.
    Engine engine(rig.config, rig.hooksFor(), rig.recorder);
    const Summary s = engine.run();
    EXPECT_FALSE(s.storeFailure.empty());
    EXPECT_EQ(rig.benches["p1"]->setLines, 0);
    EXPECT_EQ(rig.benches["p2"]->setLines, 0) << "p2 wrote a module after the store had failed";
    EXPECT_TRUE(rig.rows().empty());
}

// Four ports with six modules each make 24 passes. A set of 24 distinct values running from 1 to
// 24 leaves room for neither a duplicate nor a gap. The zero padding makes text order equal number
// order, so begin() and rbegin() are the lowest and highest.
TEST(Engine, SeveralPortsDrawOneSequenceWithoutDuplicateOrGap)
{
    Rig rig;
    const std::vector<std::string> ports{"p1", "p2", "p3", "p4"};
    for (const auto& p : ports)
        rig.bench(p, std::vector<FakeModule>(6, empty()));
    const Summary s = rig.run();
    EXPECT_EQ(s.passed, 24);
    std::set<std::string> values;
    for (const auto& a : rig.rowsWith(Outcome::Pass))
        values.insert(a.value);
    ASSERT_EQ(values.size(), 24u);
    EXPECT_EQ(*values.begin(), "MOD-000001");
    EXPECT_EQ(*values.rbegin(), "MOD-000024");
    expectModulesMatchRecord(rig);
}

// Twenty modules are on offer for a count of five, so the count ends the run and not an empty
// bench. Both ports share the count: a sixth pass or a reservation left open would mean that a
// port started a module too many.
TEST(Engine, CountEndsAfterThatManyPassesOnAllPorts)
{
    Rig rig;
    rig.config.count = 5;
    rig.bench("p1", std::vector<FakeModule>(10, empty()));
    rig.bench("p2", std::vector<FakeModule>(10, empty()));
    const Summary s = rig.run();
    EXPECT_EQ(s.passed, 5);
    EXPECT_EQ(rig.rowsWith(Outcome::Pass).size(), 5u);
    EXPECT_TRUE(rig.rowsWith(Outcome::Reserved).empty());
}

// Three failed opens give a single WaitingForPort event, so the operator is told once and not at
// every retry.
TEST(Engine, PortThatIsGoneIsWaitedFor)
{
    Rig rig;
    rig.openFailures["p1"] = 3;
    rig.bench("p1", {empty()});
    const Summary s = rig.run();
    EXPECT_EQ(s.passed, 1);
    EXPECT_EQ(rig.recorder.count(Event::Kind::WaitingForPort), 1);
}

TEST(Engine, StopFinishesTheModuleUnderWay)
{
    Rig rig;
    rig.bench("p1", {empty(), empty()});
    // The checkpoint must be set before hooksFor() copies it, and the engine needs those hooks to
    // be built. The pointer breaks this circle and is filled in once the engine exists.
    Engine* running = nullptr;
    rig.checkpoint = [&](const char* point, const std::string&) {
        if (std::string(point) == "set" && running)
            running->stop();
    };
    // Built here because the engine inside Rig::run() is local and the checkpoint could not reach
    // it. The removal hook that run() would have set is therefore repeated below.
    Engine engine(rig.config, rig.hooksFor(), rig.recorder);
    running = &engine;
    rig.recorder.also = [&](const Event& e) {
        if (e.kind == Event::Kind::WaitingForRemoval)
            rig.benches.at(e.port)->remove();
    };
    const Summary s = engine.run();
    // The stop arrives at the point "set" of the first module, which is still written, checked and
    // recorded. The second module gets no row.
    EXPECT_EQ(s.passed, 1);
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, Outcome::Pass);
}

TEST(Engine, EnterEndsTheWaitInsteadOfRemoval)
{
    Rig rig;
    rig.config.next = NextMode::Enter;
    rig.bench("p1", {empty(), empty()});
    int enters = 0;
    // In this mode no WaitingForRemoval event comes, so the removal hook set by run() does nothing
    // and the module is taken off here. The first call returns true and the second false, one call
    // for each module.
    rig.hooks.waitEnter = [&](const std::string& port) {
        ++enters;
        rig.benches.at(port)->remove();
        return enters < 2;
    };
    const Summary s = rig.run();
    EXPECT_EQ(s.passed, 2);
    EXPECT_EQ(enters, 2);
    EXPECT_EQ(rig.recorder.count(Event::Kind::WaitingForRemoval), 0);
}

/*
 * Runs the station window against the real engine driver and simulated modules on
 * pseudo-terminals, then checks that what the window shows matches the rows in the store and the
 * data left in the modules. The fixture gives each test its own folder for settings and store, and
 * Bench plays the person who plugs modules in and takes them away. A run goes on while the event
 * loop turns: set the config, start, wait for words on a tile, stop, wait until the window is no
 * longer running, and then read the store. The last test puts a played driver in the engine's
 * place, so it can bring up every tile state it lists without a port.
 */
#include "apptest.h"

#include "app/station/EngineDriver.h"
#include "app/station/StationWindow.h"
#include "production/Store.h"
#include "ptypair.h"
#include "tools/simmodule.h"

#include <QAccessible>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>

#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using station::Config;

} // namespace

namespace station {
// A failing comparison shows the set-up in words.
void PrintTo(const Config& c, std::ostream* os)
{
    *os << "ports=" << c.ports.join(QLatin1Char(' ')).toStdString() << " source=" << static_cast<int>(c.source)
        << " serial=" << c.serialFormat.toStdString() << " first=" << c.first << " file=" << c.valuesFile.toStdString()
        << " value=" << c.sameText.toStdString() << " pattern=" << c.pattern.toStdString()
        << " policy=" << static_cast<int>(c.policy) << " expectOld=" << c.expectOld.toStdString()
        << " store=" << c.store.toStdString() << " station=" << c.station.toStdString()
        << " operator=" << c.operatorName.toStdString() << " sound=" << c.sound;
}
} // namespace station

namespace {

// A bench of simulated modules, one pseudo-terminal per port: a module can be
// taken away (the line goes silent) and a new one plugged in.
struct Bench {
    explicit Bench(int ports)
    {
        for (int i = 0; i < ports; ++i) {
            ptys.push_back(std::make_unique<PtyPair>());
            // plug() indexes modules, so the empty slot has to be there first.
            modules.emplace_back();
            plug(i, {});
        }
    }
    // The module works on a duplicate of the master end, so the pair keeps its own descriptor and
    // the same slave path serves the next module on this port. The new module is built first, the
    // assignment then destroys any module still there, and start() comes last, so the old one is
    // gone before the new one starts.
    void plug(int port, sim::ModuleOptions options)
    {
        modules[port] = std::make_unique<sim::Module>(::dup(ptys[port]->master()), std::move(options));
        modules[port]->start();
    }
    // The port must hold a module. Its data is read before the reset destroys it, and done grows
    // in the order of removal, not in port order.
    void unplug(int port)
    {
        done.push_back(modules[port]->storedData());
        modules[port].reset();
    }
    // Index i here is also the index of the pseudo-terminal, of the module and, once these names
    // are the config's ports, of the window's tile.
    QStringList names() const
    {
        QStringList out;
        for (const auto& pty : ptys)
            out << QString::fromStdString(pty->slavePath());
        return out;
    }
    // Declared before modules: members are destroyed in reverse order, so the modules go before
    // the terminals they talk through.
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<sim::Module>> modules;
    std::vector<std::optional<std::string>> done; // what each module taken away held
};

// Members are destroyed from the last to the first: the driver, then the settings, which QSettings
// may still write out, and the folder that holds their file at the end. A window borrows the
// driver and the settings, so a test keeps it in a local variable that dies before the fixture.
class StationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An INI file in the test's folder keeps the run away from the user's own settings.
        settings = std::make_unique<QSettings>(QString::fromStdString(folder.path() + "/station.conf"), QSettings::IniFormat);
    }

    Config serialConfig(const QStringList& ports) const
    {
        Config c;
        c.ports = ports;
        c.serialFormat = QStringLiteral("T-{n:03}");
        // The path is the same for every config a test makes, so a second run in that test opens
        // the store the first one filled.
        c.store = QString::fromStdString(folder.path() + "/runs.sqlite");
        c.station = QStringLiteral("bench-1");
        c.operatorName = QStringLiteral("ann");
        c.sound = true;
        return c;
    }
    // Windows made in one test share its settings object, which is how a later window can find the
    // set-up of an earlier one. The port callback gives an empty list; the tests name their ports
    // through setConfig(). The exposure check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::unique_ptr<StationWindow> makeWindow()
    {
        auto window = std::make_unique<StationWindow>(driver, *settings, [] { return QStringList(); });
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 10000));
        return window;
    }
    // Opens the store separately from the window, so the rows are checked without trusting what
    // the window shows. Call it after waitFinished(), when the run has no more to write. If the
    // store cannot be opened the test is marked failed and the result is empty.
    std::vector<production::Attempt> stored(const Config& config) const
    {
        auto opened = production::openStore(config.store.toStdString());
        EXPECT_TRUE(opened.ok()) << opened.status.what;
        if (!opened.ok())
            return {};
        auto rows = opened.value->attempts({});
        EXPECT_TRUE(rows.ok()) << rows.status.what;
        return rows.value;
    }
    // qWaitFor keeps the event loop turning, which a plain sleep would not, so the window can take
    // in the end of the run. Gives false if the run is still going after ms milliseconds.
    static bool waitFinished(StationWindow& window, int ms = 30000)
    {
        return QTest::qWaitFor([&] { return !window.running(); }, ms);
    }

    TempDir folder;
    std::unique_ptr<QSettings> settings;
    station::EngineDriver driver;
};

// A tile that does not exist gives an empty string, which matches none of the words the tests wait
// for, so a polling test just goes on waiting.
QString tileWords(StationWindow& window, int port)
{
    return window.tileText(port) != nullptr ? window.tileText(port)->text() : QString();
}

// Several ports at once, modules taken away and plugged in as the tiles ask:
// every module done gets its own value, and the tiles, the counters, the
// table and the store agree.
TEST_F(StationTest, ARunOfSeveralModulesAgreesWithTheStore)
{
    constexpr int kPorts = 3;
    constexpr int kModules = 6;
    Bench bench(kPorts);
    const Config config = serialConfig(bench.names());
    auto window = makeWindow();
    window->setConfig(config);
    ASSERT_TRUE(window->startRun()) << window->reasons->text().toStdString();
    EXPECT_EQ(window->pages->currentIndex(), 1);

    // Counts the modules plugged in so far; Bench has already filled each port once.
    int plugged = kPorts;
    // The condition does the bench work as well: each poll looks at every tile, takes away a
    // finished module or plugs in the next. Three modules are there at the start and three more
    // follow, on whichever ports come free first; when plugged reaches 6 the ports stay empty, and
    // the wait ends once the sixth module is in done.
    const bool allDone = QTest::qWaitFor([&] {
        for (int i = 0; i < kPorts; ++i) {
            const QString words = tileWords(*window, i);
            // The tile can go on asking for removal for a while after the module is gone. Without
            // the test for a module, the next poll would unplug an empty port and read through a
            // null pointer.
            if (bench.modules[i] && words.endsWith(QStringLiteral("Remove the module"))) {
                EXPECT_TRUE(words.startsWith(QStringLiteral("PASS T-"))) << words.toStdString();
                bench.unplug(i);
            } else if (!bench.modules[i] && plugged < kModules && words == QStringLiteral("Waiting for a module")) {
                // The engine saw it go: the next one.
                bench.plug(i, {});
                ++plugged;
            }
        }
        return static_cast<int>(bench.done.size()) == kModules;
    }, 90000);
    ASSERT_TRUE(allDone) << bench.done.size() << " modules done";
    window->stopRun();
    ASSERT_TRUE(waitFinished(*window));

    const auto rows = stored(config);
    // A set folds equal values together, so a value given to two modules would leave it smaller
    // than the list of rows.
    std::set<std::string> values;
    for (const auto& row : rows) {
        EXPECT_EQ(row.outcome, production::Outcome::Pass) << row.value << " " << row.reason;
        EXPECT_EQ(row.station, "bench-1");
        EXPECT_EQ(row.operatorName, "ann");
        values.insert(row.value);
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kModules));
    EXPECT_EQ(values.size(), rows.size()) << "a value given twice";
    std::set<std::string> inModules;
    for (const auto& held : bench.done) {
        ASSERT_TRUE(held.has_value());
        inModules.insert(*held);
    }
    // Compared as sets, because modules come off the bench in an order that depends on timing.
    EXPECT_EQ(inModules, values);

    EXPECT_EQ(window->passedCount->text(), QString::number(kModules));
    EXPECT_EQ(window->failedCount->text(), QStringLiteral("0"));
    EXPECT_EQ(window->recordModel()->rowCount(), kModules);
    EXPECT_EQ(window->beeps(), 0);
    // The search box finds a value, and a port.
    const QString one = QString::fromStdString(rows.front().value);
    window->search->setText(one);
    EXPECT_EQ(window->records->model()->rowCount(), 1);
    window->search->setText(bench.names().at(1));
    // How many of the six modules went through this port varies from run to run, so the expected
    // count is taken from the store's rows.
    EXPECT_EQ(window->records->model()->rowCount(),
              static_cast<int>(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.port == bench.names().at(1).toStdString(); })));
    window->search->clear();
    EXPECT_EQ(window->records->model()->rowCount(), kModules);

    // The next run shows the store's records before any new one.
    bench.plug(0, {});
    Config again = config;
    again.ports = QStringList{bench.names().at(0)};
    window->setupButton->click();
    window->setConfig(again);
    ASSERT_TRUE(window->startRun());
    EXPECT_EQ(window->recordModel()->rowCount(), kModules);
    // The table starts with the six earlier records, but the counter belongs to the new run and
    // starts at 0. One more module then makes 7 rows in the table and in the store.
    EXPECT_EQ(window->passedCount->text(), QStringLiteral("0"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tileWords(*window, 0).endsWith(QStringLiteral("Remove the module")); }, 20000));
    window->stopRun();
    ASSERT_TRUE(waitFinished(*window));
    EXPECT_EQ(window->recordModel()->rowCount(), kModules + 1);
    EXPECT_EQ(stored(config).size(), static_cast<std::size_t>(kModules + 1));
}

// A failure says FAIL in words on a red tile, counts, and beeps when the
// sound is on.
TEST_F(StationTest, AFailedModuleSaysSoInWordsAndSound)
{
    Bench bench(2);
    sim::ModuleOptions deaf; // takes SET lines but keeps its data
    deaf.mode = sim::ModuleOptions::Mode::FixedReply;
    deaf.fixedReply = "#UD,NOTSET\r\n";
    // Takes the place of the ordinary module Bench put on port 1, before the run starts, so the
    // engine meets just this one there.
    bench.plug(1, deaf);
    const Config config = serialConfig(bench.names());
    auto window = makeWindow();
    window->setConfig(config);
    ASSERT_TRUE(window->startRun());
    // The good module stays in its port and must count once, so passes are compared with exactly
    // 1. The failing port may be tried more than once, so any count but 0 will do; the checks on
    // beeps and rows below are lower bounds for the same reason.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->failedCount->text() != QStringLiteral("0")
                                             && window->passedCount->text() == QStringLiteral("1"); }, 20000));
    EXPECT_TRUE(tileWords(*window, 1).startsWith(QStringLiteral("FAIL"))) << tileWords(*window, 1).toStdString();
    EXPECT_EQ(window->tile(1)->palette().color(QPalette::Window), QColor(0xb7, 0x1c, 0x1c));
    EXPECT_TRUE(tileWords(*window, 0).startsWith(QStringLiteral("PASS T-"))) << tileWords(*window, 0).toStdString();
    EXPECT_GE(window->beeps(), 1);
    window->close(); // stops as Stop does
    ASSERT_TRUE(waitFinished(*window));
    const auto rows = stored(config);
    ASSERT_GE(rows.size(), 2u);
    // A row may be Reserved while its value is set aside for a module. Once the run has ended,
    // every row must have a real outcome.
    for (const auto& row : rows)
        EXPECT_NE(row.outcome, production::Outcome::Reserved) << row.value;
}

// Stop while a module is being written: that module is finished and
// recorded (its value in the module and in the store), then the run ends.
TEST_F(StationTest, StopDuringAWriteFinishesTheModuleUnderWay)
{
    Bench bench(1);
    sim::ModuleOptions slow;
    // Half a second for a reply keeps the tile on its writing words long enough for the poll to
    // see them and for Stop to land in the middle of the write.
    slow.replyDelay = std::chrono::milliseconds(500);
    bench.plug(0, slow);
    const Config config = serialConfig(bench.names());
    auto window = makeWindow();
    window->setConfig(config);
    ASSERT_TRUE(window->startRun());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tileWords(*window, 0).startsWith(QStringLiteral("Writing T-")); }, 20000));
    // Taken before Stop, because the tile's words change when the write ends. The prefix is 8
    // characters long, so what remains is the value itself, to be compared with the row and the
    // module.
    const QString value = tileWords(*window, 0).mid(QStringLiteral("Writing ").size());
    QTest::mouseClick(window->stopButton, Qt::LeftButton);
    ASSERT_TRUE(waitFinished(*window));
    const auto rows = stored(config);
    // Exactly one row: the module under way was finished, and no other attempt was begun after
    // Stop.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, production::Outcome::Pass);
    EXPECT_EQ(QString::fromStdString(rows[0].value), value);
    EXPECT_EQ(bench.modules[0]->storedData(), std::optional<std::string>(value.toStdString()));
    EXPECT_EQ(window->passedCount->text(), QStringLiteral("1"));
    EXPECT_TRUE(window->setupButton->isEnabled());
}

// Scanned values: the scan box has the focus; a scan that does not match the
// pattern is refused in words and never reaches a module; a good one does.
TEST_F(StationTest, AScanThatDoesNotMatchThePatternIsRefused)
{
    Bench bench(1);
    Config config = serialConfig(bench.names());
    config.source = station::ValueSource::Scanned;
    // Four digits are asked for, so SN-12 fails and SN-0042 matches.
    config.pattern = QStringLiteral("SN-[0-9]{4}");
    auto window = makeWindow();
    // A widget has the keyboard focus only in the active window, so the focus checks below need
    // the window active first.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 10000));
    window->setConfig(config);
    ASSERT_TRUE(window->startRun());
    EXPECT_TRUE(window->scanEdit->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->scanEdit->hasFocus(); }, 5000));
    // Another control clicked: the focus comes back to the scan box.
    window->sound->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->scanEdit->hasFocus(); }, 5000));

    QTest::keyClicks(window->scanEdit, QStringLiteral("SN-12"));
    QTest::keyClick(window->scanEdit, Qt::Key_Return);
    EXPECT_TRUE(window->scanStatus->text().startsWith(QStringLiteral("REFUSED: SN-12 does not match"))) << window->scanStatus->text().toStdString();
    // The refused text must be gone, or the next scan would be added to its end.
    EXPECT_TRUE(window->scanEdit->text().isEmpty());
    // There is no event to wait for when nothing should happen. This pause gives the engine time
    // to write a refused value if it had got through, so the empty module afterwards means
    // something.
    QTest::qWait(1500);
    EXPECT_EQ(bench.modules[0]->storedData(), std::nullopt);

    QTest::keyClicks(window->scanEdit, QStringLiteral("SN-0042"));
    QTest::keyClick(window->scanEdit, Qt::Key_Return);
    EXPECT_EQ(window->scanStatus->text(), QStringLiteral("Next value: SN-0042"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tileWords(*window, 0).startsWith(QStringLiteral("PASS SN-0042")); }, 20000))
        << tileWords(*window, 0).toStdString();
    EXPECT_EQ(bench.modules[0]->storedData(), std::optional<std::string>("SN-0042"));
    window->stopRun();
    ASSERT_TRUE(waitFinished(*window));
    const auto rows = stored(config);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, "SN-0042");
}

// What was set up is there at the next start; a set-up that cannot run is
// refused before anything starts, with the reasons.
TEST_F(StationTest, TheSetUpIsRememberedAndJudgedBeforeStart)
{
    Bench bench(1);
    Config config = serialConfig(bench.names());
    // Policy, old value and sound are set apart from what serialConfig() gives, so the second
    // window has something particular to remember.
    config.policy = station::Policy::ExpectOld;
    config.expectOld = QStringLiteral("OLD-1");
    config.sound = false;
    {
        auto window = makeWindow();
        window->setConfig(config);
        ASSERT_TRUE(window->startRun());
        window->stopRun();
        ASSERT_TRUE(waitFinished(*window));
    }
    {
        // The first window is already destroyed, and this one gets no setConfig(), so whatever it
        // shows came from the shared settings.
        auto window = makeWindow();
        EXPECT_EQ(window->config(), config);
        EXPECT_TRUE(window->expectOldRadio->isChecked());
        EXPECT_FALSE(window->sound->isChecked());
    }

    // One way to spoil a good config, and words that must turn up in the reason shown for it.
    struct Refusal {
        std::function<void(Config&)> change;
        const char* words;
    };
    // In order: no port, a serial format without its number field, a value with a line feed
    // inside, a values file that does not exist, and a pattern whose group and bracket are left
    // open.
    const std::vector<Refusal> refusals = {
        {[](Config& c) { c.ports.clear(); }, "No port"},
        {[](Config& c) { c.serialFormat = QStringLiteral("MOD-"); }, "one {n}"},
        {[](Config& c) { c.source = station::ValueSource::Same; c.sameText = QStringLiteral("a\nb"); }, "line break"},
        {[](Config& c) { c.source = station::ValueSource::File; c.valuesFile = QStringLiteral("/nonexistent/values.txt"); }, "cannot be read"},
        {[](Config& c) { c.source = station::ValueSource::Scanned; c.pattern = QStringLiteral("(["); }, "no regular expression"},
    };
    // One window takes all the refusals in turn, so the reasons of one attempt must give way to
    // those of the next.
    auto window = makeWindow();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.words);
        // A fresh copy each time, so that the faults do not add up and each reason comes from its
        // own change.
        Config bad = config;
        refusal.change(bad);
        window->setConfig(bad);
        EXPECT_FALSE(window->startRun());
        EXPECT_FALSE(window->running());
        // Page 0 is the set-up screen, which must stay in front; a run that starts moves to page
        // 1.
        EXPECT_EQ(window->pages->currentIndex(), 0);
        EXPECT_TRUE(window->reasons->text().startsWith(QStringLiteral("Cannot start:"))) << window->reasons->text().toStdString();
        EXPECT_TRUE(window->reasons->text().contains(QLatin1String(refusal.words), Qt::CaseInsensitive))
            << window->reasons->text().toStdString();
    }
    // Nothing was written to the module by a refused start.
    EXPECT_EQ(bench.modules[0]->linesSeen(), 0u);
}

// Every control has a name a screen reader says, on both screens; no text is
// cut (run at 1x and, by ctest, again with QT_SCALE_FACTOR=2).
TEST_F(StationTest, EveryControlHasAnAccessibleNameAndNoTextIsCut)
{
    Bench bench(8);
    Config config = serialConfig(bench.names());
    config.source = station::ValueSource::Scanned;
    auto window = makeWindow();
    window->setConfig(config);
    // The window's own preferred size is the one under test: text must fit there without the
    // person making the window larger.
    window->resize(window->sizeHint());
    // Walks the widgets of the screen now showing. The controls argument is a lower bound on how
    // many were examined; without it, a walk that found nothing would pass. The ASSERT inside
    // leaves only this lambda, not the test.
    auto check = [&](const char* screen, int controls) {
        SCOPED_TRACE(screen);
        QApplication::processEvents();
        int checked = 0;
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            // Widgets on the stack's other page are hidden relative to the window, so each screen
            // is judged by itself.
            if (!widget->isVisibleTo(window.get()))
                continue;
            // Check boxes and radio buttons are QAbstractButtons too, and tables and lists are
            // item views. Those that cannot take the focus are left out of the name check below.
            const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget)
                                 || qobject_cast<QAbstractItemView*>(widget);
            if (control && widget->focusPolicy() != Qt::NoFocus) {
                QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
                ASSERT_NE(iface, nullptr);
                EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << widget->objectName().toStdString() << " "
                                                                       << widget->metaObject()->className();
                ++checked;
            }
            // Captions on one line are as wide as their text.
            if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap() && !label->text().isEmpty()) {
                // The ampersand marks the shortcut letter and is not drawn: "&Stop" takes the
                // width of "Stop".
                const QString text = QString(label->text()).remove(QLatin1Char('&'));
                EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(text)) << text.toStdString();
            }
            if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty()) {
                const QString text = QString(button->text()).remove(QLatin1Char('&'));
                EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(text)) << text.toStdString();
            }
        }
        EXPECT_GE(checked, controls);
    };
    check("set-up", 18);
    ASSERT_TRUE(window->startRun());
    // The run screen has its own contents, so the preferred size is asked for again.
    window->resize(window->sizeHint());
    check("run", 6);
    window->stopRun();
    ASSERT_TRUE(waitFinished(*window));
}

// A driver that does nothing itself: the test plays the engine's reports.
class PlayedDriver : public station::Driver {
public:
    QString start(const Config&, Sink s) override
    {
        sink = std::move(s);
        return {};
    }
    void stop() override
    {
        // Before any start() the callback is empty and must not be called.
        if (sink.finished)
            sink.finished(QString());
    }
    void wait() override {}
    void scanned(const QString&) override {}
    QList<station::Record> lastRecords(const Config&, int) override { return {}; }
    Sink sink;
};

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b)
{
    auto luminance = [](const QColor& c) {
        // Undoes the sRGB curve so that the channels can be added as light: 0x20 is 0.125 of full
        // scale but only about 0.014 of full light.
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every state of a tile says itself in words, and its colours read well on a
// light and on a dark desktop; the window takes the desktop's palette.
TEST(StationLook, EveryTileStateHasWordsAndReadableColoursOnLightAndDark)
{
    TempDir folder;
    QSettings settings(QString::fromStdString(folder.path() + "/station.conf"), QSettings::IniFormat);
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x10, 0x10, 0x10));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    for (const QPalette& palette : {before, dark}) {
        // Set before the window is built, so the window and its tiles take their colours from this
        // palette.
        QApplication::setPalette(palette);
        PlayedDriver driver;
        StationWindow window(driver, settings, [] { return QStringList(); });
        EXPECT_EQ(window.palette().color(QPalette::Window), palette.color(QPalette::Window));
        Config config;
        config.ports = QStringList{QStringLiteral("/dev/ttyUSB0")};
        window.setConfig(config);
        ASSERT_TRUE(window.startRun());
        using station::TileState;
        // Every status sent below carries the value MOD-7, yet Idle, the waiting states and
        // Stopped must leave it out, and Fail must show its reason in place of the value.
        const std::vector<std::pair<TileState, const char*>> states = {
            {TileState::Idle, "Ready"},
            {TileState::Waiting, "Waiting for a module"},
            {TileState::PortGone, "Waiting for the port"},
            {TileState::WaitScan, "Waiting for a scan"},
            {TileState::Writing, "Writing MOD-7"},
            {TileState::Pass, "PASS MOD-7"},
            {TileState::Fail, "FAIL no answer"},
            {TileState::Skipped, "SKIPPED: holds MOD-7"},
            {TileState::Repeat, "REPEAT: already holds MOD-7"},
            {TileState::Stopped, "Stopped"},
        };
        std::set<QRgb> backgrounds;
        for (const auto& [state, words] : states) {
            SCOPED_TRACE(words);
            station::PortStatus status{0, state, QStringLiteral("MOD-7"), state == TileState::Fail ? QStringLiteral("no answer") : QString()};
            driver.sink.status(status);
            // Lets the window handle anything the report has queued before the tile is read.
            QApplication::processEvents();
            EXPECT_EQ(window.tileText(0)->text(), QLatin1String(words));
            const QPalette tile = window.tile(0)->palette();
            // 4.5 is the least contrast WCAG's level AA accepts for text of normal size.
            EXPECT_GE(contrast(tile.color(QPalette::Window), tile.color(QPalette::WindowText)), 4.5);
            backgrounds.insert(tile.color(QPalette::Window).rgb());
        }
        // PASS and FAIL differ in colour too, but their words alone tell them apart.
        EXPECT_GE(backgrounds.size(), 5u);
        // Remove keeps the outcome in sight.
        driver.sink.status({0, TileState::Pass, QStringLiteral("MOD-8"), {}});
        // This report carries no value, so the window itself has to remember the outcome before
        // it. MOD-8 shows that it keeps the latest one and not a MOD-7 left from the loop.
        driver.sink.status({0, TileState::Remove, {}, {}});
        QApplication::processEvents();
        EXPECT_EQ(window.tileText(0)->text(), QStringLiteral("PASS MOD-8\nRemove the module"));
        // The run is ended before the window and driver of this round are destroyed and the next
        // palette gets new ones.
        window.stopRun();
        QApplication::processEvents();
        EXPECT_FALSE(window.running());
    }
    QApplication::setPalette(before);
}

} // namespace

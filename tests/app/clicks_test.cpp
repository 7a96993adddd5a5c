#include "apptest.h"

#include "app/qt/Unit1.h"
#include "ptypair.h"
#include "tools/simmodule.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRegularExpression>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Replaces whatever the edit box holds, typing as a person would.
void typeInto(QLineEdit* edit, const QString& text)
{
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// The Details of a Get Data that found `data`: the GET line sent, then the
// reply, each with its ms from the start (the reply not before the request),
// as text and again in hex.
void expectGetExchange(const QString& details, const std::string& data)
{
    SCOPED_TRACE(details.toStdString());
    static const QRegularExpression sent(QStringLiteral("^\\+(\\d+) ms > \\$KE,UD,GET\\\\r\\\\n$"), QRegularExpression::MultilineOption);
    const QRegularExpression received(QStringLiteral("^\\+(\\d+) ms < #UD,%1\\\\r\\\\n$").arg(QRegularExpression::escape(QString::fromStdString(data))),
                                      QRegularExpression::MultilineOption);
    const QRegularExpressionMatch request = sent.match(details);
    const QRegularExpressionMatch reply = received.match(details);
    ASSERT_TRUE(request.hasMatch());
    ASSERT_TRUE(reply.hasMatch());
    EXPECT_LT(request.capturedStart(), reply.capturedStart());
    EXPECT_LE(request.captured(1).toInt(), reply.captured(1).toInt());
    // The reply's 80 ms pause comes between them.
    EXPECT_GE(reply.captured(1).toInt() - request.captured(1).toInt(), 60);
    EXPECT_TRUE(details.contains(QStringLiteral(" ms > 24 4B 45 2C 55 44 2C 47 45 54 0D 0A\n"))) << "the GET line in hex";
    EXPECT_TRUE(details.contains(QStringLiteral(" ms < 23 55 44 2C"))) << "the reply in hex";
}

// Clicks and waits until the operation it starts has shown its message.
void click(TForm1& form, const char* name)
{
    auto* button = form.findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(form)) << name;
}

// A window on a port whose COM numbers lead into a temporary folder: empty
// unless a test links a pseudo-terminal into it.
template <typename Form>
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 10000));
    }

    TempDir devices;
    serial::ComPort port{serial::Folders{.devices = devices.path(), .locks = "", .links = devices.path()}};
    Form form{port};
    RecordingHook hook;
};

using ClickTest = WindowFixture<TForm1>;

struct NoPortCase {
    const char* name;
    const char* edit1; // typed into Edit1 first; nullptr: left as it is
    const char* edit2; // typed into Edit2 first; nullptr: left as it is
    const char* button;
    MessageKind kind;
    const char* text;
};

void PrintTo(const NoPortCase& c, std::ostream* os) { *os << c.name; }

class NoPortTest : public ClickTest, public ::testing::WithParamInterface<NoPortCase> {};

TEST_P(NoPortTest, ShowsItsMessage)
{
    const NoPortCase& c = GetParam();
    if (c.edit1 != nullptr)
        typeInto(form.Edit1, QString::fromLatin1(c.edit1));
    if (c.edit2 != nullptr)
        typeInto(form.Edit2, QString::fromLatin1(c.edit2));
    click(form, c.button);

    ASSERT_EQ(hook.messages.size(), 1u);
    EXPECT_EQ(hook.messages.front(), (Outcome{c.kind, QString::fromLatin1(c.text)}));
    EXPECT_FALSE(port.isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    , NoPortTest,
    ::testing::Values(
        NoPortCase{"OpenZero", nullptr, nullptr, "Button1", MessageKind::Error, Messages::kCantOpenPort},
        NoPortCase{"OpenMissingDevice", "3", nullptr, "Button1", MessageKind::Error, Messages::kCantOpenPort},
        NoPortCase{"SetEmpty", nullptr, nullptr, "Button2", MessageKind::Error, Messages::kNoDataToWrite},
        NoPortCase{"SetWithoutPort", nullptr, "hello", "Button2", MessageKind::Error, Messages::kWriteDataFail},
        NoPortCase{"GetWithoutPort", nullptr, nullptr, "Button3", MessageKind::Error, Messages::kReadDataFail1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ClickTest, OpenFindsThePseudoTerminalBehindCom3)
{
    PtyPair pair;
    devices.link("ttyS2", pair.slavePath());
    typeInto(form.Edit1, QStringLiteral("3"));
    ASSERT_EQ(form.Edit1->text(), QStringLiteral("3"));
    click(form, "Button1");

    ASSERT_EQ(hook.messages.size(), 1u);
    EXPECT_EQ(hook.messages.front(), information(Messages::kPortOpenOk));
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.devicePath(), devices.path() + "/ttyS2");
}

// The one slow test: Get Data waits out the module's read time-out (~1.1 s).
// Its result goes through the real dialog, which is also the documentation's
// screenshot when SCREENSHOT_DIR is set.
TEST_F(ClickTest, SetThenGetAgainstASimulatedModule)
{
    PtyPair pair;
    devices.link("ttyS2", pair.slavePath());
    const int moduleSide = ::dup(pair.master());
    ASSERT_GE(moduleSide, 0);
    sim::Module module(moduleSide);
    module.start();

    typeInto(form.Edit1, QStringLiteral("3"));
    click(form, "Button1");
    typeInto(form.Edit2, QStringLiteral("hello"));
    click(form, "Button2");
    ASSERT_EQ(hook.messages.size(), 2u);
    EXPECT_EQ(hook.messages[0], information(Messages::kPortOpenOk));
    EXPECT_EQ(hook.messages[1], information(Messages::kDataSent));
    // Each message comes with what went over the line for it.
    ASSERT_EQ(hook.details.size(), 2u);
    EXPECT_EQ(hook.details[0], QStringLiteral("Nothing was sent to the module or received from it."));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\+\\d+ ms > \\$KE,UD,SET,hello\\\\r\\\\n$"), QRegularExpression::MultilineOption)
                    .match(hook.details[1]).hasMatch()) << hook.details[1].toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return module.storedData() == std::optional<std::string>("hello"); }, 10000));

    // A pasted line break is refused before anything reaches the module.
    const std::size_t linesBefore = module.linesSeen();
    form.Edit2->clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("a\r\nb"));
    QTest::keySequence(form.Edit2, QKeySequence::Paste);
    click(form, "Button2");
    ASSERT_EQ(hook.messages.size(), 3u);
    EXPECT_EQ(hook.messages[2], error(Messages::kLineBreaks));

    MessageDialog::setHook({});
    const ModalWatcher watcher;
    click(form, "Button3");
    const SeenDialog& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, QStringLiteral("Information"));
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.text, QStringLiteral("hello"));
    EXPECT_EQ(seen.mainButtons, QStringList{QStringLiteral("OK")});
    EXPECT_TRUE(seen.closedByOk);
    expectGetExchange(seen.detailedText, "hello");
    EXPECT_TRUE(seen.detailsFixedPitch) << "the hex columns line up";
    EXPECT_TRUE(seen.detailsLinesWhole) << "every line of the exchange whole and in sight";
    EXPECT_EQ(module.storedData(), std::optional<std::string>("hello"));
    EXPECT_EQ(module.linesSeen(), linesBefore + 1); // only the GET line
    if (const QString path = screenshotPath("getdata.png"); !path.isEmpty()) {
        EXPECT_TRUE(seen.image.save(path)) << path.toStdString();
    }
}

// A window and a simulated module behind COM3, the port already open.
class ModuleTest : public ClickTest {
protected:
    void SetUp() override
    {
        ClickTest::SetUp();
        devices.link("ttyS2", pair.slavePath());
        module.start();
        typeInto(form.Edit1, QStringLiteral("3"));
        click(form, "Button1");
        ASSERT_EQ(hook.messages, (std::vector<Outcome>{information(Messages::kPortOpenOk)}));
        hook.messages.clear();
    }

    PtyPair pair;
    sim::Module module{::dup(pair.master()), [] {
                           sim::ModuleOptions options;
                           options.initialData = "slow one";
                           // Get Data ends at the reply's CR LF: a late reply
                           // keeps it busy for about a second.
                           options.replyDelay = std::chrono::milliseconds(900);
                           return options;
                       }()};
};

// Counts the events of one kind that reach a widget.
class EventCounter : public QObject {
public:
    EventCounter(QObject* watched, QEvent::Type type) : m_type(type) { watched->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == m_type)
            ++count;
        return false;
    }

private:
    QEvent::Type m_type;
};

// Get Data waits more than a second on the port; the window must go on
// drawing and handling its events meanwhile, and take no second operation.
TEST_F(ModuleTest, GetDataRunsOffTheWindowsThreadAndAlone)
{
    QTimer ticker;
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    const EventCounter paints(form.Button3, QEvent::Paint);
    struct AtMessage {
        int ticks;
        int paints;
        bool buttonsEnabled;
    };
    std::vector<AtMessage> atMessage;
    MessageDialog::setHook([&](MessageKind kind, const QString& text) {
        atMessage.push_back({ticks, paints.count,
                             form.Button1->isEnabled() || form.Button2->isEnabled() || form.Button3->isEnabled()});
        hook.messages.push_back({kind, text});
    });
    typeInto(form.Edit2, QStringLiteral("typed meanwhile"));
    form.Button3->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), form.Button3);

    QTest::mouseClick(form.Button3, Qt::LeftButton);
    // The click has returned; the operation goes on without the window.
    EXPECT_TRUE(form.operationRunning());
    for (QPushButton* button : {form.Button1, form.Button2, form.Button3})
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("3"));
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("typed meanwhile"));
    if (const QString path = screenshotPath("getdata-running.png"); !path.isEmpty()) {
        QTest::qWait(100);
        EXPECT_TRUE(form.grab().save(path)) << path.toStdString();
    }

    // Clicks that come meanwhile, by mouse, keyboard or the handlers themselves, start nothing.
    QTest::mouseClick(form.Button3, Qt::LeftButton);
    QTest::keyClick(form.Button2, Qt::Key_Space);
    form.Button3Click();
    form.Button2Click();
    form.Button1Click();

    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_EQ(hook.messages, (std::vector<Outcome>{information("slow one")}));
    ASSERT_EQ(atMessage.size(), 1u);
    EXPECT_GT(atMessage[0].ticks, 20) << "the timer ran while the port was waited on";
    EXPECT_GE(atMessage[0].paints, 1) << "the greyed button was drawn";
    EXPECT_FALSE(atMessage[0].buttonsEnabled) << "the buttons come back after the message";
    for (QPushButton* button : {form.Button1, form.Button2, form.Button3})
        EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    EXPECT_EQ(QApplication::focusWidget(), form.Button3) << "the focus is back where it was";
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(module.linesSeen(), 1u) << "one GET line: " << module.received();
    EXPECT_EQ(module.received(), "$KE,UD,GET\r\n");
}

// The whole way of a long stored value: from the module, through Get Data,
// into the real dialog, every character of it.
TEST_F(ClickTest, LongValueFromTheModuleIsShownWhole)
{
    std::string value;
    for (int i = 0; i < 2000; ++i)
        value += "0123456789ABCDEF"[(i * 7) % 16];
    PtyPair pair;
    devices.link("ttyS2", pair.slavePath());
    sim::ModuleOptions options;
    options.initialData = value;
    sim::Module module(::dup(pair.master()), options);
    module.start();
    typeInto(form.Edit1, QStringLiteral("3"));
    click(form, "Button1");
    ASSERT_EQ(hook.messages, (std::vector<Outcome>{information(Messages::kPortOpenOk)}));

    MessageDialog::setHook({});
    const ModalWatcher watcher;
    click(form, "Button3");
    const SeenDialog& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, QStringLiteral("Information"));
    EXPECT_EQ(seen.text, QString::fromStdString(value));
    EXPECT_TRUE(seen.inView);
    EXPECT_EQ(seen.viewText, QString::fromStdString(value));
    EXPECT_TRUE(seen.viewWrapsWithinWidth);
    EXPECT_TRUE(seen.viewScrollsToTheEnd);
    EXPECT_TRUE(seen.screen.contains(seen.frame));
    if (const QString path = screenshotPath("getdata-long.png"); !path.isEmpty()) {
        EXPECT_TRUE(seen.image.save(path)) << path.toStdString();
    }
}

// Closing the window while Get Data waits on the port: the window goes at
// once, the event loop ends, and the window's end waits for the operation.
TEST_F(ModuleTest, ClosingDuringGetDataWaitsForItAndShowsNothing)
{
    auto closing = std::make_unique<TForm1>(port);
    closing->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(closing.get(), 10000));
    QTest::mouseClick(closing->Button3, Qt::LeftButton);
    ASSERT_TRUE(closing->operationRunning());
    form.close(); // the fixture's window would keep the event loop alive

    bool timedOut = false;
    const auto start = std::chrono::steady_clock::now();
    QTimer::singleShot(100, closing.get(), [&] { closing->close(); });
    EXPECT_EQ(execWithSafety(30000, timedOut), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(closing->isVisible());
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::duration<double>(closed - start).count(), 0.8) << "the window went at once";

    closing.reset();
    // The window's end waited for the rest of the operation (about a second),
    // which left the port alone, and showed nothing.
    EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count(), 0.5);
    EXPECT_TRUE(hook.messages.empty());
    EXPECT_EQ(module.linesSeen(), 1u);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(port.isOpen());
    port.close();
    EXPECT_FALSE(port.isOpen());
}

// A window whose next operation throws, and which notes the cursor that is
// up while an operation runs.
class ThrowingForm : public TForm1 {
public:
    using TForm1::TForm1;

    std::function<void()> throwNext;
    std::vector<Qt::CursorShape> cursorsDuringOperation;

protected:
    Outcome runOperation(const Operation& operation) override
    {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        cursorsDuringOperation.push_back(cursor != nullptr ? cursor->shape() : Qt::BitmapCursor);
        if (auto toThrow = std::exchange(throwNext, {}))
            toThrow();
        return TForm1::runOperation(operation);
    }
};

struct ThrowCase {
    const char* name;
    std::function<void()> toThrow;
    const char* text;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ThrowTest : public WindowFixture<ThrowingForm>, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowTest, BecomesAnErrorAndTheWindowCarriesOn)
{
    std::vector<bool> cursorRestoredAtMessage;
    MessageDialog::setHook([&](MessageKind kind, const QString& text) {
        cursorRestoredAtMessage.push_back(QGuiApplication::overrideCursor() == nullptr);
        hook.messages.push_back({kind, text});
    });

    form.throwNext = GetParam().toThrow;
    click(form, "Button3");
    click(form, "Button2");

    ASSERT_EQ(hook.messages.size(), 2u);
    EXPECT_EQ(hook.messages[0], error(GetParam().text));
    EXPECT_EQ(hook.messages[1], error(Messages::kNoDataToWrite));
    EXPECT_EQ(cursorRestoredAtMessage, (std::vector<bool>{true, true}));
    EXPECT_EQ(form.cursorsDuringOperation, (std::vector<Qt::CursorShape>{Qt::WaitCursor, Qt::WaitCursor}));
}

INSTANTIATE_TEST_SUITE_P(
    , ThrowTest,
    ::testing::Values(ThrowCase{"RuntimeError", [] { throw std::runtime_error("module on fire"); }, "module on fire"},
                      ThrowCase{"BadAlloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
                      ThrowCase{"NotAnException", [] { throw 42; }, "Unexpected error"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace

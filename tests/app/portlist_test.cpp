// "COM port:" helps to find the port and tells why an Open failed: the
// completion list of the ports present (from a staged sysfs), the tool tip
// with the device an Open resolved to, and the reason under an error's text
// in the real dialog and on standard error.
#include "apptest.h"

#include "app/qt/PortCompleter.h"
#include "app/qt/Unit1.h"
#include "fakesys.h"
#include "ptypair.h"
#include "tools/simmodule.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

class PortListTest : public ::testing::Test {
protected:
    PortListTest()
    {
        // An FTDI adapter with its by-id link, the console on ttyS0, a free
        // UART on ttyS1, and the simulated module's link in /dev.
        const std::string ftdi = "pci0000:00/0000:00:14.0/usb1/1-1";
        sys.write("devices/" + ftdi + "/idVendor", "0403");
        sys.write("devices/" + ftdi + "/idProduct", "6001");
        sys.write("devices/" + ftdi + "/manufacturer", "FTDI");
        sys.write("devices/" + ftdi + "/product", "FT232R USB UART");
        sys.tty("ttyUSB0", ftdi + "/1-1:1.0/ttyUSB0");
        sys.driver(ftdi + "/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
        FakeSystem::link(sys.dev(), "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "ttyUSB0");
        sys.tty("ttyS0", "platform/serial8250");
        sys.write("class/tty/ttyS0/type", "4");
        sys.driver("platform/serial8250", "platform", "serial8250");
        sys.write("class/tty/console/active", "ttyS0");
        sys.tty("ttyS1", "platform/serial8250");
        sys.write("class/tty/ttyS1/type", "4");
        std::filesystem::create_symlink(pty.slavePath(), sys.dev() + "/ttySIM0");
    }

    void showActive()
    {
        form.show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form, 10000));
    }

    QCompleter* completer() const { return form.Edit1->completer(); }
    QStringList entries() const
    {
        QStringList shown;
        for (int row = 0; row < completer()->model()->rowCount(); ++row)
            shown << completer()->model()->index(row, 0).data().toString();
        return shown;
    }

    FakeSystem sys;
    PtyPair pty;
    serial::ComPort port{sys.folders()};
    TForm1 form{port};
};

TEST_F(PortListTest, FilledWhenThePersonGoesToTheBoxNeverAtStartUp)
{
    showActive();
    QApplication::processEvents();
    EXPECT_EQ(form.portCompleter()->fills(), 0) << "start-up reads no port";
    EXPECT_EQ(completer(), nullptr) << "nor makes the list";
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("0"));
    EXPECT_EQ(form.Edit1->geometry(), QRect(64, 8, 41, 21)) << "the box keeps its place and size";

    // Tab round to the box, as a person would.
    form.Button3->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(form.Button3, Qt::Key_Tab);
    ASSERT_TRUE(form.Edit1->hasFocus());
    EXPECT_EQ(form.portCompleter()->fills(), 1);
    ASSERT_NE(completer(), nullptr);
    const QString byId = QString::fromStdString(sys.dev()) + QStringLiteral("/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0");
    EXPECT_EQ(entries(), (QStringList{
                             byId + QStringLiteral("  \u2014  FT232R USB UART (FTDI, 0403:6001, ftdi_sio)"),
                             QString::fromStdString(sys.dev()) + QStringLiteral("/ttyS1  \u2014  serial port (serial8250)"),
                             QString::fromStdString(sys.dev()) + QStringLiteral("/ttySIM0  \u2014  pseudo-terminal ") + QString::fromStdString(pty.slavePath()),
                         }));
    // What goes into the box is the text to type.
    EXPECT_EQ(completer()->model()->index(0, 0).data(PortCompleter::kTypeTextRole).toString(), byId);
    EXPECT_EQ(completer()->model()->index(1, 0).data(PortCompleter::kTypeTextRole).toString(), QStringLiteral("2"))
        << "the console (ttyS0), which Open refuses, is not offered";
}

// A click on a button while the list is shown closes the list and runs the
// button: one click, not two. The click goes through the window, as the
// platform delivers it, so the list sees it first.
struct ClickCase {
    const char* button;
    const char* message;
};

void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.button; }

class ClickWhileListShown : public PortListTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ClickWhileListShown, RunsTheButtonAndClosesTheList)
{
    const RecordingHook hook;
    showActive();
    ASSERT_TRUE(QTest::qWaitFor([this] { return form.Edit1->hasFocus(); }, 5000));
    // "2" is ttyS1's number; the starting "0" is replaced.
    QTest::keyClicks(form.Edit1, QStringLiteral("2"));
    ASSERT_EQ(form.Edit1->text(), QStringLiteral("2"));
    ASSERT_NE(completer(), nullptr);
    QAbstractItemView* popup = completer()->popup();
    ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 5000)) << "the list shows the matches";

    auto* button = form.findChild<QPushButton*>(QString::fromLatin1(GetParam().button));
    ASSERT_NE(button, nullptr);
    const QPoint at = button->mapTo(&form, button->rect().center());
    QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(QTest::qWaitFor([&hook] { return !hook.messages.empty(); }, 10000)) << "one click ran the button";
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_EQ(hook.messages.size(), 1u);
    EXPECT_EQ(hook.messages.front().text, QString::fromLatin1(GetParam().message));
    EXPECT_FALSE(popup->isVisible());
}

INSTANTIATE_TEST_SUITE_P(, ClickWhileListShown,
                         ::testing::Values(ClickCase{"Button1", Messages::kCantOpenPort},
                                           ClickCase{"Button2", Messages::kNoDataToWrite},
                                           ClickCase{"Button3", Messages::kReadDataFail1}),
                         [](const auto& p) { return std::string(p.param.button); });

TEST_F(PortListTest, ChoosingAnEntryPutsTheTextToTypeAndOpenShowsTheDevice)
{
    sim::Module module(::dup(pty.master()));
    module.start();
    const RecordingHook hook;
    showActive();
    QTest::mouseClick(form.Edit1, Qt::LeftButton);
    ASSERT_TRUE(form.Edit1->hasFocus());

    // Down opens the whole list, whatever is typed; the list is wider than the box.
    QTest::keyClick(form.Edit1, Qt::Key_Down);
    QAbstractItemView* popup = completer()->popup();
    ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 5000));
    EXPECT_EQ(popup->model()->rowCount(), 3);
    EXPECT_GT(popup->width(), 300);
    // The simulated module's link, the third entry.
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    const QString link = QString::fromStdString(sys.dev() + "/ttySIM0");
    EXPECT_EQ(form.Edit1->text(), link);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(form.Edit1->toolTip(), link) << "the whole text, before any Open";

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_EQ(hook.messages.size(), 1u);
    EXPECT_EQ(hook.messages.front(), information(Messages::kPortOpenOk));
    EXPECT_EQ(form.Edit1->toolTip(), link + QStringLiteral("\nOpen: ") + QString::fromStdString(pty.slavePath()))
        << "after the Open, the device the link led to";

    // Another text: the tool tip no longer claims an open device.
    QTest::keyClick(form.Edit1, Qt::Key_Backspace);
    EXPECT_EQ(form.Edit1->toolTip(), link.chopped(1));
    module.stop();
}

// Enter on the chosen entry puts its text into the box and opens nothing;
// a second Enter runs Open. With the list shown and no entry chosen, Enter
// runs Open on what was typed.
TEST_F(PortListTest, EnterTakesTheChosenEntryThenOpens)
{
    sim::Module module(::dup(pty.master()));
    module.start();
    const RecordingHook hook;
    showActive();
    QTest::mouseClick(form.Edit1, Qt::LeftButton);
    QTest::keyClick(form.Edit1, Qt::Key_Down);
    QAbstractItemView* popup = completer()->popup();
    ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 5000));
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    const QString link = QString::fromStdString(sys.dev() + "/ttySIM0");
    EXPECT_EQ(form.Edit1->text(), link);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(form.operationRunning());
    EXPECT_TRUE(hook.messages.empty()) << "the first Enter only chose";

    QTest::keyClick(form.Edit1, Qt::Key_Return);
    ASSERT_TRUE(waitUntilIdle(form));
    EXPECT_EQ(hook.messages, std::vector<Outcome>{information(Messages::kPortOpenOk)});
    EXPECT_TRUE(port.isOpen());

    // Typed text that shows the list, no entry chosen: Enter opens what was typed.
    form.Edit1->selectAll();
    QTest::keyClicks(form.Edit1, QStringLiteral("ttyS"));
    ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 5000));
    ASSERT_FALSE(popup->currentIndex().isValid());
    QTest::keyClick(popup, Qt::Key_Return);
    ASSERT_TRUE(waitUntilIdle(form));
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("ttyS"));
    EXPECT_FALSE(popup->isVisible());
    ASSERT_EQ(hook.messages.size(), 2u);
    EXPECT_EQ(hook.messages.back(), error(Messages::kCantOpenPort));
    module.stop();
}

// For docs/: the list as a person sees it while the simulated module runs,
// its link in the per-user folder, then a refusal with its numbers. Only with
// SCREENSHOT_DIR and PROJECT1_SHOT_LINK_FOLDER set: the folder to link in
// (made for the run, for instance under a private /run/user), so that the
// pictures show the paths a person sees rather than a test's folders.
TEST(Screenshots, TheSimulatedModuleInTheListAndARefusalWithItsNumbers)
{
    const QString shots = screenshotPath("");
    const char* folder = std::getenv("PROJECT1_SHOT_LINK_FOLDER");
    if (shots.isEmpty() || folder == nullptr || *folder == '\0')
        GTEST_SKIP() << "pictures for docs/: set SCREENSHOT_DIR and PROJECT1_SHOT_LINK_FOLDER";
    PtyPair pty;
    sim::Module module(::dup(pty.master()));
    module.start();
    const std::string link = std::string(folder) + "/simmodule0";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.slavePath(), link);
    // The lock a living module holds beside its link: only then is it listed.
    const int lock = ::open((link + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0);
    TempDir sys; // no serial port of this machine's own
    serial::ComPort port{serial::Folders{.devices = sys.path(), .locks = "", .sys = sys.path(), .links = folder}};
    TForm1 form{port};
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form, 10000));

    QTest::keyClicks(form.Edit1, QStringLiteral("sim"));
    ASSERT_NE(form.Edit1->completer(), nullptr);
    QAbstractItemView* popup = form.Edit1->completer()->popup();
    ASSERT_TRUE(QTest::qWaitFor([popup] { return popup->isVisible(); }, 5000));
    EXPECT_EQ(popup->model()->index(0, 0).data().toString(),
              QString::fromStdString(link) + QStringLiteral("  \u2014  simulated module (pseudo-terminal ") + QString::fromStdString(pty.slavePath()) + QStringLiteral(")"));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(popup->window(), 5000));
    QTest::qWait(200);
    const QRect area = form.frameGeometry().united(popup->window()->frameGeometry()).adjusted(-4, -4, 4, 4);
    EXPECT_TRUE(form.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(shots + QStringLiteral("port-list.png")));

    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    EXPECT_EQ(form.Edit1->text(), QString::fromStdString(link));
    {
        const RecordingHook hook;
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        ASSERT_TRUE(waitUntilIdle(form));
        EXPECT_EQ(hook.messages, std::vector<Outcome>{information(Messages::kPortOpenOk)});
    }
    // 450 letters é: 900 bytes, one more than fits.
    MessageDialog::setHook({});
    form.Edit2->setText(QString(450, QChar(0x00E9)));
    const ModalWatcher watcher;
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_TRUE(watcher.seen().seen);
    EXPECT_EQ(watcher.seen().text, QString::fromLatin1(Messages::kDataTooLong));
    EXPECT_TRUE(watcher.seen().informativeText.contains(QStringLiteral("holds 900 bytes, and at most 899 fit")))
        << watcher.seen().informativeText.toStdString();
    EXPECT_TRUE(watcher.seen().image.save(shots + QStringLiteral("too-long.png")));

    // An adapter that is not plugged in, as a person types it.
    const std::string missing = "/dev/ttyUSB7";
    if (!std::filesystem::exists(missing)) {
        form.Edit1->setText(QString::fromStdString(missing));
        const ModalWatcher failure;
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        ASSERT_TRUE(waitUntilIdle(form));
        ASSERT_TRUE(failure.seen().seen);
        EXPECT_EQ(failure.seen().text, QString::fromLatin1(Messages::kCantOpenPort));
        EXPECT_TRUE(failure.seen().image.save(shots + QStringLiteral("open-failure.png")));
    }
    module.stop();
    std::filesystem::remove(link);
    std::filesystem::remove(link + ".lock");
    ::close(lock);
}

// Standard error, caught for as long as it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        std::fclose(m_file);
    }
    // The program's own lines; Qt's platform plugin may add notes of its own.
    std::string programLines()
    {
        std::string lines;
        std::size_t start = 0;
        const std::string all = text();
        while (start < all.size()) {
            const std::size_t end = all.find('\n', start);
            const std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
            if (line.rfind("Project1:", 0) == 0)
                lines += line;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return lines;
    }
    std::string text()
    {
        std::fflush(stderr);
        std::string out;
        std::rewind(m_file);
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
            out.append(buffer, n);
        return out;
    }

private:
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

TEST_F(PortListTest, AnOpenFailureShowsItsReasonUnderTheUnchangedText)
{
    MessageDialog::setHook({});
    showActive();
    const std::string missing = sys.dev() + "/ttyUSB7";
    form.Edit1->setText(QString::fromStdString(missing));
    StderrCapture err;
    const ModalWatcher watcher;
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(form));

    const SeenDialog& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    const std::string reason = missing + " does not exist. Check the name, and that the adapter is plugged in.";
    EXPECT_EQ(seen.title, QStringLiteral("Error"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.text, QString::fromLatin1(Messages::kCantOpenPort));
    EXPECT_EQ(seen.informativeText, QString::fromStdString(reason));
    EXPECT_EQ(seen.informativeTextFormat, Qt::PlainText);
    // OK stays the one button that answers; Details say that Open sent nothing.
    EXPECT_EQ(seen.mainButtons, QStringList{QStringLiteral("OK")});
    EXPECT_EQ(seen.detailedText, QStringLiteral("Nothing was sent to the module or received from it."));
    EXPECT_TRUE(seen.closedByOk);
    EXPECT_EQ(err.programLines(), "Project1: Error. Can`t Open port: " + reason + "\n");
}

TEST_F(PortListTest, InformationGetsNoReasonAndNoLogLine)
{
    sim::ModuleOptions options;
    options.initialData = "stored";
    sim::Module module(::dup(pty.master()), options);
    module.start();
    ASSERT_TRUE(port.open(pty.slavePath()).ok());
    MessageDialog::setHook({});
    showActive();
    StderrCapture err;
    const ModalWatcher watcher;
    QTest::mouseClick(form.Button3, Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle(form));
    ASSERT_TRUE(watcher.seen().seen);
    EXPECT_EQ(watcher.seen().text, QStringLiteral("stored"));
    EXPECT_EQ(watcher.seen().informativeText, QString());
    EXPECT_EQ(err.programLines(), "");
    module.stop();
}

} // namespace

// The window's way out on SIGINT, SIGTERM and SIGHUP, in this process: the
// port is opened by a click, the signal is raised here and goes through the
// handler's socket pair and the event loop, and runWindow() - the program's
// own main - returns with the port let go, during a Get Data and with a
// modal message box up too.
#include "letgo.h"

#include "app/qt/MessageDialog.h"
#include "app/qt/RunWindow.h"
#include "app/qt/Unit1.h"
#include "tools/simmodule.h"

#include "ptypair.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class When {
    PortOpen,      // the port open, nothing running
    DuringGetData, // the module has the request, the window waits for the reply
    MessageShown,  // the modal "Port Open Ok" box is up
};

struct Case {
    int signal;
    When when;
};

class WindowInterrupt : public ::testing::TestWithParam<Case> {};

TEST_P(WindowInterrupt, LetsGoOfThePort)
{
    const Case c = GetParam();
    PtyPair pty;
    TempDir locks;
    sim::ModuleOptions silent;
    silent.mode = sim::ModuleOptions::Mode::Silent;
    sim::Module module(::dup(pty.master()), silent);
    module.start();
    const std::string lockFile = lockFileFor(locks.path(), pty.slavePath());

    // Messages are recorded, never shown as a dialog that would wait; but
    // one case wants the real, modal box.
    std::vector<QString> messages;
    if (c.when != When::MessageShown)
        MessageDialog::setHook([&messages](MessageKind, const QString& text) { messages.push_back(text); });

    serial::ComPort port(serial::Folders{.devices = "/dev", .locks = locks.path(), .sys = "/sys", .links = locks.path()});
    auto window = std::make_unique<TForm1>(port);
    TForm1* form = window.get();
    bool lockedWhileOpen = false;
    bool raised = false;
    Clock::time_point raisedAt;
    auto raiseNow = [&] {
        raised = true;
        raisedAt = Clock::now();
        ASSERT_EQ(::raise(c.signal), 0);
    };
    QObject::connect(form, &TForm1::operationFinished, form, [&] {
        if (raised)
            return;
        lockedWhileOpen = port.isOpen() && std::filesystem::exists(lockFile);
        if (!port.isOpen()) {
            QCoreApplication::exit(1); // nothing to let go of: fails below
            return;
        }
        if (c.when == When::PortOpen) {
            raiseNow();
            return;
        }
        form->Button3Click();
        // Once the module has the request, the window waits for its reply.
        auto* poll = new QTimer(form);
        QObject::connect(poll, &QTimer::timeout, form, [&, poll] {
            if (module.received().find("$KE,UD,GET\r\n") != std::string::npos) {
                poll->stop();
                ASSERT_TRUE(form->operationRunning());
                raiseNow();
            }
        });
        poll->start(5);
    });
    QTimer::singleShot(0, form, [&] {
        form->Edit1->setText(QString::fromStdString(pty.slavePath()));
        form->Button1Click();
        if (c.when != When::MessageShown)
            return;
        auto* poll = new QTimer(form);
        QObject::connect(poll, &QTimer::timeout, form, [&, poll] {
            if (QApplication::activeModalWidget() != nullptr) {
                poll->stop();
                lockedWhileOpen = port.isOpen() && std::filesystem::exists(lockFile);
                raiseNow();
            }
        });
        poll->start(5);
    });
    // A run that never ends fails here rather than hanging the suite.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    watchdog.start(20000);

    const WindowEnd end = runWindow(std::move(window), port);
    MessageDialog::setHook({});
    ASSERT_TRUE(raised) << "the port never opened; messages: "
                        << (messages.empty() ? std::string("none") : messages.front().toStdString());
    const double seconds = std::chrono::duration<double>(Clock::now() - raisedAt).count();
    EXPECT_TRUE(lockedWhileOpen) << "no lock file " << lockFile << " while the port was open";
    EXPECT_EQ(end.signal, c.signal) << "runWindow ended with exit code " << end.exitCode << ", not by the signal";
    EXPECT_EQ(end.exitCode, 128 + c.signal);
    // A running Get Data ends within its read time-out (1 s), then the rest.
    EXPECT_LT(seconds, 3.0) << "took " << seconds << " s";
    EXPECT_FALSE(port.isOpen());
    expectLetGo(pty.slavePath(), lockFile, locks.path());
}

// Closed by its close box during a Get Data: the event loop has ended while
// the window waits for its operation, and a SIGTERM then still ends it.
TEST(WindowInterruptLate, ASignalWhileTheWindowGoesStillEndsItBySignal)
{
    PtyPair pty;
    sim::ModuleOptions silent;
    silent.mode = sim::ModuleOptions::Mode::Silent;
    sim::Module module(::dup(pty.master()), silent);
    module.start();
    std::vector<QString> messages;
    MessageDialog::setHook([&messages](MessageKind, const QString& text) { messages.push_back(text); });
    serial::ComPort port(serial::Folders{"/dev", "", "/sys"});
    auto window = std::make_unique<TForm1>(port);
    TForm1* form = window.get();
    std::thread late;
    bool closed = false;
    QObject::connect(form, &TForm1::operationFinished, form, [&] {
        if (closed || !port.isOpen())
            return;
        form->Button3Click();
        auto* poll = new QTimer(form);
        QObject::connect(poll, &QTimer::timeout, form, [&, poll] {
            if (module.received().find("$KE,UD,GET\r\n") == std::string::npos)
                return;
            poll->stop();
            closed = true;
            // The signal comes once the loop has ended, while the window
            // still waits for the Get Data (its read lasts 1 s).
            late = std::thread([] {
                std::this_thread::sleep_for(300ms);
                ::raise(SIGTERM);
            });
            form->close();
        });
        poll->start(5);
    });
    QTimer::singleShot(0, form, [&] {
        form->Edit1->setText(QString::fromStdString(pty.slavePath()));
        form->Button1Click();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    watchdog.start(20000);

    const WindowEnd end = runWindow(std::move(window), port);
    if (late.joinable())
        late.join();
    MessageDialog::setHook({});
    ASSERT_TRUE(closed) << "the Get Data never started";
    EXPECT_EQ(end.signal, SIGTERM) << "the late signal was lost; exit code " << end.exitCode;
    EXPECT_FALSE(port.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowInterrupt,
                         ::testing::Values(Case{SIGINT, When::PortOpen}, Case{SIGTERM, When::PortOpen},
                                           Case{SIGHUP, When::PortOpen}, Case{SIGINT, When::DuringGetData},
                                           Case{SIGTERM, When::DuringGetData}, Case{SIGHUP, When::DuringGetData},
                                           Case{SIGTERM, When::MessageShown}),
                         [](const auto& param) {
                             const When w = param.param.when;
                             return std::string(sigabbrev_np(param.param.signal))
                                 + (w == When::PortOpen ? "_portOpen" : w == When::DuringGetData ? "_duringGetData" : "_messageShown");
                         });

} // namespace

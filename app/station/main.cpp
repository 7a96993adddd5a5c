/*
 * Starts the bench window's program and turns its outcome into an exit code. Saved settings are
 * loaded first and the command line is applied over them, so an argument wins over the stored
 * value. The resulting configuration fills the window, which works through a driver that main
 * owns. Control then stays in the event loop until the window closes, by hand or through a stop
 * signal.
 */
#include "app/shared/Display.h"
#include "app/shared/StopSignalNotifier.h"
#include "app/station/EngineDriver.h"
#include "app/station/StationWindow.h"
#include "core/StopSignal.h"
#include "serial/discovery/ports.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

const char kUsage[] =
    "Usage: project1-station [PORT...] [--db STORE] [--serial FORMAT [--first N] | --values FILE |\n"
    "                        --values - [--pattern REGEX] | --value TEXT]\n"
    "                        [--if-empty | --overwrite | --expect-old TEXT]\n"
    "                        [--station NAME] [--operator NAME] [--start]\n"
    "\n"
    "The bench window: programs one module after another on each PORT, as\n"
    "project1-cli run does, with a tile per port, counters and the last records.\n"
    "The options fill in the set-up screen (otherwise it shows the last one\n"
    "used); --start begins the run at once.\n";

// Given to the window as a function, not a finished list, so each call runs listPorts() again.
// Ports flagged as console are left out, and the result may be empty.
QStringList portsPresent()
{
    QStringList names;
    // What the run takes for each: the stable name or path, as "COM port:" offers it.
    for (const serial::PortInfo& port : serial::listPorts()) {
        if (!port.console)
            names << QString::fromStdString(port.typeText);
    }
    return names;
}

} // namespace

int main(int argc, char* argv[])
{
    // Must come before QApplication, which aborts the process itself when it can't open a display.
    if (const std::string line = noDisplayLine(std::getenv); !line.empty()) {
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(icons);
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.project1.Station"));
    // Read back from Qt rather than argv, because QApplication has already removed the options it
    // handles itself, such as -platform.
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // The user's configuration folder: ~/.config/project1/station.conf.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/project1");
    QDir().mkpath(folder);
    QSettings settings(folder + QStringLiteral("/station.conf"), QSettings::IniFormat);

    station::Config config = station::load(settings);
    bool start = false;
    // A non-empty answer is the reason for refusal: it goes to stderr with exit code 2, before any
    // window exists.
    if (const QString why = station::applyArguments(arguments, config, start); !why.isEmpty()) {
        std::fprintf(stderr, "project1-station: %s\nTry 'project1-station --help'.\n", why.toLocal8Bit().constData());
        return 2;
    }

    // Declared outside the block below because the window holds a reference to it and must be
    // destroyed first.
    station::EngineDriver driver;
    int signal = 0;
    {
        StationWindow window(driver, settings, portsPresent);
        window.setConfig(config);
        // A signal stops the run as Stop does; the window closes once the
        // modules under way are recorded.
        StopSignalNotifier notifier;
        QObject::connect(&notifier, &StopSignalNotifier::received, &window, [&](int received) {
            signal = received;
            window.close();
        });
        window.show();
        // The zero timer fires only once exec() is handling events, so the run starts from inside
        // the event loop.
        if (start)
            QTimer::singleShot(0, &window, [&window] { window.startRun(); });
        app.setQuitOnLastWindowClosed(true);
        QApplication::exec();
    }
    // By now the window and notifier are destroyed. The value is still 0 if no signal came, and
    // the program then returns 0.
    if (signal != 0)
        stopsignal::endAs(signal);
    return 0;
}

#include "app/qt/About.h"
#include "app/qt/RunWindow.h"
#include "app/qt/Unit1.h"
#include "app/shared/Display.h"
#include "core/StopSignal.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

int main(int argc, char* argv[])
{
    // --version and --help answer without a window, so without a display too.
    if (const std::optional<int> answered = about::answerCommandLine(argc, argv))
        return *answered;
    if (const std::string line = noDisplayLine(std::getenv); !line.empty()) {
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    QApplication app(argc, argv);
    // Lets Wayland shells match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.project1.Project1"));
    auto Form1 = std::make_unique<TForm1>(PortHandle);
    const WindowEnd end = runWindow(std::move(Form1), PortHandle);
    // Ctrl+C, kill or a closed terminal: all is let go; the shell sees the signal.
    if (end.signal != 0)
        stopsignal::endAs(end.signal);
    return end.exitCode;
}

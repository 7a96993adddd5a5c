#include "app/Display.h"
#include "app/Unit1.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    if (const std::string line = noDisplayLine(std::getenv); !line.empty()) {
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    QApplication app(argc, argv);
    // Lets Wayland shells match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.project1.Project1"));
    TForm1 Form1(PortHandle);
    Form1.show();
    return app.exec();
}

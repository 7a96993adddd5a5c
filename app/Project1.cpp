#include "app/Unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Lets Wayland shells match the window to its desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.project1.Project1"));
    TForm1 Form1(PortHandle);
    Form1.show();
    return app.exec();
}

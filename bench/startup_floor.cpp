// The floor for Project1's start-up: a bare QApplication with one empty
// QWidget shown, nothing else. It is given the size of Project1's window
// (200 x 159) so that both paint and send the same number of pixels; Qt's
// default of 640 x 480 would make the floor slower than it needs to be.
// scripts/bench.sh starts both the same way.
//
// With --label the window also holds one QLabel. That is no floor: it only
// shows how much of a gap is the font set-up (fontconfig) that the first
// widget drawing text pays and an empty window never does.

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(200, 159);
    if (argc > 1 && std::strcmp(argv[1], "--label") == 0)
        new QLabel(QStringLiteral("COM port:"), &window);
    window.show();
    return app.exec();
}

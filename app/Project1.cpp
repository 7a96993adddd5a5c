#include "app/Unit1.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    TForm1 Form1(PortHandle);
    Form1.show();
    return app.exec();
}

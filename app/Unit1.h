#pragma once

#include "app/Operations.h"
#include "serial/comport.h"

#include <QWidget>

#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The program's one port; the window works on whichever port it is given.
extern serial::ComPort PortHandle;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(serial::ComPort& port, QWidget* parent = nullptr);

    QLabel* Label1;
    QLineEdit* Edit1;
    QPushButton* Button1;
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QLineEdit* Edit2;
    QPushButton* Button2;
    QPushButton* Button3;

public slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();

protected:
    using Operation = std::function<Outcome()>;
    // Runs one operation to its end; tests override it to make one throw.
    virtual Outcome runOperation(const Operation& operation);

private:
    void perform(const Operation& operation);

    serial::ComPort& m_port;
};

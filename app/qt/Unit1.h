#pragma once

#include "app/qt/Operations.h"
#include "serial/comport.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <thread>

class PortCompleter;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The program's one port; the window works on whichever port it is given.
extern serial::ComPort PortHandle;

// Each operation runs on a worker thread of its own, so the window keeps
// drawing and moving while it waits on the port. Meanwhile the three buttons
// are disabled and the wait cursor shows; a click that still arrives starts
// nothing. When the operation ends its message is shown, then the buttons
// come back and the focus returns where it was. Closing the window during an
// operation hides it at once; the destructor waits for the operation (at most
// its time-outs), so the port is never used by a thread that outlives it.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(serial::ComPort& port, QWidget* parent = nullptr);
    ~TForm1() override;

    QLabel* Label1;
    QLineEdit* Edit1;
    QPushButton* Button1;
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QLineEdit* Edit2;
    QPushButton* Button2;
    QPushButton* Button3;

    // True from a click until its message has been shown and the buttons are back.
    bool operationRunning() const { return m_running; }
    // The completion list of Edit1 (the ports present).
    PortCompleter* portCompleter() const { return m_portCompleter; }

public slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();

signals:
    // After an operation's message, once the window takes clicks again.
    void operationFinished();

protected:
    // An operation writes what went over the line for its message into the
    // text it is given (the box's Details).
    using Operation = std::function<Outcome(QString* details)>;
    // Runs one operation to its end, on the worker thread; tests override it
    // to make one throw or to watch it. A subclass that overrides it must not
    // be destroyed while an operation runs: the destructor that waits for the
    // worker is TForm1's, which runs after the subclass's part is gone.
    virtual Outcome runOperation(const Operation& operation);

    void closeEvent(QCloseEvent* event) override;

private:
    void perform(Operation operation);
    void finishOperation();
    void setButtonsEnabled(bool enabled);
    // Edit1's tool tip: its whole text and, after a successful Open of that
    // text, the device it resolved to.
    void updatePortToolTip();

    serial::ComPort& m_port;
    bool m_running = false;
    bool m_closed = false; // during the running operation
    std::thread m_worker;
    Outcome m_outcome{MessageKind::Error, QString()}; // written by the worker, read after join()
    QString m_details;                                // likewise
    QPointer<QWidget> m_focusBefore;
    PortCompleter* m_portCompleter = nullptr;
    bool m_opening = false;  // the running operation is an Open
    QString m_openingText;   // of this text
    QString m_openedText;    // Edit1's text at the latest successful Open
    QString m_openedDevice;  // and the device it led to
};

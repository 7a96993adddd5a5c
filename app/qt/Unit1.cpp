#include "app/qt/Unit1.h"

#include "app/shared/FormLayout.h"

#include "app/qt/PortCompleter.h"
#include "app/qt/WindowKeys.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

serial::ComPort PortHandle;

// The icons live in this static library: their registration must be pulled in by hand.
static void initIcons()
{
    Q_INIT_RESOURCE(icons);
}

namespace {

QWidget* makeControl(const layout::Control& row, QWidget* parent)
{
    const QString text = QString::fromLatin1(row.text);
    const QRect geometry(row.left, row.top, row.width, row.height);
    QWidget* widget = nullptr;
    switch (row.kind) {
    case layout::ControlKind::Label: {
        auto* label = new QLabel(text, parent);
        label->move(geometry.topLeft());
        // The requested font is rarely the one we get; grow with the text so no caption is cut.
        label->adjustSize();
        widget = label;
        break;
    }
    case layout::ControlKind::Edit: {
        auto* edit = new QLineEdit(text, parent);
        edit->setGeometry(geometry);
        // QLineEdit stops at 32767 characters by default; the data has no such limit.
        edit->setMaxLength(std::numeric_limits<int>::max());
        widget = edit;
        break;
    }
    case layout::ControlKind::Button: {
        auto* button = new QPushButton(text, parent);
        button->setGeometry(geometry);
        button->setFocusPolicy(Qt::StrongFocus);
        widget = button;
        break;
    }
    case layout::ControlKind::GroupBox: {
        auto* group = new QGroupBox(text, parent);
        group->setGeometry(geometry);
        widget = group;
        break;
    }
    }
    widget->setObjectName(QString::fromLatin1(row.name));
    return widget;
}

} // namespace

TForm1::TForm1(serial::ComPort& port, QWidget* parent)
    : QWidget(parent), m_port(port)
{
    const layout::Form& form = layout::kForm1;
    setObjectName(QString::fromLatin1(form.name));
    setWindowTitle(QString::fromLatin1(form.caption));
    setFont(QFont(QString::fromLatin1(form.fontFamily), form.fontPoints));
    move(form.left, form.top);
    resize(form.clientWidth, form.clientHeight);
    initIcons();
    // Sizes given, so nothing is read before the desktop asks for a picture.
    QIcon icon;
    for (const int size : {16, 32, 48, 64})
        icon.addFile(QStringLiteral(":/icons/project1-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);

    // Built from the layout table the Win32 front end reads too.
    QHash<QString, QWidget*> made{{objectName(), this}};
    QWidget* previousInTabOrder = nullptr;
    for (const layout::Control& row : layout::kForm1Controls) {
        QWidget* widget = makeControl(row, made.value(QString::fromLatin1(row.parent), this));
        made.insert(widget->objectName(), widget);
        if (layout::takesFocus(row.kind)) {
            if (previousInTabOrder != nullptr)
                setTabOrder(previousInTabOrder, widget);
            previousInTabOrder = widget;
        }
    }
    auto member = [&made]<typename T>(T*& out, const char* name) {
        out = qobject_cast<T*>(made.value(QString::fromLatin1(name)));
    };
    member(Label1, "Label1");
    member(Edit1, "Edit1");
    member(Button1, "Button1");
    member(GroupBox1, "GroupBox1");
    member(Label2, "Label2");
    member(Edit2, "Edit2");
    member(Button2, "Button2");
    member(Button3, "Button3");

    // Screen readers name each box after its label.
    for (const layout::Buddy& buddy : layout::kForm1Buddies) {
        if (auto* label = qobject_cast<QLabel*>(made.value(QString::fromLatin1(buddy.label))))
            label->setBuddy(made.value(QString::fromLatin1(buddy.edit)));
    }

    // The first key replaces the starting "0", as in a dialog: the box that has
    // the focus at start has its text selected. Tab selects by itself; a click
    // places the caret.
    Edit1->selectAll();

    // The ports are read when the person goes to the box, not here.
    m_portCompleter = new PortCompleter(Edit1, [folders = m_port.folders()] { return serial::listPorts(folders); });
    connect(Edit1, &QLineEdit::textChanged, this, &TForm1::updatePortToolTip);
    updatePortToolTip();

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    installWindowKeys(*this);
}

TForm1::~TForm1()
{
    // An operation still running (the window was closed meanwhile) uses the
    // port: wait for it, at most its time-outs.
    if (m_worker.joinable())
        m_worker.join();
    if (m_running)
        QGuiApplication::restoreOverrideCursor();
}

void TForm1::Button1Click()
{
    const QString typed = Edit1->text();
    if (!m_running) {
        m_opening = true;
        m_openingText = typed;
    }
    perform([this, typed](QString* details) { return openPortOperation(m_port, typed, details); });
}

void TForm1::Button2Click()
{
    const QString typed = Edit2->text();
    perform([this, typed](QString* details) { return setDataOperation(m_port, typed, details); });
}

void TForm1::Button3Click()
{
    perform([this](QString* details) { return getDataOperation(m_port, details); });
}

Outcome TForm1::runOperation(const Operation& operation)
{
    return operation(&m_details);
}

void TForm1::setButtonsEnabled(bool enabled)
{
    for (QPushButton* button : {Button1, Button2, Button3})
        button->setEnabled(enabled);
}

void TForm1::perform(Operation operation)
{
    // Operations never overlap: a click that slips in meanwhile starts nothing.
    if (m_running)
        return;
    m_running = true;
    // Disabling the focused button moves the focus on; it comes back afterwards.
    QWidget* focus = QApplication::focusWidget();
    m_focusBefore = focus != nullptr && isAncestorOf(focus) ? focus : nullptr;
    setButtonsEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        m_worker = std::thread([this, operation = std::move(operation)] {
            // Exceptions must not escape the thread: whatever escapes becomes
            // an Error message and the window carries on.
            m_details.clear();
            try {
                m_outcome = runOperation(operation);
            } catch (const std::exception& e) {
                m_outcome = {MessageKind::Error, QString::fromLocal8Bit(e.what())};
            } catch (...) {
                m_outcome = {MessageKind::Error, QString::fromLatin1(Messages::kUnexpectedError)};
            }
            QMetaObject::invokeMethod(this, &TForm1::finishOperation, Qt::QueuedConnection);
        });
    } catch (const std::system_error& e) {
        m_outcome = {MessageKind::Error, QString::fromLocal8Bit(e.what())};
        finishOperation();
    }
}

void TForm1::finishOperation()
{
    if (m_worker.joinable())
        m_worker.join();
    QGuiApplication::restoreOverrideCursor();
    // A window closed meanwhile has no one left to tell.
    if (std::exchange(m_opening, false)) {
        // Read here, after the worker has ended: the port is ours again.
        m_openedText = m_port.isOpen() ? m_openingText : QString();
        const QString device = QString::fromStdString(m_port.devicePath());
        const QString resolved = QFileInfo(device).canonicalFilePath();
        m_openedDevice = resolved.isEmpty() ? device : resolved;
        updatePortToolTip();
    }
    if (m_outcome.kind == MessageKind::Error) {
        // The journal, for a desktop launch: one line with the reason.
        const Message logged{m_outcome.kind, m_outcome.text.toStdString(), m_outcome.reason.toStdString()};
        std::fputs(logLineFor(logged).c_str(), stderr);
    }
    if (!std::exchange(m_closed, false))
        MessageDialog::show(this, m_outcome.kind, m_outcome.text, m_outcome.reason, m_details);
    setButtonsEnabled(true);
    if (m_focusBefore != nullptr)
        m_focusBefore->setFocus();
    m_running = false;
    emit operationFinished();
}

void TForm1::updatePortToolTip()
{
    QString tip = Edit1->text();
    if (!m_openedText.isEmpty() && tip == m_openedText)
        tip += QStringLiteral("\nOpen: ") + m_openedDevice;
    Edit1->setToolTip(tip);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // The window goes at once; the destructor waits for a running operation.
    m_closed = m_running;
    event->accept();
}

/*
 * Builds the main window at fixed positions and runs one port operation per button click. Each
 * click slot reads its edit box if it has one, wraps the operation in a lambda and hands it to
 * perform(), which runs it under a wait cursor and then shows the outcome in a message box. The
 * operation runs directly in the slot, so the window handles no other input until it returns.
 */
#include "app/Unit1.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <exception>
#include <limits>

serial::ComPort PortHandle;

namespace {

// The wait cursor for as long as an operation runs, gone again even when it throws.
class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    // Qt keeps override cursors on a stack, so a copy would pop one more than was pushed.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

QLabel* makeLabel(QWidget* parent, const char* name, int left, int top, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    // The requested font is rarely the one we get; grow with the text so no caption is cut.
    label->adjustSize();
    return label;
}

QLineEdit* makeEdit(QWidget* parent, const char* name, QRect geometry, const QString& text)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(geometry);
    // QLineEdit stops at 32767 characters by default; the data has no such limit.
    edit->setMaxLength(std::numeric_limits<int>::max());
    return edit;
}

QPushButton* makeButton(QWidget* parent, const char* name, QRect geometry, const QString& text)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(geometry);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

} // namespace

// Keeps only a reference to the port, which must outlive the window.
TForm1::TForm1(serial::ComPort& port, QWidget* parent)
    : QWidget(parent), m_port(port)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Form1"));
    // Set before the children exist: they inherit this font, and makeLabel sizes each label once,
    // from the font it has then.
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    move(192, 107);
    resize(200, 159);

    Label1 = makeLabel(this, "Label1", 8, 16, QStringLiteral("COM port:"));
    Edit1 = makeEdit(this, "Edit1", {64, 8, 41, 21}, QStringLiteral("0"));
    Button1 = makeButton(this, "Button1", {112, 8, 75, 25}, QStringLiteral("Open"));

    GroupBox1 = new QGroupBox(QStringLiteral("Set User Data"), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 40, 185, 81);
    // Children of the group box are placed relative to its corner: x = 8 here is x = 16 in the
    // window.
    Label2 = makeLabel(GroupBox1, "Label2", 8, 24, QStringLiteral("Data:"));
    Edit2 = makeEdit(GroupBox1, "Edit2", {40, 24, 137, 21}, QString());
    Button2 = makeButton(GroupBox1, "Button2", {88, 48, 89, 25}, QStringLiteral("Set Data"));

    Button3 = makeButton(this, "Button3", {8, 128, 185, 25}, QStringLiteral("Get Data"));

    // Screen readers name each box after its label.
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);

    // Each call places its second widget right after its first, so the pairs must run in chain
    // order.
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Edit2);
    setTabOrder(Edit2, Button2);
    setTabOrder(Button2, Button3);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
}

void TForm1::Button1Click()
{
    const QString typed = Edit1->text();
    perform([this, typed] { return openPortOperation(m_port, typed); });
}

void TForm1::Button2Click()
{
    const QString typed = Edit2->text();
    perform([this, typed] { return setDataOperation(m_port, typed); });
}

void TForm1::Button3Click()
{
    perform([this] { return getDataOperation(m_port); });
}

Outcome TForm1::runOperation(const Operation& operation)
{
    return operation();
}

void TForm1::perform(const Operation& operation)
{
    // A starting value only; a normal return and both handlers each replace it.
    Outcome outcome{MessageKind::Error, QString()};
    // Exceptions must not cross Qt's event loop: whatever escapes becomes an
    // Error message and the window carries on.
    try {
        // Lives only inside the try block, so the normal cursor is back before a handler runs and
        // before the message box opens.
        const WaitCursor wait;
        outcome = runOperation(operation);
    } catch (const std::exception& e) {
        outcome = {MessageKind::Error, QString::fromLocal8Bit(e.what())};
    } catch (...) {
        outcome = {MessageKind::Error, QStringLiteral("Unexpected error")};
    }
    // Reached on success and failure alike, so each click ends in exactly one message.
    MessageDialog::show(this, outcome.kind, outcome.text);
}

/*
 * Drives a TForm1 with simulated keys, clicks, clipboard pastes and resizes, then checks its
 * geometry, focus, texts and messages. The fixture gives each test a fresh form over a port whose
 * device folder is empty, so pressing a button yields a predictable error. Messages are observed
 * in two ways: a RecordingHook collects them as Outcome values, or the test clears the hook and a
 * ModalWatcher inspects the real box. Either observer has to exist before the action that produces
 * the message. Tests that depend on focus call showActive() first, and those that run a button's
 * action wait with waitUntilIdle() before reading what was recorded.
 */
#include "apptest.h"

#include "app/qt/Unit1.h"
#include "app/shared/FormLayout.h"
#include "ptypair.h"

#include <QAccessible>
#include <QClipboard>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <limits>
#include <string>

namespace {

// Tries one widget class after another, since qobject_cast gives null on a mismatch, so one call
// can read the caption of any control in the layout table. QAbstractButton covers the push
// buttons.
QString shownText(const QWidget* widget)
{
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    // A visible placeholder rather than an empty string, so an unhandled widget class cannot match
    // a row whose text is empty.
    return QStringLiteral("<no text>");
}

// Members are built in declaration order and destroyed in reverse: the form goes before the port
// it was given, and the port before the folder it looks in. Keep that order when adding members.
class WindowTest : public ::testing::Test {
protected:
    // Activation is granted by the window system some time after the request, so this waits up to
    // 10 seconds for it. Without an active window QApplication::focusWidget() can stay null and
    // the focus checks would mean nothing. It returns void because ASSERT_TRUE needs that.
    void showActive()
    {
        form.show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form, 10000));
    }

    TempDir devices; // empty: nothing real can be opened
    // Devices and links point at the same empty folder, so no lookup through either can reach
    // hardware of the machine running the tests.
    serial::ComPort port{serial::Folders{.devices = devices.path(), .locks = "", .links = devices.path()}};
    TForm1 form{port};
};

TEST_F(WindowTest, ControlsSitWhereTheLayoutPutsThem)
{
    // The tests reach controls both through the form's pointers and by object name; this proves
    // that the two routes lead to the same widgets.
    const std::vector<std::pair<QWidget*, const char*>> members = {
        {form.Label1, "Label1"}, {form.Edit1, "Edit1"}, {form.Button1, "Button1"}, {form.GroupBox1, "GroupBox1"},
        {form.Label2, "Label2"}, {form.Edit2, "Edit2"}, {form.Button2, "Button2"}, {form.Button3, "Button3"},
    };
    for (const auto& [member, name] : members)
        EXPECT_EQ(member, form.findChild<QWidget*>(QString::fromLatin1(name))) << name;

    // The table is the reference: each row is checked for parent, position within the parent,
    // position on the form, text and size.
    for (const layout::Control& row : layout::kForm1Controls) {
        SCOPED_TRACE(row.name);
        // findChild() searches recursively by default, so it also finds controls nested inside a
        // group box.
        auto* widget = form.findChild<QWidget*>(QString::fromLatin1(row.name));
        ASSERT_NE(widget, nullptr);
        ASSERT_NE(widget->parentWidget(), nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName(), QString::fromLatin1(row.parent));
        EXPECT_EQ(widget->pos(), QPoint(row.left, row.top));
        // The Win32 window places every control by formPosition(), its group
        // boxes being no containers; Qt nests them, and must agree.
        const layout::Point at = layout::formPosition(row);
        // pos() above is relative to the parent, while mapTo() adds up the offsets of the parents
        // in between, which gives the place on the form itself.
        EXPECT_EQ(widget->mapTo(&form, QPoint(0, 0)), QPoint(at.x, at.y));
        const QString text = QString::fromLatin1(row.text);
        EXPECT_EQ(shownText(widget), text);
        // A label only has to be large enough for its text in the font actually in use, which
        // differs between machines. The other controls must have the table's exact size.
        if (qobject_cast<QLabel*>(widget) != nullptr) {
            const QFontMetrics metrics = widget->fontMetrics();
            EXPECT_GE(widget->width(), metrics.horizontalAdvance(text));
            EXPECT_GE(widget->height(), metrics.height());
        } else {
            EXPECT_EQ(widget->size(), QSize(row.width, row.height));
        }
    }
}

TEST_F(WindowTest, LabelsDoNotRunUnderTheirEditBoxes)
{
    // QRect::right() is the last pixel inside, left + width - 1. A label at 8 with width 50 ends
    // at 57, so an edit box at 58 just passes: 57 <= 58 - 1. Both values are relative to the
    // parent, so a label and its box must share one.
    EXPECT_LE(form.Label1->geometry().right(), form.Edit1->x() - 1);
    EXPECT_LE(form.Label2->geometry().right(), form.Edit2->x() - 1);
}

// The form is not shown here, so these are the values its constructor left, before a window
// manager could move or resize it.
TEST_F(WindowTest, WindowTitlePlaceSizeAndFont)
{
    EXPECT_EQ(form.objectName(), QStringLiteral("Form1"));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Form1"));
    EXPECT_EQ(form.pos(), QPoint(192, 107));
    EXPECT_EQ(form.size(), QSize(200, 159));
    // family() returns the requested name, not the font that was matched, so this passes on
    // machines without that font.
    EXPECT_EQ(form.font().family(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(form.font().pointSize(), 8);
    EXPECT_EQ(form.Edit2->font(), form.font());
}

TEST_F(WindowTest, ResizingLeavesControlsInPlace)
{
    showActive();
    // Equal minimum and maximum sizes would mean a fixed window, and the resize below would then
    // test nothing.
    EXPECT_NE(form.minimumSize(), form.maximumSize());
    std::vector<QRect> before;
    for (const layout::Control& row : layout::kForm1Controls)
        before.push_back(form.findChild<QWidget*>(QString::fromLatin1(row.name))->geometry());

    form.resize(420, 330);
    // The window system may apply the new size late, so the geometry is compared only once the
    // form reports it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.size() == QSize(420, 330); }, 10000));
    // before[i] belongs to row i because both loops walk the same table in the same order.
    for (std::size_t i = 0; i < std::size(layout::kForm1Controls); ++i)
        EXPECT_EQ(form.findChild<QWidget*>(QString::fromLatin1(layout::kForm1Controls[i].name))->geometry(), before[i])
            << layout::kForm1Controls[i].name;
}

// Five Tabs over five controls: the last expected entry is Edit1 again, which checks the
// wrap-around as well as the order.
TEST_F(WindowTest, TabWalksEditButtonEditButtonButtonAndWrapsAround)
{
    showActive();
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 10000));
    EXPECT_EQ(QApplication::focusWidget(), form.Edit1);

    const std::vector<QWidget*> expected = {form.Button1, form.Edit2, form.Button2, form.Button3, form.Edit1};
    for (QWidget* next : expected) {
        // The key goes to the widget that really has the focus. After a wrong step the loop
        // therefore goes on from there, and the message names both ends of that step.
        QWidget* from = QApplication::focusWidget();
        ASSERT_NE(from, nullptr);
        QTest::keyClick(from, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next)
            << "after " << from->objectName().toStdString() << " focus is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    }
}

// The first key replaces the starting "0"; a box reached by Tab or Shift+Tab
// has its whole text selected; a click places the caret instead.
TEST_F(WindowTest, FirstKeyAfterStartReplacesTheZero)
{
    // No focus is set by the test, because the form's own starting focus and selection are what is
    // being checked. If the "0" were not selected, the typed 3 would join it instead of replacing
    // it.
    showActive();
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 10000));
    ASSERT_EQ(QApplication::focusWidget(), form.Edit1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_3);
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("3"));
}

// Each of the three parts first puts the focus on Button1, so that the edit box gains it anew in
// the way under test. The typed key then reveals the state: it replaces selected text, but is
// inserted at a plain caret.
TEST_F(WindowTest, KeyboardFocusSelectsTheWholeTextAndAClickPlacesTheCaret)
{
    showActive();
    form.Edit2->setText(QStringLiteral("stored"));
    // Tab from Button1 into Edit2, Shift+Tab from Button1 back into Edit1.
    form.Button1->setFocus(Qt::OtherFocusReason);
    // If the text were not selected, the x would be added to "stored" and the result would be
    // longer than one letter.
    QTest::keyClick(form.Button1, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form.Edit2);
    QTest::keyClick(form.Edit2, Qt::Key_X);
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("x"));

    // setText() leaves the caret at the end with nothing selected, so a selection found later can
    // only come from the focus change.
    form.Edit1->setText(QStringLiteral("12"));
    form.Button1->setFocus(Qt::OtherFocusReason);
    // Qt reports Shift+Tab as Key_Backtab, not as Key_Tab with a modifier.
    QTest::keyClick(form.Button1, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), form.Edit1);
    QTest::keyClick(form.Edit1, Qt::Key_4);
    EXPECT_EQ(form.Edit1->text(), QStringLiteral("4"));

    // A click at the end of the text: the key goes after it.
    form.Edit2->setText(QStringLiteral("ab"));
    form.Button1->setFocus(Qt::OtherFocusReason);
    // Four pixels inside the right edge is well past the two short letters, so the caret lands
    // after the b. Had the click selected everything, the result would be "c" instead of "abc".
    QTest::mouseClick(form.Edit2, Qt::LeftButton, {}, QPoint(form.Edit2->width() - 4, form.Edit2->height() / 2));
    ASSERT_EQ(QApplication::focusWidget(), form.Edit2);
    QTest::keyClick(form.Edit2, Qt::Key_C);
    EXPECT_EQ(form.Edit2->text(), QStringLiteral("abc"));
}

TEST_F(WindowTest, CarriesTheProjectIcon)
{
    const QIcon icon = form.windowIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.pixmap(48, 48).isNull());
    // pixmap() may hand back an image of another size, so a non-null result alone does not prove
    // that the icon holds a 48x48 picture. The list of sizes does.
    EXPECT_TRUE(icon.availableSizes().contains(QSize(48, 48)));
}

TEST_F(WindowTest, ButtonsTakeKeyboardFocus)
{
    // StrongFocus takes the focus by Tab and by click. A button's default policy comes from the
    // widget style, so it can differ between platforms.
    for (QPushButton* button : {form.Button1, form.Button2, form.Button3})
        EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus) << button->objectName().toStdString();
}

TEST_F(WindowTest, ScreenReadersNameTheBoxesAfterTheirLabels)
{
    for (const auto& [edit, name] : {std::pair{form.Edit1, "COM port:"}, std::pair{form.Edit2, "Data:"}}) {
        // Qt keeps ownership of the returned interface, so the test must not delete it.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(edit);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->text(QAccessible::Name), QString::fromLatin1(name));
    }
}

// Covers the failing paths only: Button1 finds no port to open, and Button2, with Edit2 left
// untouched, reports the missing data.
TEST_F(WindowTest, KeyboardAloneRunsTheButtons)
{
    RecordingHook hook;
    showActive();
    form.Button1->setFocus();
    QTest::keyClick(form.Button1, Qt::Key_Space);
    // The action may still be running when keyClick() returns. Waiting here also keeps the two
    // messages in a fixed order for the comparison below.
    ASSERT_TRUE(waitUntilIdle(form));
    form.Button2->setFocus();
    QTest::keyClick(form.Button2, Qt::Key_Space);
    ASSERT_TRUE(waitUntilIdle(form));
    EXPECT_EQ(hook.messages, (std::vector<Outcome>{error("Error. Can`t Open port"), error("No Data to write")}));
}

// Return and the keypad's Enter press the focused button, as Space does and
// as the Win32 window's buttons take them; Enter in a box runs its button.
// Each gives the message a click on that button gives.
TEST_F(WindowTest, ReturnAndEnterRunWhatAClickRuns)
{
    // In each row, focus names the widget that receives the key, and button names the one whose
    // click supplies the expected message. They differ for the edit boxes: Return in Edit2 must
    // match a click on Button2.
    const struct {
        const char* focus;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* button;
    } cases[] = {
        {"Button1", Qt::Key_Space, Qt::NoModifier, "Button1"},
        {"Button1", Qt::Key_Return, Qt::NoModifier, "Button1"},
        {"Button1", Qt::Key_Enter, Qt::KeypadModifier, "Button1"},
        {"Button2", Qt::Key_Return, Qt::NoModifier, "Button2"},
        {"Button3", Qt::Key_Return, Qt::NoModifier, "Button3"},
        {"Button3", Qt::Key_Enter, Qt::KeypadModifier, "Button3"},
        {"Edit1", Qt::Key_Return, Qt::NoModifier, "Button1"},
        {"Edit1", Qt::Key_Enter, Qt::KeypadModifier, "Button1"},
        {"Edit2", Qt::Key_Return, Qt::NoModifier, "Button2"},
    };
    showActive();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.focus) + " key " + std::to_string(c.key));
        auto* focus = form.findChild<QWidget*>(QString::fromLatin1(c.focus));
        auto* button = form.findChild<QPushButton*>(QString::fromLatin1(c.button));
        ASSERT_NE(focus, nullptr);
        ASSERT_NE(button, nullptr);
        std::vector<Outcome> clicked;
        {
            // This hook lives only in the inner block, so the click's messages are copied out and
            // do not mix with those of the key press, which get a hook of their own.
            RecordingHook hook;
            QTest::mouseClick(button, Qt::LeftButton);
            ASSERT_TRUE(waitUntilIdle(form));
            clicked = hook.messages;
        }
        // Requires exactly one message, because two empty lists would also compare equal and the
        // row would prove nothing.
        ASSERT_EQ(clicked.size(), 1u);
        RecordingHook hook;
        // The mouse click above can leave the focus on the button, so it is put back on the widget
        // under test before the key is sent.
        focus->setFocus();
        QTest::keyClick(focus, c.key, c.modifiers);
        ASSERT_TRUE(waitUntilIdle(form));
        EXPECT_EQ(hook.messages, clicked);
        EXPECT_EQ(QApplication::focusWidget(), focus) << "the focus stays where it was";
    }
}

// Alt with a letter types nothing: the captions are fixed texts without
// mnemonics, so Alt+O opens nothing either; AltGr still types.
TEST_F(WindowTest, AltWithALetterTypesNothing)
{
    RecordingHook hook;
    showActive();
    for (QLineEdit* edit : {form.Edit1, form.Edit2}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        edit->setFocus();
        edit->setText(QStringLiteral("5"));
        for (const Qt::Key key : {Qt::Key_O, Qt::Key_S, Qt::Key_G, Qt::Key_5})
            QTest::keyClick(edit, key, Qt::AltModifier);
        // Shift is tried too, since Alt+Shift+O would otherwise be free to type a capital letter.
        QTest::keyClick(edit, Qt::Key_O, Qt::AltModifier | Qt::ShiftModifier);
        EXPECT_EQ(edit->text(), QStringLiteral("5"));
        // GroupSwitchModifier is Qt's name for AltGr. This shows that the Alt handling does not
        // swallow characters which need AltGr on some keyboards.
        QTest::keyClick(edit, Qt::Key_At, Qt::GroupSwitchModifier);
        EXPECT_EQ(edit->text(), QStringLiteral("5@"));
    }
    // An Alt combination that pressed a button would have left a message here.
    EXPECT_TRUE(hook.messages.empty());
}

// F1 shows the version, without changing the form.
TEST_F(WindowTest, F1ShowsTheVersion)
{
    RecordingHook hook;
    showActive();
    const QSize size = form.size();
    // The casts give the braced list a single element type, as QLineEdit* and QPushButton* do not
    // deduce to a common one. An edit box and a button are both tried because each handles keys in
    // its own way.
    for (QWidget* focus : {static_cast<QWidget*>(form.Edit1), static_cast<QWidget*>(form.Button3)}) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_F1);
    }
    ASSERT_EQ(hook.messages.size(), 2u);
    for (const Outcome& shown : hook.messages) {
        EXPECT_EQ(shown.kind, MessageKind::Information);
        // PROJECT1_VERSION must be a string literal macro, since it is joined to the text before
        // it at compile time.
        EXPECT_EQ(shown.text, QStringLiteral("Project1 " PROJECT1_VERSION));
    }
    EXPECT_EQ(form.size(), size);
}

// Both edit boxes keep a long text whole: QLineEdit would cut it at 32767.
struct LongTextCase {
    // Object name for findChild(). It also becomes part of the test's name, so it may hold only
    // letters, digits and underscores.
    const char* edit;
    bool paste; // through the clipboard and Ctrl+V, as a person would
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would be shown as raw bytes.
void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.edit << (c.paste ? " pasted" : " set"); }

class LongTextTest : public WindowTest, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(LongTextTest, KeepsThreeHundredThousandCharacters)
{
    showActive();
    auto* edit = form.findChild<QLineEdit*>(QString::fromLatin1(GetParam().edit));
    ASSERT_NE(edit, nullptr);
    // About nine times QLineEdit's default limit of 32767, so a box left at the default would fail
    // clearly.
    const QString text(300000, QLatin1Char('x'));
    if (GetParam().paste) {
        // Empties the box first, so that the pasted text does not join the starting text and
        // change the length.
        edit->clear();
        QGuiApplication::clipboard()->setText(text);
        edit->setFocus();
        QTest::keySequence(edit, QKeySequence::Paste);
    } else {
        edit->setText(text);
    }
    EXPECT_EQ(edit->text().size(), text.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300000
    // characters; the line above already reports the lengths.
    EXPECT_TRUE(edit->text() == text);
}

// The suite has no prefix. The lambda builds each name from the box and the way of entry, such as
// "Edit1Pasted", and these names have to be unique.
INSTANTIATE_TEST_SUITE_P(, LongTextTest,
                         ::testing::Values(LongTextCase{"Edit1", false}, LongTextCase{"Edit1", true},
                                           LongTextCase{"Edit2", false}, LongTextCase{"Edit2", true}),
                         [](const auto& p) { return std::string(p.param.edit) + (p.param.paste ? "Pasted" : "Set"); });

// What QLineEdit lets into Edit2 when the text has line breaks in it. The
// observed behaviour: set or pasted line breaks are kept as they are, while
// the Return key types nothing.
enum class Entry { SetText, Paste, TypeWithReturn };

struct LineBreakCase {
    const char* name;
    Entry entry;
    // Not used by TypeWithReturn, whose keys are written out in the test body.
    const char* input;
    const char* expected;
};

void PrintTo(const LineBreakCase& c, std::ostream* os) { *os << c.name; }

class LineBreakTest : public WindowTest, public ::testing::WithParamInterface<LineBreakCase> {};

TEST_P(LineBreakTest, Edit2Holds)
{
    showActive();
    const LineBreakCase& c = GetParam();
    form.Edit2->setFocus();
    switch (c.entry) {
    case Entry::SetText:
        form.Edit2->setText(QString::fromLatin1(c.input));
        break;
    case Entry::Paste:
        QGuiApplication::clipboard()->setText(QString::fromLatin1(c.input));
        QTest::keySequence(form.Edit2, QKeySequence::Paste);
        break;
    case Entry::TypeWithReturn: {
        // Return runs Set Data (no port: its error), and types nothing.
        RecordingHook hook;
        // The letters are typed on either side of Return. The result "ab" shows that Return added
        // no character, and also that it did not leave the a selected, since the b would then have
        // replaced it.
        QTest::keyClicks(form.Edit2, QStringLiteral("a"));
        QTest::keyClick(form.Edit2, Qt::Key_Return);
        ASSERT_TRUE(waitUntilIdle(form));
        // One message proves that Return was really delivered and acted on, so the unchanged text
        // is not just a lost key.
        EXPECT_EQ(hook.messages.size(), 1u);
        QTest::keyClicks(form.Edit2, QStringLiteral("b"));
        break;
    }
    }
    EXPECT_EQ(form.Edit2->text(), QString::fromLatin1(c.expected));
}

INSTANTIATE_TEST_SUITE_P(, LineBreakTest,
                         ::testing::Values(LineBreakCase{"SetTextLf", Entry::SetText, "a\nb", "a\nb"},
                                           LineBreakCase{"SetTextCrLf", Entry::SetText, "a\r\nb", "a\r\nb"},
                                           LineBreakCase{"PasteCrLf", Entry::Paste, "a\r\nb", "a\r\nb"},
                                           LineBreakCase{"PasteLf", Entry::Paste, "a\nb", "a\nb"},
                                           LineBreakCase{"TypeReturn", Entry::TypeWithReturn, "", "ab"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The real message box, looked at while it is up and closed with its OK button.
struct DialogCase {
    MessageKind kind;
    // Serves as the expected window title and also as the test's name, so it has to stay a single
    // plain word.
    const char* title;
    QMessageBox::Icon icon;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.title; }

class RealDialogTest : public WindowTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(RealDialogTest, ShowsPlainTextWithOneOkButton)
{
    // An empty hook makes show() open the real message box instead of handing the message to a
    // recorder.
    MessageDialog::setHook({});
    showActive();
    // The watcher must exist before show(), because the box is modal: it has to be examined and
    // closed while show() is still running, and the results are read afterwards.
    const ModalWatcher watcher;
    // The tags are deliberate. As rich text they would vanish and leave a bold x; as plain text
    // they must appear exactly as given.
    MessageDialog::show(&form, GetParam().kind, QStringLiteral("<b>x</b>"));

    const SeenDialog& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, QString::fromLatin1(GetParam().title));
    EXPECT_EQ(MessageDialog::titleFor(GetParam().kind), QString::fromLatin1(GetParam().title));
    EXPECT_EQ(seen.icon, GetParam().icon);
    EXPECT_EQ(seen.textFormat, Qt::PlainText);
    EXPECT_EQ(seen.text, QStringLiteral("<b>x</b>"));
    ASSERT_EQ(seen.buttonTexts.size(), 1);
    EXPECT_EQ(seen.buttonTexts.front(), QStringLiteral("OK"));
    EXPECT_EQ(seen.buttonRoles.front(), QMessageBox::AcceptRole);
    EXPECT_EQ(seen.standardButtons.front(), QMessageBox::Ok);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.parent, &form);
    EXPECT_TRUE(seen.closedByOk);
    // Nothing modal may remain once show() has returned, or the form would stay blocked.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, RealDialogTest,
                         ::testing::Values(DialogCase{MessageKind::Error, "Error", QMessageBox::Critical},
                                           DialogCase{MessageKind::Information, "Information",
                                                      QMessageBox::Information}),
                         [](const auto& p) { return std::string(p.param.title); });

// A long value without spaces, wider than any screen: every character is in
// the dialog, which fits the screen, wraps at any character, and copies.
TEST_F(WindowTest, LongValueWithoutSpacesIsShownWhole)
{
    MessageDialog::setHook({});
    showActive();
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    QString value;
    // Cycles through the 64 characters: index 64 is A again, and the last one, 1999, gives 1999 %
    // 64 = 15, a P. With varied characters, a lost or reordered stretch changes the comparison,
    // which a single repeated letter might hide.
    for (int i = 0; i < 2000; ++i)
        value += alphabet[i % alphabet.size()];
    const ModalWatcher watcher;
    MessageDialog::show(&form, MessageKind::Information, value);

    const SeenDialog& seen = watcher.seen();
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, QStringLiteral("Information"));
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.textFormat, Qt::PlainText);
    EXPECT_EQ(seen.buttonTexts, QStringList{QStringLiteral("OK")});
    EXPECT_TRUE(seen.inView);
    // The text in the view must equal the value exactly, so line breaks inserted to make it wrap
    // would fail here, as they would in the copied text below.
    EXPECT_EQ(seen.viewText, value);
    EXPECT_TRUE(seen.viewWrapsWithinWidth);
    EXPECT_TRUE(seen.viewScrollsToTheEnd);
    EXPECT_EQ(seen.copied, value);
    EXPECT_TRUE(seen.screen.contains(seen.frame)) << "dialog " << seen.frame.width() << "x" << seen.frame.height()
                                                  << " on a screen of " << seen.screen.width() << "x"
                                                  << seen.screen.height();
    EXPECT_TRUE(seen.closedByOk);
}

// A value a little too long for one line gets a box as tall as its text;
// only the longest reach the cap (half the screen).
TEST_F(WindowTest, LongValueBoxIsAsTallAsItsText)
{
    MessageDialog::setHook({});
    showActive();
    // A copy is kept because each watcher, and the result it refers to, ends with its own block.
    SeenDialog shortValue;
    {
        const ModalWatcher watcher;
        MessageDialog::show(&form, MessageKind::Information, QString(300, QLatin1Char('v')));
        shortValue = watcher.seen();
    }
    SeenDialog longest;
    {
        const ModalWatcher watcher;
        MessageDialog::show(&form, MessageKind::Information, QString(20000, QLatin1Char('w')));
        longest = watcher.seen();
    }
    ASSERT_TRUE(shortValue.inView);
    ASSERT_TRUE(longest.inView);
    EXPECT_TRUE(shortValue.viewFits) << "300 characters in " << shortValue.viewHeight << " pixels";
    EXPECT_EQ(shortValue.viewText.size(), 300);
    EXPECT_LE(longest.viewHeight, longest.screen.height() / 2) << "the cap";
    // Checks that the height follows the text. If every long value got the capped height, the two
    // frames would be about equal and this would fail.
    EXPECT_LT(shortValue.frame.height(), longest.frame.height() / 2)
        << "300 characters: " << shortValue.frame.height() << " pixels; 20000: " << longest.frame.height();
    // An empty path means that no screenshot was asked for, and saving is then skipped.
    if (const QString path = screenshotPath("long-value.png"); !path.isEmpty()) {
        EXPECT_TRUE(shortValue.image.save(path)) << path.toStdString();
    }
}

// Short texts keep the box's own label, as before.
TEST_F(WindowTest, ShortTextStaysInTheLabel)
{
    MessageDialog::setHook({});
    showActive();
    const ModalWatcher watcher;
    // This sentence of 36 characters stays in the label, while the unbroken run of 300 in the test
    // above goes to the scrolling view.
    MessageDialog::show(&form, MessageKind::Information, QStringLiteral("Module is empty. No data at present."));
    ASSERT_TRUE(watcher.seen().seen);
    EXPECT_FALSE(watcher.seen().inView);
    EXPECT_EQ(watcher.seen().text, QStringLiteral("Module is empty. No data at present."));
}

// Renders the window; with SCREENSHOT_DIR set it also lands in that folder.
TEST_F(WindowTest, RendersToAnImageOfTheClientArea)
{
    showActive();
    const QImage image = form.grab().toImage();
    ASSERT_FALSE(image.isNull());
    // grab() renders in device pixels, so the expected size is scaled: at a ratio of 2, 200x159
    // becomes 400x318.
    EXPECT_EQ(image.size(), (QSizeF(200, 159) * image.devicePixelRatio()).toSize());
    if (const QString path = screenshotPath("window.png"); !path.isEmpty()) {
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }
}

// Closing ends the program's event loop at once, with no question asked.
TEST_F(WindowTest, ClosingEndsTheEventLoopWithoutAQuestion)
{
    const RecordingHook hook;
    showActive();
    bool timedOut = false;
    // A zero timer fires only once the event loop is running, so the form closes inside the loop
    // started below and not before it.
    QTimer::singleShot(0, &form, [this] { form.close(); });

    // The limit of 30 seconds keeps a loop that does not end from hanging the whole run. The exit
    // code and timedOut are checked separately, to tell a normal end from a forced one.
    EXPECT_EQ(execWithSafety(30000, timedOut), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(hook.messages.empty());
}

} // namespace

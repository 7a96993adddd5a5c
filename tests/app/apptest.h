#pragma once

#include "app/qt/MessageDialog.h"
#include "app/qt/Operations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const Outcome& outcome, std::ostream* os)
{
    *os << (outcome.kind == MessageKind::Error ? "Error " : "Information ");
    PrintTo(outcome.text, os);
    if (!outcome.reason.isEmpty()) {
        *os << " reason ";
        PrintTo(outcome.reason, os);
    }
}

inline Outcome error(const char* text) { return {MessageKind::Error, QString::fromLatin1(text)}; }
inline Outcome information(const char* text) { return {MessageKind::Information, QString::fromLatin1(text)}; }

// Records every message instead of showing it, for as long as it lives.
class RecordingHook {
public:
    RecordingHook()
    {
        MessageDialog::setHook([this](MessageKind kind, const QString& text) { messages.push_back({kind, text}); });
        MessageDialog::setDetailsHook([this](const QString& text) { details.push_back(text); });
    }
    ~RecordingHook()
    {
        MessageDialog::setHook({});
        MessageDialog::setDetailsHook({});
    }
    RecordingHook(const RecordingHook&) = delete;
    RecordingHook& operator=(const RecordingHook&) = delete;

    std::vector<Outcome> messages;
    std::vector<QString> details; // each message's Details, in the same order
};

// What a real message box looked like while it was up.
struct SeenDialog {
    bool seen = false;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat textFormat = Qt::AutoText;
    QString text;
    QString informativeText;
    Qt::TextFormat informativeTextFormat = Qt::AutoText;
    QString detailedText;     // behind the box's Details button
    bool detailsFixedPitch = false;   // the details in a fixed-pitch font
    bool detailsLinesWhole = false;   // no line of the details wrapped, and all in sight sideways
    QStringList mainButtons;  // the buttons that answer the box (not the Details toggle)
    QStringList buttonTexts;
    std::vector<QMessageBox::ButtonRole> buttonRoles;
    std::vector<QMessageBox::StandardButton> standardButtons;
    bool modal = false;
    QWidget* parent = nullptr;
    QImage image;
    bool closedByOk = false;
    // The dialog on its screen, frame included.
    QRect frame;
    QRect screen;
    // A long text goes into a text view in the label's place.
    bool inView = false;
    QString viewText;
    bool viewWrapsWithinWidth = false; // nothing to scroll sideways, no line wider than the view
    bool viewScrollsToTheEnd = false;  // all of it fits, or the scroll bar is there to reach it
    bool viewFits = false;             // all of it is in sight, nothing to scroll
    int viewHeight = 0;
    QString copied;                    // the clipboard after Ctrl+A, Ctrl+C in the view
};

// Polls for the application's modal message box, notes what it shows, then
// presses its OK button; if that does not close it, closes it anyway, so a
// test can never hang on a dialog.
class ModalWatcher {
public:
    ModalWatcher()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start(10);
    }

    const SeenDialog& seen() const { return m_seen; }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        m_timer.stop();
        m_seen.seen = true;
        m_seen.title = box->windowTitle();
        m_seen.icon = box->icon();
        m_seen.textFormat = box->textFormat();
        m_seen.text = box->text();
        m_seen.informativeText = box->informativeText();
        if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            m_seen.informativeTextFormat = label->textFormat();
        m_seen.detailedText = box->detailedText();
        for (QAbstractButton* button : box->buttons()) {
            m_seen.buttonTexts << button->text();
            if (box->buttonRole(button) != QMessageBox::ActionRole)
                m_seen.mainButtons << button->text();
            m_seen.buttonRoles.push_back(box->buttonRole(button));
            m_seen.standardButtons.push_back(box->standardButton(button));
        }
        m_seen.modal = box->isModal();
        m_seen.parent = box->parentWidget();
        m_seen.image = box->grab().toImage();
        m_seen.frame = box->frameGeometry();
        // The details, opened as a click on Show Details opens them.
        QTextEdit* details = nullptr;
        for (QTextEdit* view : box->findChildren<QTextEdit*>()) {
            if (!m_seen.detailedText.isEmpty() && view->toPlainText() == m_seen.detailedText)
                details = view;
        }
        if (details != nullptr) {
            for (QAbstractButton* button : box->buttons()) {
                if (box->buttonRole(button) == QMessageBox::ActionRole)
                    QTest::mouseClick(button, Qt::LeftButton);
            }
            QApplication::processEvents();
            m_seen.detailsFixedPitch = QFontInfo(details->font()).fixedPitch();
            m_seen.detailsLinesWhole = details->isVisible() && details->lineWrapMode() == QTextEdit::NoWrap
                                       && details->horizontalScrollBar()->maximum() == 0;
        }
        if (const QScreen* screen = box->screen())
            m_seen.screen = screen->availableGeometry();
        if (auto* view = box->findChild<QTextEdit*>(QStringLiteral("MessageText")); view != nullptr && view->isVisible()) {
            m_seen.inView = true;
            m_seen.viewText = view->toPlainText();
            m_seen.viewWrapsWithinWidth = view->horizontalScrollBar()->maximum() == 0 &&
                                          view->document()->idealWidth() <= view->viewport()->width();
            const QScrollBar* bar = view->verticalScrollBar();
            const bool fits = view->document()->size().height() <= view->viewport()->height();
            m_seen.viewScrollsToTheEnd = fits || (bar->isVisible() && bar->maximum() > 0);
            m_seen.viewFits = fits && bar->maximum() == 0;
            m_seen.viewHeight = view->height();
            QGuiApplication::clipboard()->clear();
            view->setFocus();
            QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
            m_seen.copied = QGuiApplication::clipboard()->text();
        }
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            QTest::mouseClick(ok, Qt::LeftButton);
        m_seen.closedByOk = !box->isVisible();
        if (box->isVisible())
            box->done(QMessageBox::Ok);
    }

    QTimer m_timer;
    SeenDialog m_seen;
};

// Waits until the window's operation has ended and its message was shown;
// false after 10 s.
template <typename Form>
bool waitUntilIdle(Form& form)
{
    return QTest::qWaitFor([&form] { return !form.operationRunning(); }, 10000);
}

// Runs the application's event loop until something ends it; a loop still
// running after `limitMs` is ended with exit code 1 and `timedOut` set.
inline int execWithSafety(int limitMs, bool& timedOut)
{
    timedOut = false;
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [&timedOut] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    safety.start(limitMs);
    return QApplication::exec();
}

// Where screenshots for the documentation go, when asked for.
inline QString screenshotPath(const char* fileName)
{
    const char* folder = std::getenv("SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0')
        return {};
    return QString::fromLocal8Bit(folder) + QLatin1Char('/') + QString::fromLatin1(fileName);
}

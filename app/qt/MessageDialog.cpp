#include "app/qt/MessageDialog.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <memory>

namespace MessageDialog {

namespace {

// The widest line of `text` in `font`.
int widestLine(const QFontMetrics& metrics, const QString& text)
{
    int widest = 0;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line.toString()));
    return widest;
}

// QMessageBox wraps its label at spaces only and never scrolls, so a long
// value without spaces (a serial number, hex, base64) would be cut. Such a
// text goes instead into a read-only, frameless text view in the label's
// place: wrapped at any character where there is no space, selectable,
// copyable, and scrolling once it would fill more than half the screen.
void putTextInAView(QMessageBox& box, const QString& text, const QRect& screen)
{
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (label == nullptr || grid == nullptr)
        return; // another Qt's box: the label stays, as before

    auto* view = new QTextEdit(&box);
    view->setObjectName(QStringLiteral("MessageText"));
    view->setReadOnly(true);
    view->setAcceptRichText(false);
    view->setPlainText(text);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setTabChangesFocus(true);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Drawn like the label it stands in for.
    view->viewport()->setAutoFillBackground(false);
    view->setAutoFillBackground(false);

    // The box's own limit for its text (QMessageBox keeps within half the
    // screen, at most 500 pixels), and at most half the screen's height.
    const int scrollBar = view->verticalScrollBar()->sizeHint().width();
    const int width = std::max(200, std::min(screen.width() / 2, 500) - 80);
    const int maxHeight = std::max(100, screen.height() / 2);
    // Measured on a copy: the view sets its own document's width to its
    // viewport's, which it does not have yet.
    const std::unique_ptr<QTextDocument> measured(view->document()->clone());
    measured->setTextWidth(width - scrollBar);
    const int textHeight = static_cast<int>(std::ceil(measured->size().height())) + 2 * view->frameWidth();
    view->setFixedSize(width, std::min(textHeight, maxHeight));

    // The label's old layout item is ours to delete.
    delete grid->replaceWidget(label, view);
    label->hide();
}

} // namespace

DetailsHook& detailsHook()
{
    static DetailsHook hook;
    return hook;
}

void setHook(Hook hook) { messageHook<QString>() = std::move(hook); }

void setDetailsHook(DetailsHook hook) { detailsHook() = std::move(hook); }

QString titleFor(MessageKind kind)
{
    return QString::fromLatin1(dialogTitle(kind));
}

void show(QWidget* parent, MessageKind kind, const QString& text, const QString& reason, const QString& details)
{
    // A copy, so a hook that replaces itself does not pull the rug from under us.
    if (const Hook hook = messageHook<QString>()) {
        const DetailsHook told = detailsHook();
        hook(kind, text);
        if (told)
            told(details);
        return;
    }
    const auto icon = kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information;
    QMessageBox box(icon, titleFor(kind), QString(), QMessageBox::Ok, parent);
    // Module data is shown as typed, never interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!reason.isEmpty()) {
        box.setInformativeText(reason);
        // A device path is shown as typed, never as markup, like the text.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }

    const QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);

    // Behind the box's "Show Details..." button; text and main button stay as they are.
    if (!details.isEmpty()) {
        box.setDetailedText(details);
        // The hex columns line up, and no line of the exchange is broken in two:
        // wide enough for the widest line, up to most of the screen.
        if (auto* view = box.findChild<QTextEdit*>(); view != nullptr) {
            view->setObjectName(QStringLiteral("ExchangeDetails"));
            view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
            view->setLineWrapMode(QTextEdit::NoWrap);
            const int wanted = widestLine(QFontMetrics(view->font()), details) + 2 * view->frameWidth()
                               + static_cast<int>(std::ceil(2 * view->document()->documentMargin()))
                               + view->verticalScrollBar()->sizeHint().width();
            view->setMinimumWidth(std::min(wanted, available.width() * 3 / 4));
        }
    }

    const int labelWidth = std::min(available.width() / 2, 500) - 80;
    if (widestLine(QFontMetrics(box.font()), text) > labelWidth)
        putTextInAView(box, text, available);
    box.exec();
}

} // namespace MessageDialog

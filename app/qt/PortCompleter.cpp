#include "app/qt/PortCompleter.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QStyle>

#include <utility>

PortCompleter::PortCompleter(QLineEdit* edit, Source source)
    : QObject(edit), m_edit(edit), m_source(std::move(source))
{
    // The completer itself is made at the first fill: start-up pays nothing for it.
    m_edit->installEventFilter(this);
    // Typing before the box was ever focused by hand (it has the focus at start) fills it too.
    connect(m_edit, &QLineEdit::textEdited, this, [this] {
        if (m_fills == 0)
            refresh();
    });
}

QString PortCompleter::entryText(const serial::PortInfo& port)
{
    return QString::fromStdString(port.fullName()) + QStringLiteral("  \u2014  ") + QString::fromStdString(port.description());
}

void PortCompleter::refresh()
{
    if (m_completer == nullptr) {
        m_model = new QStandardItemModel(this);
        m_completer = new QCompleter(m_model, this);
        m_completer->setObjectName(QStringLiteral("PortCompleter"));
        m_completer->setCompletionRole(kTypeTextRole);
        // "usb" finds /dev/serial/by-id/usb-FTDI_...: people type a part they recognise.
        m_completer->setFilterMode(Qt::MatchContains);
        m_completer->setCaseSensitivity(Qt::CaseInsensitive);
        m_completer->setMaxVisibleItems(12);
        m_edit->setCompleter(m_completer);
        // After the completer's own filter, so ours sees a click first.
        m_completer->popup()->installEventFilter(this);
    }
    ++m_fills;
    m_model->clear();
    for (const serial::PortInfo& port : m_source()) {
        // Open refuses a console: the list offers only what it can take.
        if (port.console)
            continue;
        auto* item = new QStandardItem(entryText(port));
        item->setData(QString::fromStdString(port.typeText), kTypeTextRole);
        item->setToolTip(entryText(port));
        item->setEditable(false);
        m_model->appendRow(item);
    }
    // The box is 41 pixels wide; the list is as wide as its longest entry.
    QAbstractItemView* popup = m_completer->popup();
    popup->ensurePolished();
    const QFontMetrics metrics(popup->font());
    int width = m_edit->width();
    for (int row = 0; row < m_model->rowCount(); ++row)
        width = std::max(width, metrics.horizontalAdvance(m_model->item(row)->text()));
    // Room for the frame, the item margins and a scroll bar.
    popup->setMinimumWidth(width + 2 * popup->frameWidth() + popup->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 16);
}

void PortCompleter::showAll()
{
    refresh();
    m_completer->setCompletionPrefix(QString());
    m_completer->complete();
}

bool PortCompleter::passClickOn(QMouseEvent* event)
{
    QAbstractItemView* popup = m_completer->popup();
    if (popup->rect().contains(event->position().toPoint()))
        return false;
    // QCompleter would close the list and drop the click: the person clicked a
    // button or the other box, and one click does what it says.
    const QPoint global = event->globalPosition().toPoint();
    popup->hide();
    QWidget* target = QApplication::widgetAt(global);
    if (target == nullptr || target->window() != m_edit->window() || !target->isEnabled())
        return true;
    if (auto* button = qobject_cast<QAbstractButton*>(target)) {
        // After this event is done with: the list's own handling is over by then.
        QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
    } else if ((target->focusPolicy() & Qt::ClickFocus) != 0) {
        target->setFocus(Qt::MouseFocusReason);
    }
    return true;
}

bool PortCompleter::eventFilter(QObject* watched, QEvent* event)
{
    if (m_completer != nullptr && watched == m_completer->popup() && event->type() == QEvent::MouseButtonPress)
        return passClickOn(static_cast<QMouseEvent*>(event));
    if (watched == m_edit) {
        if (event->type() == QEvent::FocusIn) {
            // Not when the window itself becomes active, as it does at start-up;
            // once per visit (setting the completer repeats the focus event).
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            const bool byPerson = reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason
                || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
            if (byPerson && !std::exchange(m_visiting, true))
                refresh();
        } else if (event->type() == QEvent::FocusOut) {
            // The list's own popup takes the focus for a while: still the same visit.
            if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
                m_visiting = false;
        } else if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Down && (m_completer == nullptr || !m_completer->popup()->isVisible())) {
                showAll();
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

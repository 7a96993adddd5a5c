#include "app/qt/WindowKeys.h"

#include "app/qt/About.h"
#include "app/qt/Unit1.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

namespace {

bool isEnter(const QKeyEvent& key)
{
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) && mods == Qt::NoModifier;
}

// Alt with a key that would type a character. Not AltGr, which types
// characters on many layouts (X11: the group switch; Windows: Ctrl+Alt).
bool isAltText(const QKeyEvent& key)
{
    const Qt::KeyboardModifiers mods = key.modifiers();
    return (mods & Qt::AltModifier) != 0 && (mods & (Qt::ControlModifier | Qt::GroupSwitchModifier)) == 0
        && !key.text().isEmpty() && key.text().at(0).isPrint();
}

class KeyFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto& key = *static_cast<QKeyEvent*>(event);
        if (auto* button = qobject_cast<QPushButton*>(watched)) {
            if (isEnter(key)) {
                // A disabled button (an operation runs) does nothing, as a click would.
                if (!key.isAutoRepeat())
                    button->click();
                return true;
            }
        } else if (qobject_cast<QLineEdit*>(watched) != nullptr && isAltText(key)) {
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void installWindowKeys(TForm1& form)
{
    auto* filter = new KeyFilter(&form);
    for (QObject* control : {static_cast<QObject*>(form.Button1), static_cast<QObject*>(form.Button2),
                             static_cast<QObject*>(form.Button3), static_cast<QObject*>(form.Edit1),
                             static_cast<QObject*>(form.Edit2)})
        control->installEventFilter(filter);
    // Through click(), so a disabled button (an operation runs) starts nothing.
    // Enter on a chosen entry of the port list only puts it into the box (the
    // list's completer does that after this signal); the next Enter opens.
    QObject::connect(form.Edit1, &QLineEdit::returnPressed, form.Button1, [&form] {
        const QCompleter* list = form.Edit1->completer();
        if (list != nullptr && list->popup()->isVisible() && list->popup()->currentIndex().isValid())
            return;
        form.Button1->click();
    });
    QObject::connect(form.Edit2, &QLineEdit::returnPressed, form.Button2, &QPushButton::click);
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), &form);
    QObject::connect(help, &QShortcut::activated, &form, [&form] { about::show(&form); });
}

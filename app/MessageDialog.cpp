#include "app/MessageDialog.h"

#include <QMessageBox>

namespace MessageDialog {

void setHook(Hook hook) { messageHook<QString>() = std::move(hook); }

QString titleFor(MessageKind kind)
{
    return QString::fromLatin1(dialogTitle(kind));
}

void show(QWidget* parent, MessageKind kind, const QString& text)
{
    // A copy, so a hook that replaces itself does not pull the rug from under us.
    if (const Hook hook = messageHook<QString>()) {
        hook(kind, text);
        return;
    }
    const auto icon = kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information;
    QMessageBox box(icon, titleFor(kind), QString(), QMessageBox::Ok, parent);
    // Module data is shown as typed, never interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.exec();
}

} // namespace MessageDialog

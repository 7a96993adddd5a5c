#pragma once

#include "core/Messages.h"

#include <QString>

#include <functional>

class QWidget;

// The one seam through which the program shows its messages: a modal
// QMessageBox ("Error" with the critical icon, or "Information" with the
// information icon, one OK button, plain text). Tests install a hook that
// records kind and text instead, so nothing blocks. MessageKind and the
// titles are shared with the Win32 front end (core/Messages.h).
namespace MessageDialog {

using Hook = std::function<void(MessageKind, const QString&)>;

// Shows the message (or hands it to the hook) and returns when dismissed.
// A reason goes under the text as the box's informative text; the hook gets
// kind and text only.
// `details`, when given, is what went over the line for it: the box's
// Details (QMessageBox's detailed text), hidden until asked for.
void show(QWidget* parent, MessageKind kind, const QString& text, const QString& reason = QString(),
          const QString& details = QString());

// Replaces the real dialog; an empty hook restores it.
void setHook(Hook hook);

// While a hook is installed, also told each message's details (after the
// hook itself); empty: not told.
using DetailsHook = std::function<void(const QString& details)>;
void setDetailsHook(DetailsHook hook);

QString titleFor(MessageKind kind);

} // namespace MessageDialog

#pragma once

#include "serial/discovery/ports.h"

#include <QObject>

#include <functional>
#include <vector>

class QCompleter;
class QLineEdit;
class QMouseEvent;
class QStandardItemModel;

// The completion list of "COM port:": the ports present that Open can take
// (no console), each shown by its full name and product text; choosing one puts the text to type into the
// box. The list is filled when the box gets the focus from the person (click,
// Tab, its shortcut) or the list is opened (Down, Alt+Down), never when the
// window starts, so start-up does not pay for it. A click outside the shown
// list closes it and still reaches the button or box it was aimed at.
class PortCompleter : public QObject {
    Q_OBJECT

public:
    using Source = std::function<std::vector<serial::PortInfo>()>;

    PortCompleter(QLineEdit* edit, Source source);

    // Null until the list is first filled.
    QCompleter* completer() const { return m_completer; }
    // Entries shown: the full name and the description, for the ports of the latest fill.
    static QString entryText(const serial::PortInfo& port);
    // The role that holds the text to type.
    static constexpr int kTypeTextRole = Qt::UserRole + 1;
    // How many times the list was filled.
    int fills() const { return m_fills; }

    // Reads the ports again.
    void refresh();
    // Fills and opens the whole list.
    void showAll();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A press outside the shown list: closes it and gives the click to what is under it.
    bool passClickOn(QMouseEvent* event);

    QLineEdit* m_edit;
    Source m_source;
    QStandardItemModel* m_model = nullptr; // both made at the first fill
    QCompleter* m_completer = nullptr;
    int m_fills = 0;
    bool m_visiting = false; // the box has the focus the person gave it
};

/*
 * Shows a set-up page and a run page, and drives a run through a Driver. startRun turns the
 * widgets into a Config, has it judged, saves it and hands it to the driver with a sink. The
 * driver reports from its own threads; each report is queued to the window's thread, where
 * showStatus, addRecord and finish update the tiles, table and counters. m_running is set by
 * startRun and cleared by finish, while stopping or closing only asks the driver to end. With
 * scanned values, scanEntered checks each one before the driver gets it, and keepScanFocus brings
 * the focus back to the scan box.
 */
#include "app/station/StationWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <QtMath>

#include <regex>

using namespace station;

namespace {

// Columns of the records table.
enum Column { ColTime, ColPort, ColValue, ColOutcome, ColReason, ColDuration, ColumnCount };

// Finds a value or a port.
class RecordFilter : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    // invalidateFilter makes the proxy ask filterAcceptsRow again for the rows; without it the
    // table would keep showing the old selection.
    void setNeedle(const QString& needle)
    {
        m_needle = needle;
        invalidateFilter();
    }

protected:
    // The row is one of the source model, not of the sorted and filtered view. The needle is plain
    // text, not a pattern, and case does not matter: usb0 finds /dev/ttyUSB0.
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        if (m_needle.isEmpty())
            return true;
        for (const int column : {ColPort, ColValue}) {
            const QString text = sourceModel()->index(row, column, parent).data().toString();
            if (text.contains(m_needle, Qt::CaseInsensitive))
                return true;
        }
        return false;
    }

private:
    // Empty shows all rows.
    QString m_needle;
};

// Words, then colours that go with them: a background and a text colour
// that reads on it, the same on a light or a dark desktop.
using Look = TileLook;

// The words are more than display: finish picks the tiles to mark as stopped by the prefix
// "Waiting". The texts for Waiting, PortGone and WaitScan must keep that beginning, and a look for
// an outcome must not start with it.
Look lookOf(const PortStatus& status)
{
    const QColor dark(0x10, 0x10, 0x10);
    const QColor light(0xff, 0xff, 0xff);
    switch (status.state) {
    case TileState::Idle:
        return {QStringLiteral("Ready"), QColor(0x9e, 0x9e, 0x9e), dark};
    case TileState::Waiting:
        return {QStringLiteral("Waiting for a module"), QColor(0xbb, 0xde, 0xfb), dark};
    case TileState::PortGone:
        return {QStringLiteral("Waiting for the port"), QColor(0xe0, 0xe0, 0xe0), dark};
    case TileState::WaitScan:
        return {QStringLiteral("Waiting for a scan"), QColor(0xbb, 0xde, 0xfb), dark};
    case TileState::Writing:
        return {QStringLiteral("Writing %1").arg(status.value), QColor(0xff, 0xe0, 0x82), dark};
    case TileState::Pass:
        return {QStringLiteral("PASS %1").arg(status.value), QColor(0x1b, 0x5e, 0x20), light};
    case TileState::Fail:
        // The reason is what the operator needs; the value stands in when no reason was given.
        return {QStringLiteral("FAIL %1").arg(status.reason.isEmpty() ? status.value : status.reason), QColor(0xb7, 0x1c, 0x1c), light};
    case TileState::Skipped:
        return {QStringLiteral("SKIPPED: holds %1").arg(status.value), QColor(0xff, 0xcc, 0x80), dark};
    case TileState::Repeat:
        return {QStringLiteral("REPEAT: already holds %1").arg(status.value), QColor(0xff, 0xcc, 0x80), dark};
    case TileState::Remove:
        // showStatus puts these words under the port's last look and keeps that look's colours, so
        // this colour gives way to that of the outcome.
        return {QStringLiteral("Remove the module"), QColor(0xc8, 0xe6, 0xc9), dark};
    case TileState::Stopped:
        return {QStringLiteral("Stopped"), QColor(0x9e, 0x9e, 0x9e), dark};
    }
    // Reached only with a value outside the enum.
    return {};
}

// The object name lets the label be found with findChild, and the text can be selected for
// copying.
QLabel* countLabel(const QString& name, QWidget* parent)
{
    auto* label = new QLabel(QStringLiteral("0"), parent);
    label->setObjectName(name);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The accessible name is what a screen reader says for the box, as a line edit has no caption of
// its own.
QLineEdit* edit(const QString& name, const QString& accessible, QWidget* parent)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setAccessibleName(accessible);
    return box;
}

QRadioButton* radio(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QRadioButton(text, parent);
    button->setObjectName(name);
    // Drops the shortcut mark and the colon, so "&Serial numbers:" is read as "Serial numbers".
    // The copy is needed because remove changes the string in place.
    button->setAccessibleName(QString(text).remove(QLatin1Char('&')).remove(QLatin1Char(':')));
    return button;
}

// Whole seconds, rounded down. 3,725,000 ms are 3725 s: 1 hour, 62 % 60 = 2 minutes and 5 seconds,
// shown as 1:02:05. The hours have no leading zero and do not wrap after a day.
QString clockText(qint64 ms)
{
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

// The driver and the settings are kept by reference, so both must outlive the window; the
// destructor still calls the driver.
StationWindow::StationWindow(Driver& driver, QSettings& settings, PortLister ports, QWidget* parent)
    : QWidget(parent), m_driver(driver), m_settings(settings), m_lister(std::move(ports))
{
    setObjectName(QStringLiteral("StationWindow"));
    setWindowTitle(QStringLiteral("Project1 bench"));
    QIcon icon;
    for (const int size : {16, 32, 48, 64})
        icon.addFile(QStringLiteral(":/icons/project1-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);

    pages = new QStackedWidget(this);
    pages->setObjectName(QStringLiteral("pages"));
    // The order fixes the page numbers used elsewhere: 0 is the set-up, 1 the run.
    pages->addWidget(makeSetup());
    pages->addWidget(makeRun());
    auto* top = new QVBoxLayout(this);
    top->addWidget(pages);

    m_clock = new QTimer(this);
    // Once a second is enough for the elapsed time; an idle bench wakes no more.
    m_clock->setInterval(1000);
    connect(m_clock, &QTimer::timeout, this, &StationWindow::updateCounters);
    // The signal belongs to the application, so the slot hears of focus changes in its other
    // windows too.
    connect(qApp, &QApplication::focusChanged, this, &StationWindow::keepScanFocus);

    // Comes after both pages are made, because it writes into their widgets, the sound box on the
    // run page among them.
    setConfig(load(m_settings));
    updateEnabled();
}

StationWindow::~StationWindow()
{
    // The focus moves while QWidget's own destructor runs: the scan-focus slot
    // must not be called on a window that is no longer a StationWindow.
    disconnect(qApp, nullptr, this, nullptr);
    // A run still going (the window was closed): it finishes the modules under
    // way before the driver goes.
    if (m_running)
        m_driver.stop();
    // Blocks until the driver's threads have ended, so that none of them reports while the window
    // is being torn down. Reports still queued are dropped by Qt together with their receiver. It
    // is called even when no run is going.
    m_driver.wait();
}

// Creates the set-up widgets and keeps them in members, which config, setConfig and updateEnabled
// use without a null check. The page has no parent yet; the stacked widget takes it over.
QWidget* StationWindow::makeSetup()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("setup"));
    auto* layout = new QGridLayout(page);

    auto* portsBox = new QGroupBox(QStringLiteral("Ports"), page);
    auto* portsLayout = new QVBoxLayout(portsBox);
    auto* listLabel = new QLabel(QStringLiteral("&Ports present (tick each one to use):"), portsBox);
    portList = new QListWidget(portsBox);
    portList->setObjectName(QStringLiteral("portList"));
    portList->setAccessibleName(QStringLiteral("Ports present"));
    // The buddy gives the label's shortcut a target: Alt+P moves the focus to the list.
    listLabel->setBuddy(portList);
    auto* otherLabel = new QLabel(QStringLiteral("&More ports, by name (space between, e.g. usb:0403:6001):"), portsBox);
    otherLabel->setWordWrap(true);
    otherPorts = edit(QStringLiteral("otherPorts"), QStringLiteral("More ports"), portsBox);
    otherLabel->setBuddy(otherPorts);
    portsLayout->addWidget(listLabel);
    portsLayout->addWidget(portList);
    portsLayout->addWidget(otherLabel);
    portsLayout->addWidget(otherPorts);

    auto* valuesBox = new QGroupBox(QStringLiteral("Values"), page);
    auto* values = new QGridLayout(valuesBox);
    serialRadio = radio(QStringLiteral("&Serial numbers:"), QStringLiteral("serialRadio"), valuesBox);
    serialFormat = edit(QStringLiteral("serialFormat"), QStringLiteral("Serial format"), valuesBox);
    auto* firstLabel = new QLabel(QStringLiteral("F&irst:"), valuesBox);
    firstNumber = edit(QStringLiteral("firstNumber"), QStringLiteral("First number"), valuesBox);
    firstLabel->setBuddy(firstNumber);
    fileRadio = radio(QStringLiteral("From a &file:"), QStringLiteral("fileRadio"), valuesBox);
    valuesFile = edit(QStringLiteral("valuesFile"), QStringLiteral("Values file"), valuesBox);
    sameRadio = radio(QStringLiteral("The same &text:"), QStringLiteral("sameRadio"), valuesBox);
    sameText = edit(QStringLiteral("sameText"), QStringLiteral("Same text"), valuesBox);
    scannedRadio = radio(QStringLiteral("S&canned, matching:"), QStringLiteral("scannedRadio"), valuesBox);
    pattern = edit(QStringLiteral("pattern"), QStringLiteral("Scan pattern"), valuesBox);
    pattern->setPlaceholderText(QStringLiteral("any text (a regular expression)"));
    values->addWidget(serialRadio, 0, 0);
    values->addWidget(serialFormat, 0, 1);
    values->addWidget(firstLabel, 0, 2);
    values->addWidget(firstNumber, 0, 3);
    values->addWidget(fileRadio, 1, 0);
    values->addWidget(valuesFile, 1, 1, 1, 3);
    values->addWidget(sameRadio, 2, 0);
    values->addWidget(sameText, 2, 1, 1, 3);
    values->addWidget(scannedRadio, 3, 0);
    values->addWidget(pattern, 3, 1, 1, 3);
    values->setColumnStretch(1, 1);
    // One group for the source and another for the policy, each allowing a single checked button,
    // so the two choices stay independent.
    auto* sourceGroup = new QButtonGroup(valuesBox);
    for (QRadioButton* button : {serialRadio, fileRadio, sameRadio, scannedRadio})
        sourceGroup->addButton(button);

    auto* policyBox = new QGroupBox(QStringLiteral("A module that holds data"), page);
    auto* policy = new QGridLayout(policyBox);
    ifEmptyRadio = radio(QStringLiteral("&Leave it alone (only empty modules)"), QStringLiteral("ifEmptyRadio"), policyBox);
    overwriteRadio = radio(QStringLiteral("&Overwrite it"), QStringLiteral("overwriteRadio"), policyBox);
    expectOldRadio = radio(QStringLiteral("Overwrite only &this value:"), QStringLiteral("expectOldRadio"), policyBox);
    expectOld = edit(QStringLiteral("expectOld"), QStringLiteral("Expected old value"), policyBox);
    policy->addWidget(ifEmptyRadio, 0, 0, 1, 2);
    policy->addWidget(overwriteRadio, 1, 0, 1, 2);
    policy->addWidget(expectOldRadio, 2, 0);
    policy->addWidget(expectOld, 2, 1);
    policy->setColumnStretch(1, 1);
    auto* policyGroup = new QButtonGroup(policyBox);
    for (QRadioButton* button : {ifEmptyRadio, overwriteRadio, expectOldRadio})
        policyGroup->addButton(button);

    auto* recordBox = new QGroupBox(QStringLiteral("Record"), page);
    auto* form = new QFormLayout(recordBox);
    store = edit(QStringLiteral("store"), QStringLiteral("Store"), recordBox);
    // Only a hint: the box itself stays empty, and an empty store in the Config means this
    // default.
    store->setPlaceholderText(defaultStore());
    store->setToolTip(QStringLiteral("An SQLite file, or a PostgreSQL connection string (postgresql://...). Empty: %1").arg(defaultStore()));
    stationName = edit(QStringLiteral("stationName"), QStringLiteral("Station"), recordBox);
    stationName->setPlaceholderText(QStringLiteral("this computer's name"));
    operatorName = edit(QStringLiteral("operatorName"), QStringLiteral("Operator"), recordBox);
    operatorName->setPlaceholderText(QStringLiteral("your login name"));
    form->addRow(QStringLiteral("&Store:"), store);
    form->addRow(QStringLiteral("Statio&n:"), stationName);
    form->addRow(QStringLiteral("Op&erator:"), operatorName);

    reasons = new QLabel(page);
    reasons->setObjectName(QStringLiteral("reasons"));
    reasons->setWordWrap(true);
    // The reasons quote what the user typed, such as a file name. As plain text it appears as it
    // is, with no part taken for markup.
    reasons->setTextFormat(Qt::PlainText);
    reasons->setAccessibleName(QStringLiteral("Why the run cannot start"));
    startButton = new QPushButton(QStringLiteral("&Start"), page);
    startButton->setObjectName(QStringLiteral("startButton"));
    startButton->setAccessibleName(QStringLiteral("Start"));
    startButton->setDefault(true);
    startButton->setAutoDefault(true);
    connect(startButton, &QPushButton::clicked, this, &StationWindow::startRun);

    layout->addWidget(portsBox, 0, 0, 2, 1);
    layout->addWidget(valuesBox, 0, 1);
    layout->addWidget(policyBox, 1, 1);
    layout->addWidget(recordBox, 2, 0, 1, 2);
    layout->addWidget(reasons, 3, 0, 1, 2);
    layout->addWidget(startButton, 4, 1, Qt::AlignRight);
    layout->setColumnStretch(1, 1);

    // A change of choice toggles two buttons, so updateEnabled runs twice. That does no harm, as
    // it only derives the enabled state from what is checked.
    for (QRadioButton* button : {serialRadio, fileRadio, sameRadio, scannedRadio, ifEmptyRadio, overwriteRadio, expectOldRadio})
        connect(button, &QRadioButton::toggled, this, &StationWindow::updateEnabled);
    setTabOrder(portList, otherPorts);
    return page;
}

// Creates the run page once. The tiles are left out, because their number depends on the ports of
// each run; buildTiles fills the grid.
QWidget* StationWindow::makeRun()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("run"));
    auto* layout = new QVBoxLayout(page);

    auto* counters = new QGridLayout;
    // Pairs each caption with the address of the member that is to hold its label, so the loop
    // below can create the label and store it there.
    const QList<std::pair<QString, QLabel**>> counts = {
        {QStringLiteral("Passed"), &passedCount},     {QStringLiteral("Failed"), &failedCount},
        {QStringLiteral("Skipped"), &skippedCount},   {QStringLiteral("Repeats"), &repeatCount},
        {QStringLiteral("Modules per hour"), &perHour}, {QStringLiteral("Elapsed"), &elapsed},
    };
    int column = 0;
    // The object name is the caption in lower case without spaces: "Modules per hour" becomes
    // modulesperhour. Changing a caption therefore changes the name as well.
    for (const auto& [caption, out] : counts) {
        auto* label = new QLabel(caption, page);
        *out = countLabel(QString(caption).remove(QLatin1Char(' ')).toLower(), page);
        (*out)->setAccessibleName(caption);
        label->setBuddy(*out);
        counters->addWidget(label, 0, column);
        counters->addWidget(*out, 1, column);
        ++column;
    }
    layout->addLayout(counters);

    auto* scanRow = new QHBoxLayout;
    scanLabel = new QLabel(QStringLiteral("S&can the next value:"), page);
    scanEdit = edit(QStringLiteral("scanEdit"), QStringLiteral("Scan the next value"), page);
    scanLabel->setBuddy(scanEdit);
    scanStatus = new QLabel(page);
    scanStatus->setObjectName(QStringLiteral("scanStatus"));
    scanStatus->setAccessibleName(QStringLiteral("Scan"));
    // Shows scanned text and the pattern, neither of which may be read as markup.
    scanStatus->setTextFormat(Qt::PlainText);
    scanStatus->setWordWrap(true);
    scanRow->addWidget(scanLabel);
    scanRow->addWidget(scanEdit, 1);
    scanRow->addWidget(scanStatus, 2);
    layout->addLayout(scanRow);
    // A scanner that sends Enter after the code submits its value just as a typed line does.
    connect(scanEdit, &QLineEdit::returnPressed, this, &StationWindow::scanEntered);

    auto* tiles = new QWidget(page);
    tiles->setObjectName(QStringLiteral("tiles"));
    m_tileGrid = new QGridLayout(tiles);
    layout->addWidget(tiles, 2);

    auto* searchRow = new QHBoxLayout;
    auto* searchLabel = new QLabel(QStringLiteral("Fin&d a value or a port:"), page);
    search = edit(QStringLiteral("search"), QStringLiteral("Find a value or a port"), page);
    searchLabel->setBuddy(search);
    searchRow->addWidget(searchLabel);
    searchRow->addWidget(search, 1);
    layout->addLayout(searchRow);

    m_model = new QStandardItemModel(0, ColumnCount, this);
    m_model->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Port"), QStringLiteral("Value"),
                                        QStringLiteral("Outcome"), QStringLiteral("Reason"), QStringLiteral("ms")});
    // Stands between the model and the table. Searching hides rows only in the view; the model
    // keeps them, and addRecord works on the model directly.
    auto* filter = new RecordFilter(this);
    filter->setSourceModel(m_model);
    m_filter = filter;
    // setNeedle exists only in RecordFilter, so the lambda holds the pointer by its own type
    // instead of going through m_filter.
    connect(search, &QLineEdit::textChanged, this, [filter](const QString& text) { filter->setNeedle(text); });
    records = new QTableView(page);
    records->setObjectName(QStringLiteral("records"));
    records->setAccessibleName(QStringLiteral("Last records"));
    records->setModel(m_filter);
    records->setEditTriggers(QAbstractItemView::NoEditTriggers);
    records->setSelectionBehavior(QAbstractItemView::SelectRows);
    records->verticalHeader()->hide();
    records->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    records->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(records, 3);

    auto* buttons = new QHBoxLayout;
    sound = new QCheckBox(QStringLiteral("Sound on a &failure"), page);
    sound->setObjectName(QStringLiteral("sound"));
    sound->setAccessibleName(QStringLiteral("Sound on a failure"));
    stopButton = new QPushButton(QStringLiteral("S&top"), page);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setAccessibleName(QStringLiteral("Stop"));
    setupButton = new QPushButton(QStringLiteral("&New run..."), page);
    setupButton->setObjectName(QStringLiteral("setupButton"));
    setupButton->setAccessibleName(QStringLiteral("New run"));
    buttons->addWidget(sound);
    buttons->addStretch(1);
    buttons->addWidget(setupButton);
    buttons->addWidget(stopButton);
    layout->addLayout(buttons);
    connect(stopButton, &QPushButton::clicked, this, &StationWindow::stopRun);
    // The set-up page keeps what was entered for the last run, so the same run can be started
    // again at once. The button is disabled while a run is going.
    connect(setupButton, &QPushButton::clicked, this, [this] {
        pages->setCurrentIndex(0);
        startButton->setFocus();
    });
    // Takes effect in the run under way through m_runConfig. The stored set-up is loaded afresh
    // and changed in this one field, so set-up entries that were never started are not saved along
    // with it. It also runs when code changes the box, as setConfig does.
    connect(sound, &QCheckBox::toggled, this, [this](bool on) {
        m_runConfig.sound = on;
        Config remembered = load(m_settings);
        remembered.sound = on;
        save(m_settings, remembered);
    });
    return page;
}

// Reads the form as it stands and judges nothing; startRun passes the result to judge.
Config StationWindow::config() const
{
    Config config;
    // Ticked ports come first in list order, then the typed ones. A port's place in this list is
    // the index by which the driver reports it and by which its tile is found.
    for (int i = 0; i < portList->count(); ++i) {
        if (portList->item(i)->checkState() == Qt::Checked)
            config.ports << portList->item(i)->text();
    }
    // A name typed here cannot contain a space. One that is already ticked or typed before is
    // dropped: "3  usb:0403:6001 3" adds two ports at most.
    for (const QString& name : otherPorts->text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!config.ports.contains(name))
            config.ports << name;
    }
    config.source = fileRadio->isChecked()      ? ValueSource::File
                    : sameRadio->isChecked()    ? ValueSource::Same
                    : scannedRadio->isChecked() ? ValueSource::Scanned
                                                : ValueSource::Serial;
    config.serialFormat = serialFormat->text();
    bool ok = false;
    config.first = firstNumber->text().toLongLong(&ok);
    // Marks a box that is empty or holds no number, so that judge refuses it when serial numbers
    // are chosen.
    if (!ok)
        config.first = -1;
    config.valuesFile = valuesFile->text();
    config.sameText = sameText->text();
    config.pattern = pattern->text();
    config.policy = overwriteRadio->isChecked()   ? Policy::Overwrite
                    : expectOldRadio->isChecked() ? Policy::ExpectOld
                                                  : Policy::IfEmpty;
    config.expectOld = expectOld->text();
    config.store = store->text();
    config.station = stationName->text();
    config.operatorName = operatorName->text();
    config.sound = sound->isChecked();
    return config;
}

void StationWindow::setConfig(const Config& config)
{
    // The ports present, ticked where the set-up names them; the others typed.
    portList->clear();
    // Without a port lister, all ports of the set-up end up in the text box.
    const QStringList present = m_lister ? m_lister() : QStringList();
    // Starts with all ports of the set-up and loses each one that is present. With A and B set up
    // and only A present, A is ticked and B is left for the text box.
    QStringList typed = config.ports;
    for (const QString& name : present) {
        auto* item = new QListWidgetItem(name, portList);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(config.ports.contains(name) ? Qt::Checked : Qt::Unchecked);
        typed.removeAll(name);
    }
    otherPorts->setText(typed.join(QLatin1Char(' ')));
    // An exclusive group ignores unchecking its checked button, so the one call with true moves
    // the mark and the calls with false change nothing.
    serialRadio->setChecked(config.source == ValueSource::Serial);
    fileRadio->setChecked(config.source == ValueSource::File);
    sameRadio->setChecked(config.source == ValueSource::Same);
    scannedRadio->setChecked(config.source == ValueSource::Scanned);
    serialFormat->setText(config.serialFormat);
    firstNumber->setText(QString::number(config.first));
    valuesFile->setText(config.valuesFile);
    sameText->setText(config.sameText);
    pattern->setText(config.pattern);
    ifEmptyRadio->setChecked(config.policy == Policy::IfEmpty);
    overwriteRadio->setChecked(config.policy == Policy::Overwrite);
    expectOldRadio->setChecked(config.policy == Policy::ExpectOld);
    expectOld->setText(config.expectOld);
    store->setText(config.store);
    stationName->setText(config.station);
    operatorName->setText(config.operatorName);
    sound->setChecked(config.sound);
    // The toggled signals are not enough: when the choice is the same as before, none is sent.
    updateEnabled();
}

// A disabled box keeps its text, and config() still reads it, so the entries of the other sources
// are there again when the user switches back.
void StationWindow::updateEnabled()
{
    serialFormat->setEnabled(serialRadio->isChecked());
    firstNumber->setEnabled(serialRadio->isChecked());
    valuesFile->setEnabled(fileRadio->isChecked());
    sameText->setEnabled(sameRadio->isChecked());
    pattern->setEnabled(scannedRadio->isChecked());
    expectOld->setEnabled(expectOldRadio->isChecked());
}

// Returns true only when the driver has taken the run. A refusal by judge or by the driver leaves
// the set-up page in front with the reasons on it.
bool StationWindow::startRun()
{
    if (m_running)
        return false;
    const Config wanted = config();
    QStringList why = judge(wanted);
    if (why.isEmpty()) {
        // Saved before the driver is asked, so a set-up that it refuses is remembered too.
        save(m_settings, wanted);
        m_runConfig = wanted;
        // The tiles have to exist, in the order of the ports, before the first status arrives.
        buildTiles(wanted.ports);
        m_model->removeRows(0, m_model->rowCount());
        const QList<Record> last = m_driver.lastRecords(wanted, 50);
        // The driver gives the newest first and addRecord inserts at the top, so the list is
        // walked backwards: 3, 2, 1 go in as 1, 2, 3 and 3 ends on top. They are not live, so they
        // neither count nor beep.
        for (auto it = last.crbegin(); it != last.crend(); ++it)
            addRecord(*it, false);
        m_passed = m_failed = m_skipped = m_repeats = 0;
        // Turns null when the window is destroyed, which each queued call checks before it touches
        // the window.
        QPointer<StationWindow> self(this);
        Driver::Sink sink;
        // Runs on a thread of the driver, where widgets must not be touched. The queued call
        // carries a copy of the report to the window's thread.
        sink.status = [self](const PortStatus& status) {
            QMetaObject::invokeMethod(self, [self, status] { if (self) self->showStatus(status); }, Qt::QueuedConnection);
        };
        sink.record = [self](const Record& record) {
            QMetaObject::invokeMethod(self, [self, record] { if (self) self->addRecord(record, true); }, Qt::QueuedConnection);
        };
        sink.finished = [self](const QString& reason) {
            QMetaObject::invokeMethod(self, [self, reason] { if (self) self->finish(reason); }, Qt::QueuedConnection);
        };
        const QString refused = m_driver.start(wanted, std::move(sink));
        if (refused.isEmpty()) {
            // Setting this after start() is early enough: queued reports are handled only once
            // control is back in the event loop. Even a run that ends at once finds it true in
            // finish, which would otherwise ignore the report.
            m_running = true;
            m_started.start();
            m_elapsedMs = 0;
            m_clock->start();
            pages->setCurrentIndex(1);
            const bool scanned = wanted.source == ValueSource::Scanned;
            for (QWidget* widget : {static_cast<QWidget*>(scanLabel), static_cast<QWidget*>(scanEdit), static_cast<QWidget*>(scanStatus)})
                widget->setVisible(scanned);
            // Clears the message and the red style that an earlier run may have left.
            scanStatus->clear();
            scanStatus->setStyleSheet(QString());
            stopButton->setEnabled(true);
            setupButton->setEnabled(false);
            sound->setChecked(wanted.sound);
            updateCounters();
            // With scanned values the first scan must land in the box without a click.
            if (scanned)
                scanEdit->setFocus();
            else
                stopButton->setFocus();
            reasons->clear();
            return true;
        }
        why << refused;
    }
    reasons->setText(QStringLiteral("Cannot start:\n") + why.join(QLatin1Char('\n')));
    reasons->setStyleSheet(QStringLiteral("color: #b71c1c; font-weight: bold"));
    // Setting the text is silent for a screen reader; this event tells it that the label has news.
    QAccessibleEvent event(reasons, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
    return false;
}

// Only asks for the end and returns while modules are still being finished. m_running stays true
// and the button reads "Stopping..." until finish puts both back.
void StationWindow::stopRun()
{
    if (!m_running)
        return;
    stopButton->setEnabled(false);
    stopButton->setText(QStringLiteral("Stopping..."));
    m_driver.stop();
}

void StationWindow::buildTiles(const QStringList& ports)
{
    // Deleting a frame also takes it out of the grid layout.
    for (QFrame* tile : std::as_const(m_tiles))
        delete tile;
    m_tiles.clear();
    // These labels are children of the frames and went with them, so only the pointers are
    // dropped.
    m_tileTexts.clear();
    // Up to four ports share one row; more wrap after four. With six ports, index 5 goes to row 5
    // / 4 = 1 and column 5 % 4 = 1.
    const int columns = ports.size() <= 4 ? std::max(1, static_cast<int>(ports.size())) : 4;
    for (int i = 0; i < ports.size(); ++i) {
        auto* frame = new QFrame;
        frame->setObjectName(QStringLiteral("tile%1").arg(i));
        frame->setFrameShape(QFrame::StyledPanel);
        // Without this the background colour that showStatus puts in the palette would not be
        // painted.
        frame->setAutoFillBackground(true);
        frame->setAccessibleName(QStringLiteral("Port %1").arg(ports[i]));
        auto* box = new QVBoxLayout(frame);
        auto* name = new QLabel(ports[i], frame);
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        auto* text = new QLabel(frame);
        text->setObjectName(QStringLiteral("tileText%1").arg(i));
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        QFont big = text->font();
        big.setPointSizeF(big.pointSizeF() * 2);
        big.setBold(true);
        text->setFont(big);
        box->addWidget(name);
        box->addWidget(text, 1);
        m_tileGrid->addWidget(frame, i / columns, i % columns);
        // Both lists are filled before showStatus is called, because it finds the tile through
        // them. They must stay the same length and order.
        m_tiles << frame;
        m_tileTexts << text;
        // Also overwrites the look remembered for this index, so an outcome of the last run cannot
        // reappear in this one.
        showStatus({i, TileState::Idle, {}, {}});
    }
}

// value() gives a null pointer for an index outside the list, so callers have to check the result.
QFrame* StationWindow::tile(int index) const
{
    return m_tiles.value(index);
}

QLabel* StationWindow::tileText(int index) const
{
    return m_tileTexts.value(index);
}

// A report for a port without a tile is dropped.
void StationWindow::showStatus(const PortStatus& status)
{
    QFrame* frame = tile(status.port);
    QLabel* text = tileText(status.port);
    if (frame == nullptr || text == nullptr)
        return;
    Look look = lookOf(status);
    if (status.state == TileState::Remove) {
        // The outcome stays in sight, with what to do next under it.
        const Look outcome = m_lastLook.value(status.port, look);
        // After PASS MOD-000001 the tile reads that line with "Remove the module" below it, in the
        // colours of the pass.
        look = {outcome.words + QStringLiteral("\nRemove the module"), outcome.background, outcome.text};
    } else {
        // The Remove state itself is not remembered, so a repeated Remove still shows the outcome
        // and does not add the line twice.
        m_lastLook[status.port] = look;
    }
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, look.background);
    palette.setColor(QPalette::WindowText, look.text);
    frame->setPalette(palette);
    text->setText(look.words);
    text->setAccessibleName(look.words);
    frame->setAccessibleDescription(look.words);
    QAccessibleEvent event(text, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
    // Only fills an empty line, so that "Next value" or a refusal stays readable when the port
    // reports again.
    if (status.state == TileState::WaitScan && m_runConfig.source == ValueSource::Scanned && scanStatus->text().isEmpty())
        scanStatus->setText(QStringLiteral("Scan the value for the next module"));
}

// `live` tells a record of this run from one loaded out of the store; only live ones change the
// counters or sound the beep.
void StationWindow::addRecord(const Record& record, bool live)
{
    QList<QStandardItem*> row;
    // The local time of day; the whole UTC time in its tool tip.
    const QDateTime started = QDateTime::fromString(record.startedAt, Qt::ISODateWithMs);
    // A time that cannot be read is shown as the store gave it.
    auto* time = new QStandardItem(started.isValid() ? started.toLocalTime().toString(QStringLiteral("HH:mm:ss")) : record.startedAt);
    // The order must follow the Column enum, since the filter finds the port and the value by
    // those numbers.
    row << time << new QStandardItem(record.port) << new QStandardItem(record.value)
        << new QStandardItem(record.outcome.toUpper()) << new QStandardItem(record.reason)
        << new QStandardItem(QString::number(record.durationMs));
    // What went over the line for it, as the Project1 window's Details show it.
    for (QStandardItem* item : row)
        item->setToolTip(record.exchange.isEmpty() ? QString() : QStringLiteral("Sent (>) and received (<), in ms from the start:\n") + record.exchange);
    // Has to come after the loop, which sets the tool tip of this item too and would wipe out the
    // time.
    time->setToolTip(record.startedAt + QLatin1Char('\n') + time->toolTip());
    // The newest record is on top, so trimming from the bottom drops the oldest. The model owns
    // the items from here on.
    m_model->insertRow(0, row);
    // The last records of the store, not all of them.
    while (m_model->rowCount() > 500)
        m_model->removeRow(m_model->rowCount() - 1);
    if (live) {
        // An interrupted attempt counts as failed but makes no sound. An outcome with another name
        // is listed without being counted.
        if (record.outcome == QLatin1String("pass"))
            ++m_passed;
        else if (record.outcome == QLatin1String("fail") || record.outcome == QLatin1String("interrupted"))
            ++m_failed;
        else if (record.outcome == QLatin1String("skipped"))
            ++m_skipped;
        else if (record.outcome == QLatin1String("repeat"))
            ++m_repeats;
        if (record.outcome == QLatin1String("fail") && m_runConfig.sound) {
            // Counts the beeps asked for, here and for refused scans in scanEntered.
            ++m_beeps;
            QApplication::beep();
        }
        updateCounters();
    }
    emit recordShown();
}

// Called by the clock each second, after each live record, and at the start and end of a run.
void StationWindow::updateCounters()
{
    // Once the run is over the time stands still, so the pace shown no longer falls.
    if (m_running)
        m_elapsedMs = m_started.elapsed();
    passedCount->setText(QString::number(m_passed));
    failedCount->setText(QString::number(m_failed));
    skippedCount->setText(QString::number(m_skipped));
    repeatCount->setText(QString::number(m_repeats));
    // Modules done (whatever their outcome) in an hour at this pace.
    const int done = m_passed + m_failed + m_skipped + m_repeats;
    // 12 modules in 90,000 ms give 12 * 3,600,000 / 90,000 = 480 an hour. The first second shows a
    // dash, which also avoids a division by zero. The factor is a double, so the product cannot
    // overflow an int.
    perHour->setText(m_elapsedMs < 1000 ? QStringLiteral("-") : QString::number(qRound64(done * 3600000.0 / static_cast<double>(m_elapsedMs))));
    elapsed->setText(clockText(m_elapsedMs));
}

// Runs on the window's thread through the queued call. A second report for the same run is
// ignored.
void StationWindow::finish(const QString& why)
{
    if (!m_running)
        return;
    // The report may come from a thread that is just ending. Waiting here means that none is left
    // when the next run can be started.
    m_driver.wait();
    m_running = false;
    m_clock->stop();
    updateCounters();
    for (int i = 0; i < m_tiles.size(); ++i) {
        // Only tiles still waiting change to "Stopped"; a tile with an outcome keeps it in sight.
        // The test relies on the words from lookOf.
        if (tileText(i)->text().startsWith(QLatin1String("Waiting")))
            showStatus({i, TileState::Stopped, {}, {}});
    }
    stopButton->setEnabled(false);
    stopButton->setText(QStringLiteral("S&top"));
    setupButton->setEnabled(true);
    scanEdit->setVisible(false);
    scanLabel->setVisible(false);
    if (!why.isEmpty()) {
        // The line is hidden in runs without scanning, so it is shown here whenever there is a
        // reason to give.
        scanStatus->setVisible(true);
        scanStatus->setText(QStringLiteral("The run stopped: ") + why);
        scanStatus->setStyleSheet(QStringLiteral("color: #b71c1c; font-weight: bold"));
    }
    setupButton->setFocus();
    emit runFinished(why);
    // The close put off by closeEvent is made up for now; with m_running false it is accepted. It
    // comes after the signal, so listeners hear of the end first.
    if (m_closing)
        close();
}

void StationWindow::scanEntered()
{
    const QString value = scanEdit->text();
    // Emptied whatever the verdict, so the next scan does not run on from this one. Enter in an
    // empty box does nothing.
    scanEdit->clear();
    if (value.isEmpty())
        return;
    if (!m_runConfig.pattern.isEmpty()) {
        // As project1-cli run --pattern judges a line: ECMAScript, the whole line.
        bool matches = false;
        try {
            // regex_match wants the whole text to match: MOD-[0-9]+ takes MOD-17 but not xMOD-17.
            // It works on UTF-8 bytes, so a dot stands for one byte, not for one accented letter.
            matches = std::regex_match(value.toUtf8().toStdString(), std::regex(m_runConfig.pattern.toUtf8().toStdString(), std::regex::ECMAScript));
        } catch (const std::regex_error&) {
            matches = false; // judged before Start; refused all the same
        }
        if (!matches) {
            // Giving both texts in one call fills the two places together, so a %2 inside the
            // scanned value is not replaced by the pattern.
            scanStatus->setText(QStringLiteral("REFUSED: %1 does not match %2").arg(value, m_runConfig.pattern));
            scanStatus->setStyleSheet(QStringLiteral("background: #b71c1c; color: white; font-weight: bold; padding: 4px"));
            if (m_runConfig.sound) {
                ++m_beeps;
                QApplication::beep();
            }
            emit scanJudged(false);
            return;
        }
    }
    // Only values that passed the pattern, if there is one, get this far.
    m_driver.scanned(value);
    scanStatus->setText(QStringLiteral("Next value: %1").arg(value));
    scanStatus->setStyleSheet(QString());
    emit scanJudged(true);
}

// `now` is null when the application loses the focus; leaving it alone then avoids pulling the
// focus back from another program.
void StationWindow::keepScanFocus(QWidget* /*old*/, QWidget* now)
{
    // With scanned values the scan box owns the focus, so that a scanner's
    // keys always land there; the search box may borrow it.
    if (!m_running || m_runConfig.source != ValueSource::Scanned || now == nullptr || now == scanEdit || now == search)
        return;
    // Other windows of the application, such as a dialog, keep their focus. The zero timer moves
    // it after the current change is complete, not in the middle of it, and does nothing if the
    // box is gone by then.
    if (now->window() == this)
        QTimer::singleShot(0, scanEdit, [edit = QPointer<QLineEdit>(scanEdit)] { if (edit) edit->setFocus(); });
}

void StationWindow::closeEvent(QCloseEvent* event)
{
    // Closing stops like Stop: the modules under way are finished and
    // recorded, then the window goes.
    if (m_running) {
        // Makes finish close the window once the driver has ended. Closing again before that calls
        // the driver's stop() once more, so it must bear repeated calls.
        m_closing = true;
        stopRun();
        // Keeps the window open, so the last records still reach the table.
        event->ignore();
        return;
    }
    event->accept();
}

#pragma once

#include "app/station/RunDriver.h"
#include "app/station/StationConfig.h"

#include <QElapsedTimer>
#include <QColor>
#include <QHash>
#include <QStringList>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QCheckBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSettings;
class QSortFilterProxyModel;
class QStackedWidget;
class QStandardItemModel;
class QTableView;
class QTimer;

// A tile's words, then colours that go with them: a background and a text
// colour that reads on it, the same on a light or a dark desktop.
struct TileLook {
    QString words;
    QColor background;
    QColor text;
};

// The bench window: a set-up screen, then the run: a tile per port, the
// counters, the store's last records, Start and Stop. The run itself is the
// driver's, on threads of its own; reports come back queued.
class StationWindow : public QWidget {
    Q_OBJECT

public:
    using PortLister = std::function<QStringList()>;
    StationWindow(station::Driver& driver, QSettings& settings, PortLister ports, QWidget* parent = nullptr);
    ~StationWindow() override;

    // The set-up screen's fields, as they stand.
    station::Config config() const;
    void setConfig(const station::Config& config);
    bool running() const { return m_running; }

    // Set-up
    QListWidget* portList;
    QLineEdit* otherPorts;
    QRadioButton* serialRadio;
    QLineEdit* serialFormat;
    QLineEdit* firstNumber;
    QRadioButton* fileRadio;
    QLineEdit* valuesFile;
    QRadioButton* sameRadio;
    QLineEdit* sameText;
    QRadioButton* scannedRadio;
    QLineEdit* pattern;
    QRadioButton* ifEmptyRadio;
    QRadioButton* overwriteRadio;
    QRadioButton* expectOldRadio;
    QLineEdit* expectOld;
    QLineEdit* store;
    QLineEdit* stationName;
    QLineEdit* operatorName;
    QLabel* reasons;
    QPushButton* startButton;
    // Run
    QLabel* passedCount;
    QLabel* failedCount;
    QLabel* skippedCount;
    QLabel* repeatCount;
    QLabel* perHour;
    QLabel* elapsed;
    QLabel* scanLabel;
    QLineEdit* scanEdit;
    QLabel* scanStatus;
    QLineEdit* search;
    QTableView* records;
    QCheckBox* sound;
    QPushButton* stopButton;
    QPushButton* setupButton;
    QStackedWidget* pages;

    // The tile of port `index`: its frame and its words.
    QFrame* tile(int index) const;
    QLabel* tileText(int index) const;
    QStandardItemModel* recordModel() const { return m_model; }
    int beeps() const { return m_beeps; }

public slots:
    // Judges the set-up; starts the run when nothing is wrong. False if refused.
    bool startRun();
    void stopRun();

signals:
    void runFinished(const QString& why);
    void recordShown();
    // A scan was refused (the words on screen) or taken.
    void scanJudged(bool taken);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeSetup();
    QWidget* makeRun();
    void buildTiles(const QStringList& ports);
    void showStatus(const station::PortStatus& status);
    void addRecord(const station::Record& record, bool live);
    void finish(const QString& why);
    void updateCounters();
    void scanEntered();
    void updateEnabled();
    void keepScanFocus(QWidget* old, QWidget* now);

    station::Driver& m_driver;
    QSettings& m_settings;
    PortLister m_lister;
    QStandardItemModel* m_model = nullptr;
    QSortFilterProxyModel* m_filter = nullptr;
    QGridLayout* m_tileGrid = nullptr;
    QList<QFrame*> m_tiles;
    QList<QLabel*> m_tileTexts;
    QHash<int, TileLook> m_lastLook; // each tile's latest words and colours but "remove"
    QTimer* m_clock = nullptr;
    QElapsedTimer m_started;
    qint64 m_elapsedMs = 0;
    bool m_running = false;
    bool m_closing = false;
    station::Config m_runConfig;
    int m_passed = 0, m_failed = 0, m_skipped = 0, m_repeats = 0;
    int m_beeps = 0;
};

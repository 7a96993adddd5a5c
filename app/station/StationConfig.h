#pragma once

#include <QString>
#include <QStringList>

class QSettings;

namespace station {

// Where the text for each module comes from.
enum class ValueSource { Serial, File, Same, Scanned };
// What happens to a module that already holds data.
enum class Policy { IfEmpty, Overwrite, ExpectOld };

// Everything the set-up screen asks for, as `project1-cli run` takes it.
struct Config {
    QStringList ports;            // as typed or picked: paths, numbers, usb:VID:PID[:SERIAL], ...
    ValueSource source = ValueSource::Serial;
    QString serialFormat = QStringLiteral("MOD-{n:06}");
    qint64 first = 1;
    QString valuesFile;
    QString sameText;
    QString pattern;              // scanned values must match it (empty: any)
    Policy policy = Policy::IfEmpty;
    QString expectOld;
    QString store;                // empty: the default SQLite file
    QString station;              // empty: the host name
    QString operatorName;         // empty: the login name
    bool sound = true;            // a beep on a failure

    bool operator==(const Config&) const = default;
};

// Why the run cannot start with `config`, one line per fault, in the
// command-line program's words; empty when it can.
QStringList judge(const Config& config);

// The default store, as the run names it: $XDG_DATA_HOME/project1/runs.sqlite,
// else ~/.local/share/project1/runs.sqlite.
QString defaultStore();

// Remembered between starts (the user's configuration folder).
Config load(QSettings& settings);
void save(QSettings& settings, const Config& config);

// The command line, as `project1-cli run` takes it, over `config`: ports,
// --db, --serial/--first, --values FILE (- for scanned), --value,
// --if-empty/--overwrite/--expect-old, --station, --operator, --pattern.
// Returns an error text, or empty. `start` tells whether --start was given.
QString applyArguments(const QStringList& arguments, Config& config, bool& start);

} // namespace station

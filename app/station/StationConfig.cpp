/*
 * Reads, checks, saves and parses the set-up of a run. load fills a Config from the settings and
 * save writes it back under the same keys, while applyArguments lays command-line options over a
 * Config. judge then tells whether a run can start with the result. The helpers at the top hold
 * the words for the enum values in the settings and the refusal texts that judge puts after its
 * own labels. No function here opens a port or a store.
 */
#include "app/station/StationConfig.h"

#include "core/Messages.h"
#include "userdata/userdata.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <regex>

namespace station {

namespace {

// UTF-8, so the checks on length and content see the encoded bytes, not characters: an accented
// letter such as é counts as two.
std::string bytesOf(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Why `text` cannot be stored in a module, as Set Data says it; empty when it can.
QString valueRefusal(const QString& text)
{
    const std::string data = bytesOf(text);
    const auto refusal = userdata::refusalOf(data);
    // An absent refusal means the text can be stored. The switch below may dereference only after
    // this test.
    if (!refusal)
        return {};
    switch (*refusal) {
    case userdata::SetResult::Empty:
        return QString::fromLatin1(Messages::kNoDataToWrite);
    case userdata::SetResult::LineBreak:
        return QString::fromLatin1(Messages::kLineBreaks) + QStringLiteral(": ")
               + QString::fromStdString(Reasons::lineBreak(data, Reasons::DataFrom::Argument));
    case userdata::SetResult::TooLong:
        return QString::fromLatin1(Messages::kDataTooLong) + QStringLiteral(": ")
               + QString::fromStdString(Reasons::tooLong(data, Reasons::DataFrom::Argument));
    default:
        return {};
    }
}

// These words are what save writes and what load compares with, so changing one makes existing
// settings fall back to the default source. The switch has no default label, which lets a compiler
// warn when an enumerator is added; Serial leaves through the last return.
const char* sourceName(ValueSource source)
{
    switch (source) {
    case ValueSource::File: return "file";
    case ValueSource::Same: return "same";
    case ValueSource::Scanned: return "scanned";
    case ValueSource::Serial: break;
    }
    return "serial";
}

// Stored in the settings in the same way as the source names, with the same care needed when a
// word changes.
const char* policyName(Policy policy)
{
    switch (policy) {
    case Policy::Overwrite: return "overwrite";
    case Policy::ExpectOld: return "expect-old";
    case Policy::IfEmpty: break;
    }
    return "if-empty";
}

} // namespace

// Goes through all the checks instead of ending at the first fault, so the whole list can be shown
// at once. Only the fields that the chosen source and policy use are checked, except the pattern,
// which is tried whenever it is not empty.
QStringList judge(const Config& config)
{
    QStringList reasons;
    if (config.ports.isEmpty())
        reasons << QStringLiteral("No port: tick a port in the list or type its name.");
    for (const QString& port : config.ports) {
        // A name of blanks alone counts as empty.
        if (port.trimmed().isEmpty())
            reasons << QStringLiteral("A port name is empty.");
    }
    // removeDuplicates changes the list it works on, hence the copy; it returns how many entries
    // it dropped. Names are compared as text, case included.
    if (QStringList unique = config.ports; unique.removeDuplicates() != 0)
        reasons << QStringLiteral("A port is named twice: each port takes one module at a time.");
    switch (config.source) {
    case ValueSource::Serial: {
        // One {n} or {n:0W}, as the run takes it.
        static const QRegularExpression counter(QStringLiteral("\\{n(:0([1-9][0-9]?))?\\}"));
        // {n} and {n:06} count, with widths from 1 to 99. {n:6} lacks the leading 0 and {n:00} has
        // no width, so neither is found and a format with just one of them is reported as holding
        // 0.
        const qsizetype found = config.serialFormat.count(counter);
        if (found != 1)
            reasons << QStringLiteral("The serial format must hold one {n} or {n:0W} (e.g. MOD-{n:06}); it holds %1.").arg(found);
        else {
            // The value with the widest counter must still fit in a module.
            QString sample = config.serialFormat;
            // 19 digits are the most a qint64 can have. MOD-{n:06} is therefore tried as MOD- and
            // nineteen nines, 23 characters in all.
            sample.replace(counter, QStringLiteral("9").repeated(19));
            if (const QString why = valueRefusal(sample); !why.isEmpty() && !sample.isEmpty())
                reasons << QStringLiteral("Serial format: ") + why;
        }
        // Also catches the -1 that the window's config() gives for text that is no number.
        if (config.first < 0)
            reasons << QStringLiteral("The first number must be 0 or more.");
        break;
    }
    case ValueSource::File: {
        const QFileInfo file(config.valuesFile);
        // Only the file's presence and access are checked; its lines are not read or judged here.
        if (config.valuesFile.isEmpty())
            reasons << QStringLiteral("No values file given.");
        else if (!file.isFile() || !file.isReadable())
            reasons << QStringLiteral("The values file %1 cannot be read.").arg(config.valuesFile);
        break;
    }
    case ValueSource::Same:
        if (const QString why = valueRefusal(config.sameText); !why.isEmpty())
            reasons << QStringLiteral("Value: ") + why;
        break;
    case ValueSource::Scanned:
        break;
    }
    // The same syntax as project1-cli run --pattern (ECMAScript).
    if (!config.pattern.isEmpty()) {
        try {
            // Built only for the exception it throws on a bad pattern; the object itself is
            // dropped at once.
            std::regex(bytesOf(config.pattern), std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            reasons << QStringLiteral("The pattern is no regular expression: %1.").arg(QString::fromLocal8Bit(e.what()));
        }
    }
    // The expected value has to pass the same rules as a value to write, but only when this policy
    // is chosen.
    if (config.policy == Policy::ExpectOld) {
        if (const QString why = valueRefusal(config.expectOld); !why.isEmpty())
            reasons << QStringLiteral("Expected old value: ") + why;
    }
    return reasons;
}

QString defaultStore()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules call for an absolute path, so a relative one is ignored like an unset one.
    // With /data the result is /data/project1/runs.sqlite. Only the name is made here, no folder
    // or file.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/project1/runs.sqlite");
}

// A key that is not there leaves the Config default, or an empty text where the default is empty.
Config load(QSettings& settings)
{
    Config config;
    config.ports = settings.value(QStringLiteral("ports"), config.ports).toStringList();
    const QString source = settings.value(QStringLiteral("values/source")).toString();
    // A stored word that matches no name leaves the default source in place.
    for (const ValueSource each : {ValueSource::Serial, ValueSource::File, ValueSource::Same, ValueSource::Scanned}) {
        if (source == QLatin1String(sourceName(each)))
            config.source = each;
    }
    config.serialFormat = settings.value(QStringLiteral("values/serial"), config.serialFormat).toString();
    config.first = settings.value(QStringLiteral("values/first"), config.first).toLongLong();
    config.valuesFile = settings.value(QStringLiteral("values/file")).toString();
    config.sameText = settings.value(QStringLiteral("values/value")).toString();
    config.pattern = settings.value(QStringLiteral("values/pattern")).toString();
    const QString policy = settings.value(QStringLiteral("policy/policy")).toString();
    for (const Policy each : {Policy::IfEmpty, Policy::Overwrite, Policy::ExpectOld}) {
        if (policy == QLatin1String(policyName(each)))
            config.policy = each;
    }
    config.expectOld = settings.value(QStringLiteral("policy/expect-old")).toString();
    config.store = settings.value(QStringLiteral("store")).toString();
    config.station = settings.value(QStringLiteral("station")).toString();
    config.operatorName = settings.value(QStringLiteral("operator")).toString();
    config.sound = settings.value(QStringLiteral("sound"), config.sound).toBool();
    return config;
}

// Each key here must stay the same as in load, or the field is lost at the next start.
void save(QSettings& settings, const Config& config)
{
    settings.setValue(QStringLiteral("ports"), config.ports);
    settings.setValue(QStringLiteral("values/source"), QLatin1String(sourceName(config.source)));
    settings.setValue(QStringLiteral("values/serial"), config.serialFormat);
    settings.setValue(QStringLiteral("values/first"), config.first);
    settings.setValue(QStringLiteral("values/file"), config.valuesFile);
    settings.setValue(QStringLiteral("values/value"), config.sameText);
    settings.setValue(QStringLiteral("values/pattern"), config.pattern);
    settings.setValue(QStringLiteral("policy/policy"), QLatin1String(policyName(config.policy)));
    settings.setValue(QStringLiteral("policy/expect-old"), config.expectOld);
    settings.setValue(QStringLiteral("store"), config.store);
    settings.setValue(QStringLiteral("station"), config.station);
    settings.setValue(QStringLiteral("operator"), config.operatorName);
    settings.setValue(QStringLiteral("sound"), config.sound);
    // Writes the changes out now instead of at some later moment.
    settings.sync();
}

// Options take effect in order, so a later one wins: --serial followed by --value ends with the
// same text for each module. An error returns at once and leaves the options before it applied to
// `config`, but not the ports.
QString applyArguments(const QStringList& arguments, Config& config, bool& start)
{
    QStringList ports;
    start = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // Moves the loop's own index, so the value is not read again as an argument. It is taken
        // whatever it looks like: --value --start stores the text --start.
        auto next = [&](QString& out) -> bool {
            if (i + 1 >= arguments.size())
                return false;
            out = arguments[++i];
            return true;
        };
        QString value;
        if (arg == QLatin1String("--start")) {
            start = true;
        } else if (arg == QLatin1String("--if-empty")) {
            config.policy = Policy::IfEmpty;
        } else if (arg == QLatin1String("--overwrite")) {
            config.policy = Policy::Overwrite;
        } else if (arg == QLatin1String("--expect-old") || arg == QLatin1String("--db") || arg == QLatin1String("--serial")
                   || arg == QLatin1String("--first") || arg == QLatin1String("--values") || arg == QLatin1String("--value")
                   || arg == QLatin1String("--station") || arg == QLatin1String("--operator")
                   || arg == QLatin1String("--pattern")) {
            if (!next(value))
                return QStringLiteral("%1 needs a value").arg(arg);
            if (arg == QLatin1String("--expect-old")) {
                config.policy = Policy::ExpectOld;
                config.expectOld = value;
            } else if (arg == QLatin1String("--db")) {
                config.store = value;
            } else if (arg == QLatin1String("--serial")) {
                config.source = ValueSource::Serial;
                config.serialFormat = value;
            } else if (arg == QLatin1String("--first")) {
                bool ok = false;
                config.first = value.toLongLong(&ok);
                // Refuses 12x, which is no number, as well as -5. The option sets the number only
                // and does not switch the source to serial numbers.
                if (!ok || config.first < 0)
                    return QStringLiteral("--first takes a number of 0 or more, not %1").arg(value);
            } else if (arg == QLatin1String("--values")) {
                if (value == QLatin1String("-")) {
                    config.source = ValueSource::Scanned;
                } else {
                    config.source = ValueSource::File;
                    config.valuesFile = value;
                }
            } else if (arg == QLatin1String("--value")) {
                config.source = ValueSource::Same;
                config.sameText = value;
            } else if (arg == QLatin1String("--station")) {
                config.station = value;
            } else if (arg == QLatin1String("--operator")) {
                config.operatorName = value;
            } else {
                // Only --pattern is left here. An option added to the list above needs its own
                // branch before this one, or its value would land in the pattern.
                config.pattern = value;
            }
        } else if (arg.startsWith(QLatin1String("--"))) {
            return QStringLiteral("unknown option %1").arg(arg);
        } else {
            // Whatever does not begin with two dashes is taken as a port name.
            ports << arg;
        }
    }
    // Ports given here replace the remembered ones as a whole; with none given, those stay.
    if (!ports.isEmpty())
        config.ports = ports;
    return {};
}

} // namespace station

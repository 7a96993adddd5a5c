// The engine has a member named emit, which Qt's keyword of that name would
// rewrite; this file emits no signals.
#define QT_NO_EMIT

#include "app/station/EngineDriver.h"

#include "production/Engine.h"

#include <QFile>
#include <QHash>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace station {

namespace {

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString qt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string hostName()
{
    // One byte less than the buffer is offered and the buffer starts zeroed, so a name that fills
    // all 255 places still ends in a null.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "unknown";
    return buf;
}

std::string loginName()
{
    // An empty USER counts as unset. Next comes the password entry of the real user id, and with
    // no entry the bare number, so user 1000 becomes "1000".
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0')
        return user;
    if (const passwd* pw = ::getpwuid(::getuid()))
        return pw->pw_name;
    return std::to_string(::getuid());
}

Record recordOf(const production::Attempt& a)
{
    Record r;
    r.id = a.id;
    r.startedAt = qt(a.startedAt);
    r.port = qt(a.port);
    // Skipped and repeat give nothing out: what the module holds is the value to find.
    r.value = qt(a.value.empty() ? a.oldValue : a.value);
    r.outcome = QString::fromLatin1(production::toString(a.outcome));
    // An attempt without a reason shows its message instead, so the tile and the record carry the
    // same text.
    r.reason = qt(a.reason.empty() ? a.message : a.reason);
    r.durationMs = a.durationMs;
    r.exchange = qt(a.exchange);
    return r;
}

TileState stateOf(production::Outcome outcome)
{
    switch (outcome) {
    case production::Outcome::Pass: return TileState::Pass;
    case production::Outcome::Skipped: return TileState::Skipped;
    case production::Outcome::Repeat: return TileState::Repeat;
    // An outcome not named above shows as a failure, so one added later cannot pass for a good
    // part.
    default: return TileState::Fail;
    }
}

// The values of a file, one a line (a CR before the LF dropped; the last
// line end is no value).
bool readLines(const QString& path, std::vector<std::string>& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = file.readAll();
    // readAll() returns what it got even when reading broke off; only error() tells a cut list
    // from a whole one. Nothing has been added to lines yet.
    if (file.error() != QFileDevice::NoError)
        return false;
    for (QByteArray line : all.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        lines.push_back(line.toStdString());
    }
    // Drops every empty line at the end but keeps those in between: "A\n\nB\n\n" gives "A", "" and
    // "B", so a blank line in the middle still takes its turn as a value.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return true;
}

} // namespace

// The engine's observer: each event, on a worker's thread, to the sink.
class EngineDriver::Bridge final : public production::Observer {
public:
    Bridge(Sink sink, const std::vector<std::string>& ports) : m_sink(std::move(sink))
    {
        // A port's number is its place in the configured list. The table is filled here and only
        // read afterwards, since events look it up from worker threads.
        for (std::size_t i = 0; i < ports.size(); ++i)
            m_index.insert(qt(ports[i]), static_cast<int>(i));
    }

    void onEvent(const production::Event& e) override
    {
        using Kind = production::Event::Kind;
        PortStatus s;
        // An event whose port is not in the list gets -1: it sends no status below, though its
        // record is still passed on.
        s.port = m_index.value(qt(e.port), -1);
        s.value = qt(e.value);
        s.reason = qt(e.detail);
        switch (e.kind) {
        case Kind::RunStarted: return;
        case Kind::WaitingForPort: s.state = TileState::PortGone; break;
        case Kind::WaitingForModule: s.state = TileState::Waiting; break;
        case Kind::WaitingForValue: s.state = TileState::WaitScan; break;
        case Kind::Writing: s.state = TileState::Writing; break;
        case Kind::WaitingForRemoval:
        case Kind::WaitingForEnter: s.state = TileState::Remove; break;
        case Kind::PortDone: s.state = TileState::Stopped; break;
        case Kind::StoreFailed:
            s.state = TileState::Fail;
            s.reason = QStringLiteral("the store cannot be written: ") + qt(e.detail);
            break;
        case Kind::Finished:
        case Kind::Recovered:
        case Kind::Interrupted: {
            const Record record = recordOf(e.attempt);
            if (m_sink.record)
                m_sink.record(record);
            // Recovered and interrupted attempts are recorded only; they leave the tile as it is.
            // A finished one goes on to set it, after its record has been handed over.
            if (e.kind != Kind::Finished)
                return;
            s.state = stateOf(e.attempt.outcome);
            s.value = record.value;
            s.reason = record.reason;
            break;
        }
        }
        if (s.port >= 0 && m_sink.status)
            m_sink.status(s);
    }

    Sink m_sink;
    QHash<QString, int> m_index;
};

EngineDriver::EngineDriver(serial::Folders folders) : m_folders(std::move(folders)) {}

EngineDriver::~EngineDriver()
{
    // Stop comes before wait: a run blocked in nextScan() would otherwise never return and the
    // join would hang. The thread uses this object's members, so it must end before they go.
    stop();
    wait();
}

std::string EngineDriver::storeOf(const Config& config)
{
    if (!config.store.isEmpty())
        return utf8(config.store);
    return utf8(defaultStore());
}

QString EngineDriver::start(const Config& config, Sink sink)
{
    // The thread stays joinable after its run has ended, so wait() must be called before another
    // start() is accepted.
    if (m_thread.joinable())
        return QStringLiteral("a run is already under way");
    production::EngineConfig c;
    for (const QString& port : config.ports)
        c.ports.push_back(utf8(port));
    switch (config.source) {
    case ValueSource::Serial:
        c.values.kind = production::ValueKind::Serial;
        c.values.format = utf8(config.serialFormat);
        c.values.first = config.first;
        break;
    case ValueSource::File:
        c.values.kind = production::ValueKind::File;
        c.values.listName = utf8(config.valuesFile);
        if (!readLines(config.valuesFile, c.values.lines))
            return QStringLiteral("--values: cannot read %1").arg(config.valuesFile);
        break;
    case ValueSource::Same:
        c.values.kind = production::ValueKind::Fixed;
        c.values.text = utf8(config.sameText);
        break;
    case ValueSource::Scanned:
        c.values.kind = production::ValueKind::Line;
        break;
    }
    switch (config.policy) {
    case Policy::IfEmpty: c.policy.mode = production::Policy::Mode::IfEmpty; break;
    case Policy::Overwrite: c.policy.mode = production::Policy::Mode::Overwrite; break;
    case Policy::ExpectOld:
        c.policy.mode = production::Policy::Mode::ExpectOld;
        c.policy.expectOld = utf8(config.expectOld);
        break;
    }
    c.host = hostName();
    c.station = config.station.isEmpty() ? c.host : utf8(config.station);
    c.operatorName = config.operatorName.isEmpty() ? loginName() : utf8(config.operatorName);
    c.programVersion = PROJECT1_VERSION;
    c.options = "project1-station " + utf8(config.ports.join(QLatin1Char(' ')));
    c.pid = ::getpid();
    // Checked before any member changes, so a refused configuration leaves the driver as it was.
    if (const std::string why = production::checkConfig(c); !why.empty())
        return qt(why);

    m_store = storeOf(config);
    {
        // Scans left from an earlier run must not become values of this one, and a stop flag still
        // raised would make nextScan() give up as soon as the queue is empty.
        const std::lock_guard lock(m_mutex);
        m_scans.clear();
        m_stopping = false;
    }
    production::EngineHooks hooks;
    const std::string store = m_store;
    hooks.connect = [store] { return production::openStore(store); };
    const serial::Folders folders = m_folders;
    hooks.openPort = [folders](const std::string& name) { return production::openPortByName(name, folders); };
    hooks.nextLine = [this] { return nextScan(); };
    // The engine is given a reference to the bridge, so the bridge is made first. It also reads
    // the ports before the next line moves the configuration away.
    m_bridge = std::make_unique<Bridge>(sink, c.ports);
    m_engine = std::make_unique<production::Engine>(std::move(c), std::move(hooks), *m_bridge);
    m_thread = std::thread([this, finished = sink.finished] {
        const production::Summary summary = m_engine->run();
        QString why = qt(summary.storeFailure.empty() ? summary.setupFailure : summary.storeFailure);
        // Called on the run's own thread, with an empty text when neither failure was reported. It
        // must not call wait(), which would make the thread join itself.
        if (finished)
            finished(why);
    });
    return {};
}

void EngineDriver::stop()
{
    {
        // The flag is raised under the lock, so a waiter between its test and its sleep cannot
        // miss the wake-up. This only asks for the end; wait() sees it through.
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_scanArrived.notify_all();
    if (m_engine)
        m_engine->stop();
}

void EngineDriver::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

void EngineDriver::scanned(const QString& value)
{
    {
        const std::lock_guard lock(m_mutex);
        m_scans.push_back(utf8(value));
    }
    m_scanArrived.notify_all();
}

std::optional<std::string> EngineDriver::nextScan()
{
    std::unique_lock lock(m_mutex);
    m_scanArrived.wait(lock, [this] { return m_stopping || !m_scans.empty(); });
    // Empty here means stopping. Scans already queued are still handed out after a stop: with two
    // waiting, two more calls return them and the third returns nothing.
    if (m_scans.empty())
        return std::nullopt;
    std::string value = std::move(m_scans.front());
    m_scans.pop_front();
    return value;
}

QList<Record> EngineDriver::lastRecords(const Config& config, int count)
{
    QList<Record> out;
    auto opened = production::openStore(storeOf(config));
    if (!opened.ok() || !opened.value)
        return out;
    if (!opened.value->migrate().ok())
        return out;
    auto rows = opened.value->attempts({});
    if (!rows.ok())
        return out;
    // Walks from the last row back, so with five rows and a count of 3 the result is rows 5, 4 and
    // 3. A count of zero or less gives an empty list, as does a store that fails above.
    for (auto it = rows.value.rbegin(); it != rows.value.rend() && out.size() < count; ++it)
        out << recordOf(*it);
    return out;
}

} // namespace station

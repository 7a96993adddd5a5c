/*
 * Turns outcomes and value kinds into words and back, picks the default SQLite path, tells a
 * PostgreSQL target from a file name and makes UTC time texts. Both directions of a conversion
 * walk the same table, so a word written by one is read by the other. An unknown enumerator
 * becomes "?", while an unknown word becomes an empty optional.
 */
#include "production/Store.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace production {

namespace {
// The size is written out, so an enumerator added to Outcome without a row here still compiles: it
// prints as "?", which outcomeFromString() does not read back.
constexpr std::array<std::pair<Outcome, const char*>, 6> kOutcomes{{
    {Outcome::Reserved, "reserved"},
    {Outcome::Pass, "pass"},
    {Outcome::Fail, "fail"},
    {Outcome::Skipped, "skipped"},
    {Outcome::Repeat, "repeat"},
    {Outcome::Interrupted, "interrupted"},
}};
constexpr std::array<std::pair<ValueKind, const char*>, 4> kKinds{{
    {ValueKind::Serial, "serial"},
    {ValueKind::File, "file"},
    {ValueKind::Line, "line"},
    {ValueKind::Fixed, "fixed"},
}};
} // namespace

const char* toString(Outcome outcome)
{
    for (const auto& [o, name] : kOutcomes)
        if (o == outcome)
            return name;
    return "?";
}

std::optional<Outcome> outcomeFromString(std::string_view text)
{
    for (const auto& [o, name] : kOutcomes)
        if (text == name)
            return o;
    return std::nullopt;
}

const char* toString(ValueKind kind)
{
    for (const auto& [k, name] : kKinds)
        if (k == kind)
            return name;
    return "?";
}

std::optional<ValueKind> valueKindFromString(std::string_view text)
{
    for (const auto& [k, name] : kKinds)
        if (text == name)
            return k;
    return std::nullopt;
}

std::string defaultStorePath(const char* xdgDataHome, const char* home)
{
    // An XDG variable that is not an absolute path is to be ignored.
    if (xdgDataHome && xdgDataHome[0] == '/')
        return std::string(xdgDataHome) + "/project1/runs.sqlite";
    if (home && home[0] != '\0')
        return std::string(home) + "/.local/share/project1/runs.sqlite";
    // openStore() answers an empty target with a failure.
    return {};
}

bool isPostgresName(std::string_view target)
{
    if (target.starts_with("postgresql://") || target.starts_with("postgres://"))
        return true;
    // A libpq key=value connection string: "host=... dbname=...".
    const auto eq = target.find('=');
    // A path may hold '=' too: "a=b.sqlite" gives the key "a", which is not in the list below, so
    // it stays a file.
    if (eq == std::string_view::npos || eq == 0)
        return false;
    const std::string_view key = target.substr(0, eq);
    for (const std::string_view k : {"host", "hostaddr", "port", "dbname", "user", "password", "service", "sslmode",
                                     "application_name", "connect_timeout", "options"})
        if (key == k)
            return true;
    return false;
}

std::string utcTimestamp()
{
    const auto now = std::chrono::system_clock::now();
    // Seconds and milliseconds come from one clock reading, so they belong together: 1500 ms gives
    // second 1 and ".500".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    // Zero-padded fields of fixed width make text order equal time order, which a comparison such
    // as Query's started_at >= since needs.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

} // namespace production

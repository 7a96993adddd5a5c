/*
 * Keeps every row in a FakeStoreData reached through a shared_ptr, so a test can hold on to the
 * data behind a store, and several stores can work on the same rows. Ids are positions in the runs
 * and attempts vectors plus one, which holds because rows are appended and not erased. A value's
 * path starts in reserve, which picks it and adds a Reserved row, and ends in finish or
 * markInterrupted, which settle that row. No list of given values is kept: isGiven works it out
 * from the rows.
 */
#pragma once

// The store in memory, for the engine's tests: the same rules as the real
// stores (a unique value in one given row at most, counters by format), and
// a switch that makes any operation fail as a store that went away does.

#include "production/Engine.h"
#include "production/Store.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

struct FakeStoreData {
    std::mutex mutex;
    std::vector<production::Run> runs;
    std::vector<production::Attempt> attempts;
    // By format, the next number to try, not the last one given. A format without an entry starts
    // at the request's first.
    std::map<std::string, std::int64_t> counters;
    // Returns true to make the named operation fail ("reserve", "finish",
    // "record", "findGiven", "beginRun", ...).
    std::function<bool(const std::string& op)> fail;
    std::vector<std::string> calls; // every operation, in order
};

class FakeStore final : public production::Store {
public:
    explicit FakeStore(std::shared_ptr<FakeStoreData> data) : m_d(std::move(data)) {}

    std::string describe() const override { return "fake"; }
    production::StoreStatus migrate() override { return check("migrate"); }
    production::StoreResult<std::int64_t> beginRun(const production::Run& run) override
    {
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("beginRun"); !st.ok())
            return {st};
        m_d->runs.push_back(run);
        // The size after the push is the id, so the first run gets 1 and later calls find it at id
        // - 1.
        m_d->runs.back().id = static_cast<std::int64_t>(m_d->runs.size());
        return {{}, m_d->runs.back().id};
    }
    production::StoreStatus endRun(std::int64_t id, const std::string& at) override
    {
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("endRun"); !st.ok())
            return st;
        // An id of 0 wraps to a huge index, so at() throws instead of touching another row.
        m_d->runs.at(static_cast<std::size_t>(id - 1)).finishedAt = at;
        return {};
    }
    // The choice of the value and the new Reserved row happen under one lock, so two threads can't
    // draw the same value. The early returns leave rows and counters as they were.
    production::StoreResult<production::Reservation> reserve(const production::Attempt& attempt,
                                                            const production::ValueRequest& req) override
    {
        using namespace production;
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("reserve"); !st.ok())
            return {st};
        Reservation r;
        switch (req.kind) {
        case ValueKind::Serial: {
            // The larger of first and the counter wins: with first 10 and a counter at 5, n is 10
            // and the counter becomes 11. Numbers whose text is already given are stepped over: if
            // S1 and S2 are taken, a start at 1 gives S3 and stores 4. The format must be one
            // formatSerial accepts, as its result is dereferenced unchecked.
            std::int64_t n = std::max(req.first, m_d->counters.count(req.format) ? m_d->counters[req.format] : req.first);
            while (givenLocked(*formatSerial(req.format, n)))
                ++n;
            r.value = *formatSerial(req.format, n);
            r.counter = n;
            m_d->counters[req.format] = n + 1;
            break;
        }
        case ValueKind::File: {
            // The first line not yet given wins, so the list is used up in its own order and a
            // value listed twice is given once.
            auto it = std::find_if(req.lines.begin(), req.lines.end(), [&](const std::string& v) { return !givenLocked(v); });
            if (it == req.lines.end())
                return {StoreStatus::failure("every value given", StoreStatus::Kind::Exhausted)};
            r.value = *it;
            break;
        }
        case ValueKind::Line:
            if (givenLocked(req.text))
                return {StoreStatus::failure("given before", StoreStatus::Kind::AlreadyGiven)};
            r.value = req.text;
            break;
        // No check here: a fixed value may go into any number of modules, and isGiven ignores such
        // rows.
        case ValueKind::Fixed: r.value = req.text; break;
        }
        Attempt a = attempt;
        a.kind = req.kind;
        a.value = r.value;
        a.counter = r.counter;
        a.outcome = Outcome::Reserved;
        a.id = static_cast<std::int64_t>(m_d->attempts.size()) + 1;
        m_d->attempts.push_back(a);
        r.attemptId = a.id;
        return {{}, r};
    }
    production::StoreStatus finish(const production::Attempt& a) override
    {
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("finish"); !st.ok())
            return st;
        auto& row = m_d->attempts.at(static_cast<std::size_t>(a.id - 1));
        // What reserve chose stays: kind, value and counter survive whatever the caller passes.
        // The other fields are overwritten, so the caller must fill in the whole attempt, its run
        // id included.
        const auto keepKind = row.kind;
        const auto keepValue = row.value;
        const auto keepCounter = row.counter;
        row = a;
        row.kind = keepKind;
        row.value = keepValue;
        row.counter = keepCounter;
        return {};
    }
    production::StoreResult<std::int64_t> record(const production::Attempt& a) override
    {
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("record"); !st.ok())
            return {st};
        m_d->attempts.push_back(a);
        m_d->attempts.back().id = static_cast<std::int64_t>(m_d->attempts.size());
        return {{}, m_d->attempts.back().id};
    }
    production::StoreResult<std::vector<production::OpenReservation>> openReservations() override
    {
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("openReservations"); !st.ok())
            return {st};
        std::vector<production::OpenReservation> out;
        for (const auto& a : m_d->attempts)
            if (a.outcome == production::Outcome::Reserved)
                out.push_back({a, m_d->runs.at(static_cast<std::size_t>(a.runId - 1))});
        return {{}, out};
    }
    production::StoreStatus markInterrupted(std::int64_t id, const std::string& at) override
    {
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("markInterrupted"); !st.ok())
            return st;
        auto& row = m_d->attempts.at(static_cast<std::size_t>(id - 1));
        // A row that is already settled keeps its outcome, and the call still succeeds, so marking
        // twice does no harm.
        if (row.outcome == production::Outcome::Reserved) {
            row.outcome = production::Outcome::Interrupted;
            row.finishedAt = at;
        }
        return {};
    }
    production::StoreResult<std::optional<production::Attempt>> findGiven(const std::string& value) override
    {
        std::lock_guard lock(m_d->mutex);
        if (auto st = checkLocked("findGiven"); !st.ok())
            return {st};
        for (const auto& a : m_d->attempts)
            if (isGiven(a) && a.value == value)
                return {{}, a};
        return {{}, std::nullopt};
    }
    // Does not go through checkLocked, so a test can read the rows while fail is set, without
    // adding to calls. An empty filter field matches every row; since compares as text, which
    // needs timestamps of one fixed format.
    production::StoreResult<std::vector<production::Attempt>> attempts(const production::Query& q) override
    {
        std::lock_guard lock(m_d->mutex);
        std::vector<production::Attempt> out;
        for (const auto& a : m_d->attempts)
            if ((q.value.empty() || a.value == q.value || a.oldValue == q.value) && (!q.outcome || a.outcome == *q.outcome) &&
                (q.since.empty() || a.startedAt >= q.since))
                out.push_back(a);
        return {{}, out};
    }

    // A value counts as given once it is reserved, even if the attempt then fails or is
    // interrupted. Fixed values, empty ones and Skipped or Repeat rows don't use anything up.
    static bool isGiven(const production::Attempt& a)
    {
        using production::Outcome;
        return a.kind != production::ValueKind::Fixed && !a.value.empty() && a.outcome != Outcome::Skipped &&
               a.outcome != Outcome::Repeat;
    }

private:
    bool givenLocked(const std::string& v) const
    {
        return std::any_of(m_d->attempts.begin(), m_d->attempts.end(), [&](const auto& a) { return isGiven(a) && a.value == v; });
    }
    production::StoreStatus check(const std::string& op)
    {
        std::lock_guard lock(m_d->mutex);
        return checkLocked(op);
    }
    // The caller must hold the mutex, which is not recursive; fail runs under it too, so that
    // callback must not lock it or call the store. The name is noted before fail is asked, so
    // calls also lists operations that failed.
    production::StoreStatus checkLocked(const std::string& op)
    {
        m_d->calls.push_back(op);
        if (m_d->fail && m_d->fail(op))
            return production::StoreStatus::failure("fake store: " + op + ": disk I/O error");
        return {};
    }
    std::shared_ptr<FakeStoreData> m_d;
};

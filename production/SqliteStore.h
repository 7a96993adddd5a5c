#pragma once

// The production record in an SQLite file (Debian's libsqlite3, its plain C
// API). WAL journal with synchronous=FULL: a commit is on disk before it
// returns, readers do not block the writer, and several processes can share
// the file (busy time-out). Draws run in BEGIN IMMEDIATE transactions, so
// two writers never draw the same value. One object per thread.

#include "production/Store.h"

struct sqlite3;

namespace production {

class SqliteStore final : public Store {
public:
    // Opens (or makes) the file; check status() before use.
    explicit SqliteStore(std::string path);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    const StoreStatus& status() const { return m_status; }
    const std::string& path() const { return m_path; }

    std::string describe() const override;
    StoreStatus migrate() override;
    StoreResult<std::int64_t> beginRun(const Run& run) override;
    StoreStatus endRun(std::int64_t runId, const std::string& finishedAt) override;
    StoreResult<Reservation> reserve(const Attempt& attempt, const ValueRequest& request) override;
    StoreStatus finish(const Attempt& attempt) override;
    StoreResult<std::int64_t> record(const Attempt& attempt) override;
    StoreResult<std::vector<OpenReservation>> openReservations() override;
    StoreStatus markInterrupted(std::int64_t attemptId, const std::string& finishedAt) override;
    StoreResult<std::optional<Attempt>> findGiven(const std::string& value) override;
    StoreResult<std::vector<Attempt>> attempts(const Query& query) override;

    // The journal mode and synchronous level in force ("wal", 2 = FULL).
    std::string journalMode();
    int synchronousLevel();

private:
    StoreStatus exec(const char* sql);
    StoreStatus failure(const std::string& what) const;
    // True when `value` was given out before (a unique kind).
    StoreResult<bool> given(const std::string& value);
    StoreResult<std::int64_t> insertAttempt(const Attempt& attempt);

    std::string m_path;
    sqlite3* m_db = nullptr;
    StoreStatus m_status;
    std::size_t m_fileCursor = 0; // File: lines before this one are known to be given
};

} // namespace production

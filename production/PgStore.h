#pragma once

// The production record in a PostgreSQL database shared by several stations
// (libpq, its plain C API: docs/production.md says why). The tables are those
// of the SQLite store (Schema.h). Every draw runs in one transaction: a
// serial counter's row is locked (SELECT ... FOR UPDATE) until the
// reservation is committed, and a value another station took meanwhile makes
// the unique index refuse the row, after which the draw is made again. A
// commit returns once PostgreSQL has it on disk (synchronous_commit is turned
// on for the connection). One object per thread.

#include "production/Store.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace production {

class PgStore final : public Store {
public:
    // Connects; check status() before use. `target`: a postgresql:// URI or a
    // libpq key=value string.
    explicit PgStore(std::string target);
    ~PgStore() override;
    PgStore(const PgStore&) = delete;
    PgStore& operator=(const PgStore&) = delete;

    const StoreStatus& status() const { return m_status; }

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

    // One result of a statement; PQclear'ed when it dies.
    struct Result;

private:
    // Runs `sql` with text parameters; a failure is worded with `what`.
    StoreResult<std::shared_ptr<Result>> exec(const std::string& what, const std::string& sql,
                                              const std::vector<std::string>& params = {});
    StoreStatus execOnly(const std::string& what, const std::string& sql, const std::vector<std::string>& params = {});
    StoreStatus connectionUsable();
    StoreStatus begin();
    StoreStatus commit(const std::string& what);
    void rollback();
    StoreStatus failure(const std::string& what, const std::string& why) const;
    // One try at a reservation; `retry` is set when another station took
    // the value meanwhile.
    StoreResult<Reservation> reserveOnce(const Attempt& attempt, const ValueRequest& request, bool& retry);
    StoreResult<bool> given(const std::string& value);
    StoreResult<std::int64_t> insertAttempt(const Attempt& attempt, bool& duplicate);

    std::string m_target;
    std::string m_where; // for messages: host, port and database, no password
    pg_conn* m_conn = nullptr;
    StoreStatus m_status;
    std::size_t m_fileCursor = 0;
    bool m_inTransaction = false;
};

// Connects to `target` (not yet migrated).
StoreResult<std::unique_ptr<Store>> openPgStore(const std::string& target);

// The text PostgreSQL keeps for `bytes`: valid UTF-8 as it is; otherwise each
// byte that is not part of a valid sequence written \xHH (and a backslash as
// \\), since a UTF-8 database refuses such text.
std::string pgText(const std::string& bytes);
bool isUtf8(const std::string& bytes);

} // namespace production

/*
 * Opens the store a target text names and hands over its ownership, or returns a failure in words.
 * PostgreSQL names are settled first and never reach the file branch, which makes the parent
 * folder before SQLite opens the file.
 */
#include "production/SqliteStore.h"
#include "production/Store.h"

#ifdef PROJECT1_WITH_PG
#include "production/PgStore.h"
#endif

#include <filesystem>
#include <system_error>

namespace production {

StoreResult<std::unique_ptr<Store>> openStore(const std::string& target)
{
    if (isPostgresName(target)) {
#ifdef PROJECT1_WITH_PG
        // The PostgreSQL store (PgStore.h): the hook for a shared database.
        return openPgStore(target);
#elif defined(_WIN32)
        return {StoreStatus::failure("--db " + target.substr(0, target.find('@')) +
                                     "...: PostgreSQL is not available on Windows yet; use an SQLite file")};
#else
        return {StoreStatus::failure("--db " + target.substr(0, target.find('@')) +
                                     "...: PostgreSQL is not built into this program; use an SQLite file")};
#endif
    }
    if (target.empty())
        return {StoreStatus::failure("no store given, and neither XDG_DATA_HOME nor HOME is set")};
    const std::filesystem::path path(target);
    // A bare name such as "runs.sqlite" has no parent, so there is no folder to make.
    if (path.has_parent_path()) {
        // With an error_code the call reports a failure here instead of throwing.
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return {StoreStatus::failure("cannot make the folder " + path.parent_path().string() + ": " + ec.message())};
    }
    auto store = std::make_unique<SqliteStore>(target);
    // The constructor reports through status(); on failure the store is destroyed here and the
    // caller gets a null pointer.
    if (!store->status().ok())
        return {store->status()};
    return {{}, std::move(store)};
}

} // namespace production

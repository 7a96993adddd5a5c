#pragma once

// A PostgreSQL server of the test's own: Debian's PostgreSQL 15 programs
// (initdb, pg_ctl) run as an unprivileged user (as root: nobody, through
// runuser; otherwise the user running the test) on a data folder in a
// temporary folder that user owns, listening only on a Unix socket in that
// folder. Stopped by its postmaster's PID when the rig dies.

#include <string>
#include <vector>

#include <sys/types.h>

namespace pgrig {

struct Options {
    std::string binDir = "/usr/lib/postgresql/15/bin";
    // Off for tests (faster); the benchmark keeps PostgreSQL's default (on).
    bool fsync = false;
};

class Server {
public:
    explicit Server(Options options = {});
    ~Server(); // stops the server and removes the folder
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Empty when the server runs; else why not (programs missing: a skip).
    const std::string& skipReason() const { return m_skip; }
    const std::string& error() const { return m_error; }
    bool running() const { return m_pid > 0; }

    // A libpq key=value string for database `dbname` on this server.
    std::string connectionString(const std::string& dbname = "postgres") const;
    // Makes a new empty database; its connection string, or "" (error() says why).
    std::string freshDatabase(const std::string& name);
    pid_t postmasterPid() const { return m_pid; }
    const std::string& folder() const { return m_folder; }

    void stop();

private:
    // Runs a program as the server's user and waits; its exit status and output.
    int runAsOwner(const std::vector<std::string>& argv, std::string& output);

    Options m_options;
    std::string m_folder;
    std::string m_skip;
    std::string m_error;
    std::string m_user; // "" when running as ourselves
    pid_t m_pid = -1;
};

} // namespace pgrig

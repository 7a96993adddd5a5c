/*
 * Starts a private PostgreSQL server in a fresh folder under /tmp, gives out connection strings
 * for it and shuts it down again. The constructor does the whole start in order: check the
 * programs, choose the user, make the folder, run initdb, run pg_ctl, read the postmaster's PID. A
 * step that fails leaves its reason in m_skip or m_error and returns, so m_pid stays -1. The
 * PostgreSQL programs run through runAsOwner, which needs m_user and m_folder set first.
 */
#include "pgrig.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pgrig {

namespace {

// The server, createdb and the connection strings must agree on it, since clients derive the
// socket's file name from it.
constexpr const char* kPort = "5432"; // only names the socket file: no TCP
constexpr const char* kSuperUser = "project1";

bool executable(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

std::string runuserPath()
{
    for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
        if (executable(p))
            return p;
    return {};
}

// True while `pid` is a live process (a zombie counts as ended).
bool alive(pid_t pid)
{
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
    if (::kill(pid, 0) != 0)
        return errno == EPERM;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name stands in parentheses and may hold spaces or ')' itself, so the state is
    // looked up from the last ')': in "42 (a) b) Z 1" it is the Z two places on.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// At most the last 2000 bytes; a file that cannot be opened gives an empty string.
std::string tail(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string s = all.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

} // namespace

Server::Server(Options options) : m_options(std::move(options))
{
    const std::string initdb = m_options.binDir + "/initdb";
    const std::string pgctl = m_options.binDir + "/pg_ctl";
    if (!executable(initdb) || !executable(pgctl) || !executable(m_options.binDir + "/postgres")) {
        m_skip = "the PostgreSQL server programs (initdb, pg_ctl, postgres) are not in " + m_options.binDir +
                 " (Debian's postgresql package installs them)";
        return;
    }
    // PostgreSQL refuses to run as root: the server gets an unprivileged user.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        if (runuserPath().empty()) {
            m_skip = "running as root, and runuser (to start PostgreSQL as nobody) is missing";
            return;
        }
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) {
            m_skip = "running as root, and there is no user nobody to start PostgreSQL as";
            return;
        }
        // From here on runAsOwner puts runuser in front of each command.
        m_user = "nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    char tmpl[] = "/tmp/pgrig-XXXXXX"; // short: the socket's path has a limit
    if (!::mkdtemp(tmpl)) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // Set at once, so that the destructor removes the folder even when a later step fails.
    m_folder = tmpl;
    // mkdtemp gives the folder mode 0700 and the calling user as owner; without the chown, nobody
    // could not enter it.
    if (!m_user.empty() && ::chown(m_folder.c_str(), uid, gid) != 0) {
        m_error = "chown " + m_folder + ": " + std::strerror(errno);
        return;
    }
    std::string output;
    if (runAsOwner({initdb, "-D", m_folder + "/data", "-U", kSuperUser, "-A", "trust", "-E", "UTF8", "--locale=C",
                    "-N"},
                   output) != 0) {
        m_error = "initdb failed: " + output;
        return;
    }
    // No TCP at all: the socket in our folder is the only way in.
    std::string serverOptions = "-k " + m_folder + " -p " + kPort + " -c listen_addresses=''";
    if (!m_options.fsync)
        serverOptions += " -c fsync=off";
    // -w returns only once the server is ready, or after 120 seconds. -l is needed for more than
    // the log: a server that kept our pipe as its output would hold it open, and runAsOwner would
    // read on without end.
    if (runAsOwner({pgctl, "-D", m_folder + "/data", "-l", m_folder + "/log", "-w", "-t", "120", "-o", serverOptions,
                    "start"},
                   output) != 0) {
        m_error = "pg_ctl start failed: " + output + "\n" + tail(m_folder + "/log");
        return;
    }
    // The postmaster outlives pg_ctl and is not our child, so its PID comes from the first line of
    // this file.
    std::ifstream pidFile(m_folder + "/data/postmaster.pid");
    long pid = 0;
    if (!(pidFile >> pid) || pid <= 0) {
        m_error = "no postmaster.pid after pg_ctl start";
        return;
    }
    m_pid = static_cast<pid_t>(pid);
}

// The server has to end before its data folder goes. The error_code keeps a failed removal from
// throwing out of the destructor.
Server::~Server()
{
    stop();
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

void Server::stop()
{
    // Covers a server that never started and a second call; kill() with -1 would signal every
    // process we may signal.
    if (m_pid <= 0)
        return;
    // SIGINT: PostgreSQL's fast shutdown (sessions ended, a clean checkpoint).
    ::kill(m_pid, SIGINT);
    const std::string pidFile = m_folder + "/data/postmaster.pid";
    // waitpid works only for children, so the end is polled for, every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (alive(m_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (alive(m_pid)) {
        ::kill(m_pid, SIGQUIT); // immediate shutdown
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    m_pid = -1;
}

std::string Server::connectionString(const std::string& dbname) const
{
    // libpq takes a host that begins with a slash as the socket's folder.
    return "host=" + m_folder + " port=" + kPort + " user=" + kSuperUser + " dbname=" + dbname;
}

std::string Server::freshDatabase(const std::string& name)
{
    std::string output;
    // Success leaves m_error as it was, so the returned string tells the outcome.
    if (runAsOwner({m_options.binDir + "/createdb", "-h", m_folder, "-p", kPort, "-U", kSuperUser, name}, output) != 0) {
        m_error = "createdb " + name + " failed: " + output;
        return {};
    }
    return connectionString(name);
}

// Returns the exit status, 128 plus the signal number for a killed program (SIGKILL gives 137), or
// -1 when it could not be started.
int Server::runAsOwner(const std::vector<std::string>& command, std::string& output)
{
    std::vector<std::string> argv;
    if (!m_user.empty())
        argv = {runuserPath(), "-u", m_user, "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    // These pointers lead into argv's strings, so argv must not change after this.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec leaves the child just the copies on 1 and 2.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        output = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // The server's folder as working folder: nobody may not enter ours.
    posix_spawn_file_actions_addchdir_np(&actions, m_folder.c_str());
    pid_t pid = -1;
    // Searches no PATH, and returns the error number instead of setting errno.
    const int e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (e != 0) {
        ::close(pipeFds[0]);
        output = argv[0] + ": " + std::strerror(e);
        return -1;
    }
    output.clear();
    char buffer[4096];
    // Read to the end before waiting: a child with more output than the pipe holds would otherwise
    // block and never exit.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace pgrig

/*
 * Runs ser2net as a child process and hands it over only once the kernel's tables show that this
 * very child owns the listening socket. The constructor picks a port and calls start(), which
 * writes the configuration, spawns the program and polls; a port lost to another program leads to
 * a new round. m_pid ties the methods together: it is positive while there is a child to signal
 * and reap, and goes back to -1 wherever the child has been reaped or could not be spawned.
 * Configuration and log lie in m_dir, so log() still works after stop().
 */
#include "ser2netrig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The inode of the socket listening on 127.0.0.1:port, from the kernel's
// table (a test connection would itself take ser2net's one client), or 0.
unsigned long listenerInode(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The two queue sizes are joined by a colon, as are the timer's two values, so each pair
        // is read as one word. The heading row goes through here too and matches no address.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 0A is the listening state. Connections accepted on the port have the same local address,
        // so the address alone would not do.
        if (local == wanted && state == "0A")
            return inode;
    }
    return 0;
}

// Whether process `pid` holds socket `inode`.
bool holdsSocket(pid_t pid, unsigned long inode)
{
    // Each entry in this folder is a symbolic link, and a socket's link reads like
    // "socket:[12345]". A folder that cannot be opened, as when the process is gone, counts as not
    // holding the socket.
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr)
        return false;
    bool found = false;
    while (const dirent* e = ::readdir(fds)) {
        char target[64];
        // readlinkat adds no terminating zero, hence the string built from n. It fails for "." and
        // "..", which are skipped that way; a longer target is cut at 64 bytes and cannot equal
        // the shorter wanted text.
        const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

std::string Ser2netRig::programPath()
{
    // PROJECT1_SER2NET names another one (or, naming nothing, shows the skip).
    if (const char* chosen = std::getenv("PROJECT1_SER2NET"); chosen != nullptr)
        return ::access(chosen, X_OK) == 0 ? chosen : "";
    // Reached only when the variable is unset: a set one that names no executable gives an empty
    // path and does not fall back to this list.
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net", "/usr/local/bin/ser2net"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return {};
}

std::uint16_t Ser2netRig::freePort()
{
    // Binding with port 0 lets the kernel choose a free port, and getsockname reads back which
    // one. The socket is closed before the return, so the number is not reserved. A failure gives
    // 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

Ser2netRig::Ser2netRig(const std::string& devicePath, Accepter accepter, const std::string& lineSpec)
    : m_accepter(accepter)
{
    const std::string program = programPath();
    if (program.empty()) {
        m_error = "ser2net is not installed";
        return;
    }
    // A free port is free only until it is bound: a test beside this one may
    // get the same number, and its ser2net may bind it first. Then the
    // listener is not ours, and this one starts again on another port.
    for (int attempt = 1;; ++attempt) {
        m_port = freePort();
        const Started started = start(program, devicePath, accepter, lineSpec);
        if (started == Started::Listening)
            return;
        // Only a taken port is worth another round; any other failure ends the loop at once.
        // start() has then set m_error itself, while for PortTaken it leaves the text to be
        // written here.
        if (started == Started::Failed || attempt == 5) {
            if (started == Started::PortTaken)
                m_error = "another program took ser2net's port " + std::to_string(m_port) + " five times";
            return;
        }
    }
}

Ser2netRig::Started Ser2netRig::start(const std::string& program, const std::string& devicePath, Accepter accepter,
                                      const std::string& lineSpec)
{
    const std::string config = m_dir.path() + "/ser2net.yaml";
    {
        std::ofstream out(config);
        out << "connection: &con0\n"
            << "  accepter: " << (accepter == Accepter::Rfc2217 ? "telnet(rfc2217)," : "") << "tcp,127.0.0.1," << m_port << "\n"
            << "  connector: serialdev," << devicePath << "," << lineSpec << ",local\n"
            << "  options:\n"
            << "    max-connections: 1\n" << (std::getenv("SER2NET_EXTRA") ? std::getenv("SER2NET_EXTRA") : "");
    }
    const std::string logPath = m_dir.path() + "/ser2net.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order added: descriptor 1 must be the log before
    // 2 is made a copy of it. O_TRUNC drops the previous attempt's output.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args{program, "-n", "-d", "-c", config};
    // argv only points into the strings of args, so args must stay alive and unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // After a failed spawn the value of m_pid is unspecified; -1 keeps running() false and
        // stop() from signalling a stranger.
        m_pid = -1;
        m_error = "posix_spawn ser2net failed";
        return Started::Failed;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (const unsigned long inode = listenerInode(m_port); inode != 0) {
            if (holdsSocket(m_pid, inode))
                return Started::Listening;
            // Someone else's listener (checked again: ours may have been
            // between accept and fd table when the table was read).
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Only the same inode seen twice and still not held by the child proves a foreign
            // listener. If anything changed during the pause, the loop looks again.
            if (listenerInode(m_port) == inode && !holdsSocket(m_pid, inode)) {
                // The child has to be reaped before the next attempt overwrites m_pid.
                stop();
                return Started::PortTaken;
            }
            continue;
        }
        int status = 0;
        // This call also reaps a child that has ended, so its PID may be reused from here on and
        // must be forgotten.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "ser2net ended at once: " + log();
            return Started::Failed;
        }
        if (std::chrono::steady_clock::now() > end) {
            // Stopping first lets the log quoted below include what ser2net writes while it ends.
            stop();
            m_error = "ser2net did not listen on port " + std::to_string(m_port) + " within 10 s: " + log();
            return Started::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Ser2netRig::~Ser2netRig() { stop(); }

std::string Ser2netRig::url() const
{
    return (m_accepter == Accepter::Rfc2217 ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(m_port);
}

void Ser2netRig::stop()
{
    // Besides making a second call harmless, this keeps kill() from getting 0 or a negative
    // number, which would address whole groups of processes.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // A ser2net whose port could not be bound does not end on SIGTERM.
    int status = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);;) {
        const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
        // A result of 0 means the child still runs. An error other than EINTR, such as no such
        // child, leaves nothing to wait for.
        if (ended == m_pid || (ended < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(m_pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block; it is repeated only
            // when a signal interrupts it.
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

std::string Ser2netRig::log() const
{
    // The file is read afresh on each call, while ser2net runs or afterwards; if it does not
    // exist, the result is empty.
    std::ifstream in(m_dir.path() + "/ser2net.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#include "ser2netrig.h"

#include <arpa/inet.h>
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

// Whether something listens on 127.0.0.1:port, from the kernel's table:
// a test connection would itself take ser2net's one client.
bool listening(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

} // namespace

std::string Ser2netRig::programPath()
{
    // PROJECT1_SER2NET names another one (or, naming nothing, shows the skip).
    if (const char* chosen = std::getenv("PROJECT1_SER2NET"); chosen != nullptr)
        return ::access(chosen, X_OK) == 0 ? chosen : "";
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net", "/usr/local/bin/ser2net"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return {};
}

std::uint16_t Ser2netRig::freePort()
{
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
    m_port = freePort();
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
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args{program, "-n", "-d", "-c", config};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        m_error = "posix_spawn ser2net failed";
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listening(m_port)) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "ser2net ended at once: " + log();
            return;
        }
        if (std::chrono::steady_clock::now() > end) {
            stop();
            m_error = "ser2net did not listen on port " + std::to_string(m_port) + " within 10 s: " + log();
            return;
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
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

std::string Ser2netRig::log() const
{
    std::ifstream in(m_dir.path() + "/ser2net.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

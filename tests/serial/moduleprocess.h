#pragma once
#include <thread>
#include <iterator>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

// The simulated module as a process of its own (SIMMODULE_PATH), linked at
// `link`, or in the per-user folder of `runtimeDir` when `link` is empty;
// ended (SIGCONT first, should it be stopped) when this dies.
class ModuleProcess {
public:
    explicit ModuleProcess(const std::string& link, const std::string& runtimeDir = {})
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            // Its log of every line is not wanted here.
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0)
                ::dup2(quiet, 2);
            if (!runtimeDir.empty())
                ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            if (link.empty())
                ::execl(SIMMODULE_PATH, SIMMODULE_PATH, static_cast<char*>(nullptr));
            else
                ::execl(SIMMODULE_PATH, SIMMODULE_PATH, "--link", link.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Its ready line says that the link is there and it serves.
        std::string ready;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ready.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            ready.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        m_ready = ready.starts_with("Simulated module ready");
        // "... ready on /dev/pts/N (type LINK into ...": the device.
        const auto on = ready.find(" on ");
        if (m_ready && on != std::string::npos)
            m_device = ready.substr(on + 4, ready.find(' ', on + 4) - on - 4);
    }
    ~ModuleProcess() { kill(SIGTERM); }
    // Sends `signal` (SIGCONT first) and waits for the module to end.
    void kill(int signal)
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGCONT);
            ::kill(m_pid, signal);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }
    const std::string& device() const { return m_device; }
    pid_t pid() const { return m_pid; }
    bool ready() const { return m_pid > 0 && m_ready; }
    // SIGSTOP and SIGCONT take effect a moment after kill() returns; on a
    // loaded machine that moment is long enough to answer a line. Both wait
    // until /proc shows the module stopped, or running again.
    bool pause() const { return ::kill(m_pid, SIGSTOP) == 0 && waitState(true); }
    bool resume() const { return ::kill(m_pid, SIGCONT) == 0 && waitState(false); }

private:
    bool waitState(bool stopped) const
    {
        const std::string path = "/proc/" + std::to_string(m_pid) + "/stat";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in(path);
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // "pid (comm) S ...": the state follows the last ')'.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size())
                return false;
            const char state = stat[close + 2];
            if ((state == 'T') == stopped)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    pid_t m_pid = -1;
    bool m_ready = false;
    std::string m_device;
};


#pragma once

// The guest's end of the rig's control line (/dev/ttyS2) to drivers_host,
// shared by the guest programs. One command line out, one answer line back.

#include "tests/windows/hexwire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace rig {

inline constexpr char kControlDevice[] = "/dev/ttyS2";
// Answers from the host come at once; this is only reached when the rig broke.
inline constexpr auto kControlTimeout = std::chrono::seconds(30);

// The guest's end of the control line to the host.
class Control {
public:
    static Control& instance()
    {
        static Control control;
        return control;
    }

    // Sends one command and returns the host's answer line.
    std::string ask(const std::string& command)
    {
        const std::string bytes = command + "\n";
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return "error write: " + std::string(std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
        std::string line;
        for (;;) {
            if (const auto end = m_pending.find('\n'); end != std::string::npos) {
                line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return "error no answer to '" + command + "'";
            pollfd p{m_fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return "error poll: " + std::string(std::strerror(errno));
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return "error read";
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // What the module on `line` received since the last mark, once it ends
    // with `suffix` (or whatever came within `timeout`).
    std::string receivedUntil(const std::string& line, const std::string& suffix,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const std::string answer = ask("until " + line + " " + hexwire::encode(suffix) + " " + std::to_string(timeout.count()));
        if (!answer.starts_with("bytes ")) {
            ADD_FAILURE() << "control: " << answer;
            return {};
        }
        const auto bytes = hexwire::decode(answer.substr(6));
        if (!bytes)
            ADD_FAILURE() << "control: bad hex in " << answer.substr(0, 80);
        return bytes.value_or(std::string());
    }

    bool ok(const std::string& command)
    {
        const std::string answer = ask(command);
        EXPECT_EQ(answer, "ok") << "control: " << command;
        return answer == "ok";
    }

private:
    Control()
    {
        m_fd = ::open(kControlDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (m_fd < 0 || ::tcgetattr(m_fd, &t) != 0)
            return;
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~CRTSCTS;
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(m_fd, TCSANOW, &t);
    }

    int m_fd = -1;
    std::string m_pending;
};

} // namespace rig

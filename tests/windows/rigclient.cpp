/*
 * Talks to the rig in lines of text over a single TCP connection, one line out and one line back.
 * The small functions at the end build the request; call() exchanges it, strips the "OK" or
 * throws, and numbers or bytes are then read from the rest. Raw bytes cross as hex, so a line
 * break among them cannot end a request early. The connection opens with the first request and has
 * no lock, so requests must come from one thread at a time.
 */
#include "rigclient.h"

#include "hexwire.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <stdexcept>

namespace rig {

namespace {

class Connection {
public:
    Connection()
    {
        const char* port = std::getenv("PROJECT1_RIG_PORT");
        if (port == nullptr || *port == '\0')
            throw std::runtime_error("PROJECT1_RIG_PORT is not set: run the tests through scripts/windows.sh");
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_socket == INVALID_SOCKET
            || ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("cannot reach winrig on 127.0.0.1:") + port);
    }

    // Requests and answers pair up by order alone, so `request` must hold no line break, which
    // would split it in two.
    std::string exchange(const std::string& request)
    {
        const std::string line = request + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            const int n = ::send(m_socket, line.data() + done, static_cast<int>(line.size() - done), 0);
            if (n <= 0)
                throw std::runtime_error("winrig: connection lost while sending");
            done += static_cast<std::size_t>(n);
        }
        for (;;) {
            // One recv may bring half an answer or more than one; what follows the line break
            // waits in m_pending for the next exchange.
            if (const auto end = m_pending.find('\n'); end != std::string::npos) {
                std::string answer = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return answer;
            }
            char buffer[4096];
            const int n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0)
                throw std::runtime_error("winrig: connection lost while waiting for an answer");
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    SOCKET m_socket = INVALID_SOCKET;
    std::string m_pending;
};

Connection& connection()
{
    // Made on first use. If the constructor throws, nothing is kept and the next call tries again.
    static Connection instance;
    return instance;
}

std::string line(const char* command, int com) { return std::string(command) + " " + std::to_string(com); }

} // namespace

// "OK" gives an empty string and "OK 5" gives "5"; anything else throws.
std::string call(const std::string& request)
{
    const std::string answer = connection().exchange(request);
    if (answer == "OK")
        return {};
    if (answer.rfind("OK ", 0) == 0)
        return answer.substr(3);
    // Cut to 80 characters, as SEND carries its data in the request.
    throw std::runtime_error("winrig: " + request.substr(0, 80) + ": " + answer);
}

std::string hex(std::string_view bytes) { return hexwire::encode(bytes); }

std::string unhex(std::string_view text)
{
    auto bytes = hexwire::decode(text);
    if (!bytes)
        throw std::runtime_error("rig: not hex: " + std::string(text));
    return *bytes;
}

std::string module(int com, const std::string& options)
{
    return call(line("MODULE", com) + (options.empty() ? "" : " " + options));
}

std::string manual(int com) { return call(line("MANUAL", com)); }
std::string file(int com) { return call(line("FILE", com)); }
void unlink(int com) { call(line("UNLINK", com)); }
void send(int com, std::string_view bytes) { call(line("SEND", com) + " " + hexwire::encode(bytes)); }

std::string receive(int com, std::size_t count, int timeoutMs)
{
    return unhex(call(line("RECV", com) + " " + std::to_string(count) + " " + std::to_string(timeoutMs)));
}

int waiting(int com) { return std::stoi(call(line("WAITING", com))); }
std::string received(int com) { return unhex(call(line("RECEIVED", com))); }
std::size_t lines(int com) { return std::stoul(call(line("LINES", com))); }

bool waitForLines(int com, std::size_t count, int timeoutMs)
{
    // Unsigned subtraction stays right when the tick count wraps to 0: from 0xFFFFFFF0 to 0x10 is
    // 32 ms. Lines are counted before the time is checked, so a timeout of 0 still looks once.
    const DWORD start = ::GetTickCount();
    while (lines(com) < count) {
        if (::GetTickCount() - start > static_cast<DWORD>(timeoutMs))
            return false;
        ::Sleep(5);
    }
    return true;
}

void hangUp(int com) { call(line("HANGUP", com)); }
std::string termios(int com) { return call(line("TERMIOS", com)); }
int holders(int com) { return std::stoi(call(line("HOLDERS", com))); }

} // namespace rig

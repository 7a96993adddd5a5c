// winrig: the far side of the serial lines for the Windows tests under Wine.
//
// A Windows program cannot open a pseudo-terminal, so this Linux program does
// it for them: on request it makes a new raw pseudo-terminal, lets the
// simulated module (tools/simmodule.h) serve its master side or leaves that
// side to the test, and points the Wine prefix's dosdevices/com<N> at the
// slave. The tests talk to it over a TCP connection on 127.0.0.1, one text
// line per request, one line back ("OK ..." or "ERR ...") with bytes in hex.
//
//   MODULE n [data=HEX] [reply=HEX] [setanswer=HEX] [silent] [hangup]
//            [delayms=N] [bytems=N]
//                 new line behind COMn, served by a simulated module (delayms:
//                 wait before each answer; bytems: pause between its bytes)
//   MANUAL n      new line behind COMn, its far side driven by SEND and RECV
//   FILE n        COMn leads to a new regular file (no serial line at all)
//   UNLINK n      forget line n and remove com<n>
//   SEND n HEX    write bytes to the far side
//   RECV n COUNT MS  read up to COUNT bytes from the far side within MS ms
//   WAITING n     bytes that have reached the far side and wait to be read
//   RECEIVED n    every byte the module got so far
//   LINES n       command lines the module has seen
//   HANGUP n      close the far side (the module stops)
//   TERMIOS n     the line's settings as the program left them
//   PRESET n      give the line other settings than the program wants
//                 (19200 bit/s, 7 bits, even parity, 2 stop bits, RTS/CTS
//                 and XON/XOFF flow control on; otherwise still raw)
//   HOLDERS n     descriptors that other processes hold on the line's device
//   PING
//
// Only links it made itself are ever replaced or removed; all of them go
// when it ends (SIGINT or SIGTERM). It writes the TCP port it listens on to
// the file named by --port-file once it is ready.

#include "hexwire.h"
#include "ptypair.h"
#include "tools/simmodule.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }



struct Line {
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<sim::Module> module;
    std::string file; // for FILE lines
    std::string device;
};

class Rig {
public:
    Rig(std::string dosdevices, std::string scratch)
        : m_dosdevices(std::move(dosdevices)), m_scratch(std::move(scratch))
    {
    }
    ~Rig()
    {
        for (const int n : std::set<int>(m_links))
            forget(n);
    }

    std::string handle(const std::string& request);

private:
    std::string linkPath(int n) const { return m_dosdevices + "/com" + std::to_string(n); }
    bool relink(int n, const std::string& target, std::string& error);
    void forget(int n);
    Line* line(int n)
    {
        const auto it = m_lines.find(n);
        return it == m_lines.end() ? nullptr : &it->second;
    }
    int holders(const Line& l) const;

    std::string m_dosdevices;
    std::string m_scratch;
    std::map<int, Line> m_lines;
    std::set<int> m_links;
};

bool Rig::relink(int n, const std::string& target, std::string& error)
{
    const std::string path = linkPath(n);
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!m_links.count(n)) {
            error = path + " exists and is not ours";
            return false;
        }
        if (::unlink(path.c_str()) != 0) {
            error = "unlink " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        error = "symlink " + path + ": " + std::strerror(errno);
        return false;
    }
    m_links.insert(n);
    return true;
}

void Rig::forget(int n)
{
    if (Line* l = line(n)) {
        if (l->module)
            l->module->stop();
        if (!l->file.empty())
            ::unlink(l->file.c_str());
        m_lines.erase(n);
    }
    if (m_links.count(n)) {
        ::unlink(linkPath(n).c_str());
        m_links.erase(n);
    }
}

// Descriptors on the line's device held by any process but this one: Wine's
// server and the program under test each hold one for every open handle. A
// pseudo-terminal is found by its own descriptor: after a hang-up its path
// is gone.
int Rig::holders(const Line& l) const
{
    struct stat target {};
    const bool found = l.pty && l.pty->slave() >= 0 ? ::fstat(l.pty->slave(), &target) == 0
                                                   : ::stat(l.device.c_str(), &target) == 0;
    if (!found)
        return -1;
    const std::string self = std::to_string(::getpid());
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (const dirent* p = ::readdir(proc)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name)
            continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr)
            continue;
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            struct stat info {};
            if (::stat((fdDir + "/" + f->d_name).c_str(), &info) != 0)
                continue;
            const bool same = S_ISCHR(target.st_mode) ? (S_ISCHR(info.st_mode) && info.st_rdev == target.st_rdev)
                                                      : (info.st_dev == target.st_dev && info.st_ino == target.st_ino);
            if (same)
                ++count;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return count;
}

std::string termiosText(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return std::string("ERR tcgetattr: ") + std::strerror(errno);
    const speed_t speed = cfgetospeed(&t);
    int baud = 0;
    switch (speed) {
    case B1200: baud = 1200; break;
    case B2400: baud = 2400; break;
    case B4800: baud = 4800; break;
    case B9600: baud = 9600; break;
    case B19200: baud = 19200; break;
    case B38400: baud = 38400; break;
    case B57600: baud = 57600; break;
    case B115200: baud = 115200; break;
    default: break;
    }
    int size = 8;
    switch (t.c_cflag & CSIZE) {
    case CS5: size = 5; break;
    case CS6: size = 6; break;
    case CS7: size = 7; break;
    default: break;
    }
    std::ostringstream out;
    out << "OK baud=" << baud << " size=" << size << " parenb=" << ((t.c_cflag & PARENB) != 0)
        << " cstopb=" << ((t.c_cflag & CSTOPB) != 0) << " crtscts=" << ((t.c_cflag & CRTSCTS) != 0)
        << " ixon=" << ((t.c_iflag & IXON) != 0)
        << " ixoff=" << ((t.c_iflag & IXOFF) != 0) << " icanon=" << ((t.c_lflag & ICANON) != 0)
        << " echo=" << ((t.c_lflag & ECHO) != 0) << " opost=" << ((t.c_oflag & OPOST) != 0);
    return out.str();
}

std::string Rig::handle(const std::string& request)
{
    std::istringstream in(request);
    std::string command;
    int n = 0;
    in >> command;
    if (command == "PING")
        return "OK";
    if (!(in >> n) || n < 1 || n > 255)
        return "ERR bad request: " + request;

    if (command == "MODULE" || command == "MANUAL") {
        forget(n);
        Line fresh;
        fresh.pty = std::make_unique<PtyPair>(); // raw from the start: no XON/XOFF for Wine to report
        fresh.device = fresh.pty->slavePath();
        if (command == "MODULE") {
            sim::ModuleOptions options;
            std::string word;
            while (in >> word) {
                const auto eq = word.find('=');
                const std::string key = word.substr(0, eq);
                const auto value = eq == std::string::npos ? std::optional<std::string>() : hexwire::decode(word.substr(eq + 1));
                if (key == "silent")
                    options.mode = sim::ModuleOptions::Mode::Silent;
                else if (key == "hangup")
                    options.mode = sim::ModuleOptions::Mode::HangUp;
                else if (key == "data" && value)
                    options.initialData = *value;
                else if (key == "reply" && value) {
                    options.mode = sim::ModuleOptions::Mode::FixedReply;
                    options.fixedReply = *value;
                } else if (key == "setanswer" && value)
                    options.setAnswer = *value;
                else if ((key == "delayms" || key == "bytems") && eq != std::string::npos
                         && word.find_first_not_of("0123456789", eq + 1) == std::string::npos && word.size() > eq + 1
                         && word.size() - eq - 1 <= 5) {
                    const std::chrono::milliseconds ms(std::stoi(word.substr(eq + 1)));
                    (key == "delayms" ? options.replyDelay : options.byteInterval) = ms;
                } else
                    return "ERR bad module option: " + word;
            }
            const int fd = ::dup(fresh.pty->master());
            if (fd < 0)
                return std::string("ERR dup: ") + std::strerror(errno);
            fresh.module = std::make_unique<sim::Module>(fd, options);
            fresh.module->start();
            fresh.pty->hangUp(); // the module holds its own descriptor of the far side
        }
        std::string error;
        if (!relink(n, fresh.device, error))
            return "ERR " + error;
        m_lines[n] = std::move(fresh);
        return "OK " + m_lines[n].device;
    }
    if (command == "FILE") {
        forget(n);
        Line fresh;
        fresh.file = m_scratch + "/file" + std::to_string(n);
        std::ofstream(fresh.file) << "not a serial line\n";
        fresh.device = fresh.file;
        std::string error;
        if (!relink(n, fresh.file, error))
            return "ERR " + error;
        m_lines[n] = std::move(fresh);
        return "OK " + m_lines[n].file;
    }
    if (command == "UNLINK") {
        forget(n);
        return "OK";
    }

    Line* l = line(n);
    if (l == nullptr)
        return "ERR no line " + std::to_string(n);
    if (command == "SEND" || command == "RECV") {
        if (!l->pty || l->pty->master() < 0 || l->module)
            return "ERR line " + std::to_string(n) + " has no far side to drive";
        if (command == "SEND") {
            std::string text;
            in >> text;
            const auto bytes = hexwire::decode(text);
            if (!bytes)
                return "ERR bad hex";
            return l->pty->send(*bytes) ? "OK" : std::string("ERR write: ") + std::strerror(errno);
        }
        std::size_t count = 0;
        int ms = 0;
        if (!(in >> count >> ms))
            return "ERR RECV n COUNT MS";
        return "OK " + hexwire::encode(l->pty->receive(count, ms));
    }
    if (command == "WAITING") {
        if (!l->pty || l->pty->master() < 0 || l->module)
            return "ERR line " + std::to_string(n) + " has no far side to drive";
        int waiting = 0;
        if (::ioctl(l->pty->master(), FIONREAD, &waiting) != 0)
            return std::string("ERR FIONREAD: ") + std::strerror(errno);
        return "OK " + std::to_string(waiting);
    }
    if (command == "RECEIVED" || command == "LINES") {
        if (!l->module)
            return "ERR line " + std::to_string(n) + " has no module";
        return command == "RECEIVED" ? "OK " + hexwire::encode(l->module->received())
                                     : "OK " + std::to_string(l->module->linesSeen());
    }
    if (command == "HANGUP") {
        if (l->module)
            l->module->stop();
        if (l->pty)
            l->pty->hangUp();
        return "OK";
    }
    if (command == "TERMIOS") {
        if (!l->pty)
            return "ERR line " + std::to_string(n) + " is no terminal";
        return termiosText(l->pty->slave());
    }
    if (command == "PRESET") {
        if (!l->pty)
            return "ERR line " + std::to_string(n) + " is no terminal";
        termios t{};
        if (::tcgetattr(l->pty->slave(), &t) != 0)
            return std::string("ERR tcgetattr: ") + std::strerror(errno);
        t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
        t.c_cflag &= ~PARODD;
        t.c_cflag |= CRTSCTS;
        t.c_iflag |= IXON | IXOFF;
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
        if (::tcsetattr(l->pty->slave(), TCSANOW, &t) != 0)
            return std::string("ERR tcsetattr: ") + std::strerror(errno);
        return termiosText(l->pty->slave());
    }
    if (command == "HOLDERS")
        return "OK " + std::to_string(holders(*l));
    return "ERR unknown request: " + request;
}

bool sendLine(int fd, const std::string& text)
{
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Serves one test program until it disconnects or we are stopped.
void serve(Rig& rig, int client, bool verbose)
{
    std::string pending;
    char buffer[4096];
    while (!g_stop) {
        pollfd p{client, POLLIN, 0};
        const int r = ::poll(&p, 1, 200);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return;
        if (r == 0)
            continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string request = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!request.empty() && request.back() == '\r')
                request.pop_back();
            const std::string answer = rig.handle(request);
            if (verbose)
                std::fprintf(stderr, "winrig: %s -> %.200s\n", request.c_str(), answer.c_str());
            if (!sendLine(client, answer))
                return;
        }
    }
}

int usage()
{
    std::fputs("Usage: winrig --dosdevices DIR --port-file FILE [--verbose]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dosdevices;
    std::string portFile;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dosdevices" && i + 1 < argc)
            dosdevices = argv[++i];
        else if (arg == "--port-file" && i + 1 < argc)
            portFile = argv[++i];
        else if (arg == "--verbose")
            verbose = true;
        else
            return usage();
    }
    if (dosdevices.empty() || portFile.empty())
        return usage();

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "winrig: listen on 127.0.0.1: %s\n", std::strerror(errno));
        return 1;
    }

    char scratchTemplate[] = "/tmp/winrig-XXXXXX";
    if (::mkdtemp(scratchTemplate) == nullptr) {
        std::fprintf(stderr, "winrig: mkdtemp: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 0;
    {
        Rig rig(dosdevices, scratchTemplate);
        const std::string temporary = portFile + ".tmp";
        {
            std::ofstream out(temporary);
            out << ntohs(address.sin_port) << "\n";
        }
        if (::rename(temporary.c_str(), portFile.c_str()) != 0) {
            std::fprintf(stderr, "winrig: %s: %s\n", portFile.c_str(), std::strerror(errno));
            status = 1;
        }
        while (status == 0 && !g_stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            serve(rig, client, verbose);
            ::close(client);
        }
    }
    ::rmdir(scratchTemplate);
    ::close(listener);
    return status;
}

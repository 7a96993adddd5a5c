// A simulated module on a pseudo-terminal, for trying the program without
// hardware: type the path it prints into the program's port field. By default
// it links the pseudo-terminal into the per-user folder that the program's
// port list reads, so the module is listed there.

#include "serial/comport.h"
#include "serial/holders.h"
#include "serial/discovery/linkfolder.h"
#include "tools/bench_cli.h"
#include "tools/escape.h"
#include "tools/simmodule.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kBadUsage = 2;

const char kUsage[] =
    "Usage: simmodule [options]\n"
    "Serves a simulated module on a new pseudo-terminal until interrupted.\n"
    "\n"
    "  --data TEXT           data stored at start (default: none stored)\n"
    "  --silent              record everything, never answer\n"
    "  --reply TEXT          answer every GET with TEXT, byte for byte;\n"
    "                        understands \\r \\n \\t \\\\ and \\xHH\n"
    "  --delay MS            wait MS milliseconds before answering a GET\n"
    "  --byte-interval MS    send answers one byte every MS milliseconds\n"
    "  --set-answer TEXT     send TEXT after each SET (same escapes as --reply)\n"
    "  --link PATH           make the link to the device at PATH instead\n"
    "                        (removed at exit; PATH must not exist, unless\n"
    "                        it is a link left by a module that has ended)\n"
    "  --no-link             make no link: type the device's own path\n"
    "  --help                show this help\n"
    "\n"
    "Without --link the link is simmodule0 (or the next free number) in\n"
    "$XDG_RUNTIME_DIR/project1/, or in /tmp/project1-UID/ where XDG_RUNTIME_DIR\n"
    "is unset; the program's port list shows the links there. Beside each link\n"
    "the module keeps LINK.lock locked for its life: a link whose lock is free\n"
    "was left by a module that has ended, and is neither listed nor opened.\n";

struct Settings {
    sim::ModuleOptions options;
    std::optional<std::string> link;
    bool noLink = false;
    bool help = false;
    sim::BenchSettings bench;
};

std::optional<std::chrono::milliseconds> milliseconds(std::string_view text)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 3'600'000)
        return std::nullopt;
    return std::chrono::milliseconds(value);
}

bool usageError(const std::string& message)
{
    std::fprintf(stderr, "simmodule: %s\nTry 'simmodule --help'.\n", message.c_str());
    return false;
}

bool parse(int argc, char** argv, Settings& settings)
{
    using Mode = sim::ModuleOptions::Mode;
    auto& o = settings.options;
    bool silent = false;
    bool fixed = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
        }
        auto flag = [&]() {
            return value ? usageError("option " + name + " takes no value") : true;
        };
        auto take = [&](std::string& out) {
            if (!value) {
                if (i + 1 >= argc)
                    return usageError("option " + name + " needs a value");
                value = argv[++i];
            }
            out = *value;
            return true;
        };
        std::string text;
        if (name == "--help") {
            if (!flag())
                return false;
            settings.help = true;
        } else if (name == "--silent") {
            if (!flag())
                return false;
            silent = true;
        } else if (name == "--data") {
            if (!take(text))
                return false;
            if (text.find("\r\n") != std::string::npos)
                return usageError("--data cannot hold CR LF");
            o.initialData = text;
        } else if (name == "--reply" || name == "--set-answer") {
            if (!take(text))
                return false;
            const auto bytes = sim::unescaped(text);
            if (!bytes)
                return usageError("bad escape in " + name + " '" + text + "'");
            if (name == "--reply") {
                fixed = true;
                o.fixedReply = *bytes;
            } else {
                o.setAnswer = *bytes;
            }
        } else if (name == "--delay" || name == "--byte-interval") {
            if (!take(text))
                return false;
            const auto ms = milliseconds(text);
            if (!ms)
                return usageError(name + " needs milliseconds from 0 to 3600000, not '" + text + "'");
            (name == "--delay" ? o.replyDelay : o.byteInterval) = *ms;
        } else if (name == "--no-link") {
            if (!flag())
                return false;
            settings.noLink = true;
        } else if (name == "--link") {
            if (!take(text))
                return false;
            if (text.empty())
                return usageError("--link needs a path");
            settings.link = text;
        } else if (std::string error; sim::parseBenchOption(name, [&]() -> std::optional<std::string> {
                                               if (!take(text))
                                                   return std::nullopt;
                                               return text; }, settings.bench, error)) {
            if (!error.empty())
                return usageError(error);
        } else {
            return usageError("unknown option '" + name + "'");
        }
    }
    if (settings.bench.usedWithoutBench && !settings.bench.enabled)
        return usageError("the bench options need --bench");
    if (settings.bench.enabled && settings.noLink && settings.bench.options.removal == sim::BenchOptions::Removal::HangUp)
        return usageError("--removal hangup needs a link: the device changes with every module");
    if (silent && fixed)
        return usageError("--silent and --reply exclude each other");
    if (settings.noLink && settings.link)
        return usageError("--link and --no-link exclude each other");
    o.mode = silent ? Mode::Silent : fixed ? Mode::FixedReply : Mode::Normal;
    return true;
}

void logLine(const std::string& direction, const std::string& bytes)
{
    // One call per entry, so entries from the two threads never interleave.
    // A log that cannot be written is no reason to stop serving.
    const std::string line = direction + " " + (direction == "--" ? bytes : sim::escaped(bytes)) + "\n";
    static_cast<void>(std::fputs(line.c_str(), stderr));
}

void systemError(const char* what)
{
    std::fprintf(stderr, "simmodule: %s: %s\n", what, std::strerror(errno));
}

// The per-user folder, made private where needed. Links that modules killed
// before they could remove them left behind are taken over when their
// number is chosen (makeDefaultLink). Empty when there is no folder to use.
std::string prepareLinkFolder()
{
    const std::string folder = serial::userLinkFolder();
    if (const std::string why = serial::makePrivateFolder(folder); !why.empty()) {
        std::fprintf(stderr, "simmodule: no link made (the port list will not show the module): %s\n", why.c_str());
        return {};
    }
    // Links of modules from before the lock files, whose device is gone.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string link = entry.path().string();
        struct stat st {};
        if (entry.path().filename().string().rfind("simmodule", 0) == 0 && entry.is_symlink(ec)
            && serial::linkLockOf(link) == serial::LinkLock::None && ::stat(link.c_str(), &st) != 0
            && errno == ENOENT && ::unlink(link.c_str()) == 0)
            std::fprintf(stderr, "simmodule: removed %s, left behind by a module that was killed\n", link.c_str());
    }
    return folder;
}

// The lock beside `link`, held for the module's life: -1 when another
// living module holds it (or it cannot be made).
int takeLinkLock(const std::string& link)
{
    const std::string path = serial::linkLockPath(link);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes `link` lead to `device`, holding its lock; a link already there is
// replaced only when the lock beside it was free (its module has ended).
// The lock's descriptor, or -1 (errno tells why; EEXIST: taken).
int makeLockedLink(const std::string& link, const char* device)
{
    const bool hadLock = serial::linkLockOf(link) != serial::LinkLock::None;
    const int lock = takeLinkLock(link);
    if (lock < 0) {
        errno = EEXIST;
        return -1;
    }
    if (::symlink(device, link.c_str()) == 0)
        return lock;
    int err = errno;
    // Left by a module that has ended: ours now, as the lock is.
    if (err == EEXIST && hadLock && ::unlink(link.c_str()) == 0) {
        std::fprintf(stderr, "simmodule: replaced %s, left behind by a module that has ended\n", link.c_str());
        if (::symlink(device, link.c_str()) == 0)
            return lock;
        err = errno;
    }
    // Not ours: the lock file goes only if we made it.
    if (!hadLock)
        ::unlink(serial::linkLockPath(link).c_str());
    ::close(lock);
    errno = err;
    return -1;
}

// The link in the per-user folder: simmodule<n>, the first n free. Without
// a link the module still serves, on its device's path.
std::optional<std::string> makeDefaultLink(const std::string& folder, const char* device, int& lock)
{
    for (int n = 0; n < 100; ++n) {
        const std::string link = folder + "/simmodule" + std::to_string(n);
        lock = makeLockedLink(link, device);
        if (lock >= 0)
            return link;
        if (errno != EEXIST) {
            std::fprintf(stderr, "simmodule: cannot create link %s: %s\n", link.c_str(), std::strerror(errno));
            return std::nullopt;
        }
    }
    std::fprintf(stderr, "simmodule: no link made: simmodule0 to simmodule99 in %s are all taken\n", folder.c_str());
    return std::nullopt;
}

// Removes our link, unless something else has been put in its place since,
// then the lock file beside it (still held, so no other module took it).
bool removeLink(const std::string& link, const char* device)
{
    char target[4096] = {};
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0 || std::string(target, static_cast<std::size_t>(length)) != device) {
        std::fprintf(stderr, "simmodule: %s no longer links to %s; left as it is\n", link.c_str(), device);
        return true;
    }
    if (::unlink(link.c_str()) != 0) {
        std::fprintf(stderr, "simmodule: cannot remove link %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    ::unlink(serial::linkLockPath(link).c_str());
    return true;
}

// A client that ended without letting go (SIGKILL, a crash) leaves the
// pseudo-terminal in exclusive mode, as our own slave descriptor keeps it
// alive: once no other process has it open, it is given back.
void giveBackExclusiveMode(int slave)
{
    int exclusive = 0;
    if (::ioctl(slave, TIOCGEXCL, &exclusive) != 0 || !exclusive)
        return;
    struct stat info {};
    if (::fstat(slave, &info) != 0)
        return;
    for (const long pid : serial::posix::deviceHolders("/proc", info.st_rdev)) {
        if (pid != static_cast<long>(::getpid()))
            return; // someone has it open: theirs to keep
    }
    if (::ioctl(slave, TIOCNXCL) == 0)
        std::fputs("simmodule: exclusive mode left by a program that ended; given back\n", stderr);
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!parse(argc, argv, settings))
        return kBadUsage;
    if (settings.help) {
        std::fputs(kUsage, stdout);
        std::fputs(sim::kBenchUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    settings.options.log = logLine;

    // Blocked before any thread starts, so that only sigwait() below sees them.
    sigset_t stopSignals;
    if (sigemptyset(&stopSignals) != 0 || sigaddset(&stopSignals, SIGINT) != 0
        || sigaddset(&stopSignals, SIGTERM) != 0 || sigaddset(&stopSignals, SIGHUP) != 0) {
        systemError("sigset");
        return 1;
    }
    // A shell starting us in the background may have set SIGINT to be
    // ignored, and an ignored signal never reaches sigwait().
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    if (sigemptyset(&byDefault.sa_mask) != 0 || sigaction(SIGINT, &byDefault, nullptr) != 0
        || sigaction(SIGTERM, &byDefault, nullptr) != 0) {
        systemError("sigaction");
        return 1;
    }
    if (const int e = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); e != 0) {
        errno = e;
        systemError("pthread_sigmask");
        return 1;
    }

    const std::string linkFolder = settings.link || settings.noLink ? std::string() : prepareLinkFolder();

    if (settings.bench.enabled)
        return sim::runBenches(settings.bench, settings.options, settings.link, linkFolder, stopSignals);

    termios raw{};
    cfmakeraw(&raw);
    if (cfsetispeed(&raw, B9600) != 0 || cfsetospeed(&raw, B9600) != 0) {
        systemError("cfsetspeed");
        return 1;
    }
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        systemError("openpty");
        return 1;
    }
    // We keep our own slave descriptor open all along: the master then never
    // sees the line drop when the program closes and reopens the port.
    char path[256] = {};
    if (const int e = ttyname_r(slave, path, sizeof path); e != 0) {
        errno = e;
        systemError("ttyname_r");
        return 1;
    }

    int status = 0;
    int linkLock = -1; // held for our life: the link leads to a living module
    if (settings.link) {
        linkLock = makeLockedLink(*settings.link, path);
        if (linkLock < 0) {
            // An existing PATH is refused, unless a module that ended left it.
            std::fprintf(stderr, "simmodule: cannot create link %s: %s\n", settings.link->c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    if (!linkFolder.empty())
        settings.link = makeDefaultLink(linkFolder, path, linkLock);

    {
        sim::Module module(master, settings.options);
        try {
            module.start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "simmodule: %s\n", e.what());
            status = 1;
        }
        if (status == 0) {
            if (settings.link)
                std::fprintf(stderr, "simmodule: %s links to %s\n", settings.link->c_str(), path);
            // The link is what to type: it stays the same from run to run.
            std::printf("Simulated module ready on %s (type %s into \"COM port:\")\n", path,
                        settings.link ? settings.link->c_str() : path);
            if (std::fflush(stdout) != 0) {
                systemError("stdout");
                status = 1;
            }
        }
        if (status == 0) {
            // Woken every 250 ms to give back exclusive mode a client left.
            const timespec slice{0, 250'000'000};
            int signal = -1;
            while (signal < 0) {
                signal = sigtimedwait(&stopSignals, nullptr, &slice);
                if (signal < 0 && errno != EAGAIN && errno != EINTR)
                    break;
                if (signal < 0)
                    giveBackExclusiveMode(slave);
            }
            if (signal < 0) {
                systemError("sigtimedwait");
                status = 1;
            } else {
                std::fprintf(stderr, "simmodule: %s, stopping\n", strsignal(signal));
            }
        }
        module.stop();
    }

    if (::close(slave) != 0) {
        systemError("close");
        status = 1;
    }
    if (settings.link && !removeLink(*settings.link, path))
        status = 1;
    if (linkLock >= 0)
        ::close(linkLock);
    return status;
}

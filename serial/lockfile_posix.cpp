// UUCP lock files, as minicom and Qt's serial ports name and write them.
#include "serial/lockfile_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

namespace serial::posix {

std::string lockFileName(std::string_view devicePath)
{
    constexpr std::string_view devFolder = "/dev/";
    std::string name;
    if (devicePath.starts_with(devFolder)) {
        name = devicePath.substr(devFolder.size());
        std::replace(name.begin(), name.end(), '/', '_');
    } else {
        name = devicePath.substr(devicePath.find_last_of('/') + 1);
    }
    return "LCK.." + name;
}

LockNames lockNamesFor(const std::string& devicePath)
{
    std::vector<std::string> paths{devicePath};
    // A /dev/serial/by-id link and the ttyUSB it leads to are the same port.
    if (char* real = ::realpath(devicePath.c_str(), nullptr)) {
        if (devicePath != real)
            paths.emplace_back(real);
        std::free(real);
    }
    LockNames names;
    auto add = [](std::vector<std::string>& list, std::string name) {
        if (std::find(list.begin(), list.end(), name) == list.end())
            list.push_back(std::move(name));
    };
    for (const auto& path : paths) {
        if (path.starts_with("/dev/"))
            add(names.held, lockFileName(path));
    }
    names.checked = names.held;
    for (const auto& path : paths) {
        add(names.checked, lockFileName(path));
        add(names.checked, "LCK.." + path.substr(path.find_last_of('/') + 1));
    }
    return names;
}

namespace {

// Spaces, decimal digits, spaces: the number (0 when out of range); -1 when
// the text is not that.
long decimalPid(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return -1;
    const auto last = text.find_last_not_of(' ');
    const std::string_view digits = text.substr(first, last - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    long pid = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    return ec == std::errc{} && ptr == digits.data() + digits.size() ? pid : 0;
}

// Spaces, decimal digits, then a space or tab and any text ("%10d minicom
// root", as older minicom and other programs write): the number; -1 when
// the text is not that.
long decimalPidWithText(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return -1;
    const auto end = text.find_first_not_of("0123456789", first);
    if (end == first || end == std::string_view::npos || (text[end] != ' ' && text[end] != '\t'))
        return -1;
    return decimalPid(text.substr(first, end - first));
}

} // namespace

std::optional<long> lockFilePid(std::string_view content)
{
    const auto newline = content.find('\n');
    const bool oneLine = newline == std::string_view::npos || newline + 1 == content.size();
    long pid = -1;
    if (oneLine)
        pid = decimalPid(content.substr(0, newline));
    // Text after the PID on its line; never for four bytes, a binary int's size.
    if (pid < 0 && content.size() != sizeof(std::int32_t))
        pid = decimalPidWithText(content.substr(0, newline));
    if (pid < 0 && content.size() == sizeof(std::int32_t)) {
        std::int32_t binary = 0;
        std::memcpy(&binary, content.data(), sizeof binary);
        pid = binary;
    } else if (!oneLine && pid < 0) {
        // More lines after the PID: QLockFile's program and host name.
        pid = decimalPid(content.substr(0, newline));
    }
    if (pid < 1 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return pid;
}

namespace {

LockStepHook lockStepHook = nullptr;

void step(std::string_view name, const std::string& file)
{
    if (lockStepHook != nullptr)
        lockStepHook(name, file);
}

struct LockHolder {
    enum Kind {
        Nobody,  // no such file
        Live,    // another process that still runs
        Stale,   // its process is gone
        Ours,    // our own PID
        Unknown, // unreadable, or in a form we do not know: left alone
    } kind;
    long pid = 0;
};

// How long an empty lock file is taken as held: its holder is between its
// create and its write.
constexpr std::chrono::milliseconds kEmptyLockWait{200};

// The program a lock file of ours names on its second line (our own form:
// PID, program, host); empty for any other file.
std::string_view ourProgramIn(std::string_view content)
{
    const auto first = content.find('\n');
    if (first == std::string_view::npos)
        return {};
    std::string_view program = content.substr(first + 1);
    program = program.substr(0, program.find('\n'));
    return program == "Project1" || program == "project1-cli" ? program : std::string_view{};
}

// Whether process `pid` runs `program` (by /proc/<pid>/comm, which holds at
// most 15 bytes of its name); true when that cannot be told.
bool runs(long pid, std::string_view program)
{
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char name[64];
    const ssize_t n = ::read(fd, name, sizeof name);
    ::close(fd);
    if (n <= 0)
        return true;
    std::string_view comm(name, static_cast<std::size_t>(n));
    if (comm.ends_with('\n'))
        comm.remove_suffix(1);
    return comm == program.substr(0, 15);
}

LockHolder holderOf(const std::string& file, bool waitIfEmpty = true);

LockHolder holderOf(const std::string& file, bool waitIfEmpty)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {errno == ENOENT ? LockHolder::Nobody : LockHolder::Unknown};
    // The PID line, and enough of QLockFile's lines after it.
    char buffer[512];
    std::size_t size = 0;
    bool readOk = true;
    while (size < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readOk = false;
        if (n <= 0)
            break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd); // read-only: nothing to lose
    if (readOk && size == 0) {
        // Held for a moment: its holder has made it and not yet written it.
        // Still empty after that, nobody is going to write it.
        if (!waitIfEmpty)
            return {LockHolder::Stale};
        std::this_thread::sleep_for(kEmptyLockWait);
        return holderOf(file, false);
    }
    const std::string_view content(buffer, size);
    const auto pid = readOk ? lockFilePid(content) : std::nullopt;
    if (!pid)
        return {LockHolder::Unknown};
    if (*pid == ::getpid())
        return {LockHolder::Ours, *pid};
    // EPERM: it runs, as another user.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) {
        // A file of ours whose PID now runs another program: ours ended.
        if (const auto program = ourProgramIn(content); !program.empty() && !runs(*pid, program))
            return {LockHolder::Stale, *pid};
        return {LockHolder::Live, *pid};
    }
    return {LockHolder::Stale, *pid};
}

Status heldBy(const std::string& file, long pid)
{
    Status st = Status::failure(ErrorKind::Busy, "lock file: " + file + " is held by process " + std::to_string(pid), EBUSY);
    st.holderPid = pid;
    return st;
}

// Creates `file` with O_EXCL and our PID in the common ASCII form; false with
// errno set when it cannot (EEXIST: someone has one).
bool createLockFile(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    // The common "%10d\n", then the two lines without which Qt's QLockFile
    // takes the file for stale: the program's name (as /proc/<pid>/exe
    // gives it) and the host's. Readers of the common form stop at the PID.
    char exe[PATH_MAX] = {};
    const ssize_t exeLength = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // A program replaced on disk while it runs reads "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (exeLength > 0 && std::string_view(exe).ends_with(deleted))
        exe[static_cast<std::size_t>(exeLength) - deleted.size()] = '\0';
    const char* program = exeLength > 0 ? std::strrchr(exe, '/') : nullptr;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    char text[PATH_MAX + 300];
    const int length = std::snprintf(text, sizeof text, "%10d\n%s\n%s\n", static_cast<int>(::getpid()),
                                     program ? program + 1 : "", host);
    const bool written = length > 0 && static_cast<std::size_t>(length) < sizeof text
        && ::write(fd, text, static_cast<std::size_t>(length)) == length;
    const int writeErr = errno;
    if (::close(fd) == 0 && written)
        return true;
    // Half a lock file would read as garbage to everyone: take it back.
    ::unlink(file.c_str());
    errno = written ? EIO : writeErr;
    return false;
}

} // namespace

Status takeLockFiles(const std::string& lockFolder, const std::string& devicePath,
                     std::vector<std::string>& created, std::vector<std::string>& ownLeftovers)
{
    if (lockFolder.empty())
        return Status::success();
    const LockNames names = lockNamesFor(devicePath);
    // Anyone live under any name keeps us out before anything is written.
    for (const auto& name : names.checked) {
        const std::string file = lockFolder + "/" + name;
        if (const auto holder = holderOf(file); holder.kind == LockHolder::Live)
            return heldBy(file, holder.pid);
    }
    for (const auto& name : names.held) {
        const std::string file = lockFolder + "/" + name;
        // A few rounds: someone else may be replacing the same stale file.
        for (int round = 0; round < 3; ++round) {
            if (createLockFile(file)) {
                created.push_back(file);
                break;
            }
            // Any other error: the folder cannot be written (read-only, not
            // ours, missing); flock and TIOCEXCL still hold the port.
            if (errno != EEXIST)
                break;
            const auto holder = holderOf(file);
            if (holder.kind == LockHolder::Live) {
                removeLockFiles(created);
                return heldBy(file, holder.pid);
            }
            if (holder.kind == LockHolder::Ours) {
                ownLeftovers.push_back(file);
                break;
            }
            if (holder.kind == LockHolder::Unknown)
                break;
            // Stale: its process is gone. Not ours to replace (sticky folder)
            // leaves it as it is.
            if (holder.kind == LockHolder::Stale) {
                step("stale", file);
                if (!retireStaleLockFile(file))
                    break;
            }
        }
    }
    for (const auto& file : created)
        step("created", file);
    return Status::success();
}

Status confirmLockFiles(std::vector<std::string>& held)
{
    for (auto it = held.begin(); it != held.end();) {
        const std::string& file = *it;
        bool ours = false;
        for (int round = 0; round < 3 && !ours; ++round) {
            const auto holder = holderOf(file);
            if (holder.kind == LockHolder::Ours) {
                ours = true;
            } else if (holder.kind == LockHolder::Live) {
                // Someone that keeps to lock files only (no flock) got in
                // between: the port is theirs.
                Status st = heldBy(file, holder.pid);
                removeLockFiles(held);
                return st;
            } else if (holder.kind == LockHolder::Unknown) {
                break;
            } else if (holder.kind == LockHolder::Stale && !retireStaleLockFile(file)) {
                break;
            } else if (createLockFile(file)) {
                ours = true;
            } else if (errno != EEXIST) {
                break;
            }
        }
        it = ours ? it + 1 : held.erase(it);
    }
    return Status::success();
}

bool retireStaleLockFile(const std::string& file)
{
    static std::atomic<unsigned> counter{0};
    const auto slash = file.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    // Same folder, so the rename is atomic; not named LCK.. so that nobody
    // takes it for a lock.
    const std::string moved = folder + "/.retired." + std::to_string(::getpid()) + "."
        + std::to_string(counter.fetch_add(1)) + "." + file.substr(slash + 1);
    if (::rename(file.c_str(), moved.c_str()) != 0)
        return errno == ENOENT; // gone already: someone else retired it
    // What was moved is the file that stood there at the rename, which may
    // not be the one judged stale.
    if (holderOf(moved).kind != LockHolder::Stale) {
        // Put back; EEXIST: another has taken the name meanwhile, and the
        // moved file's holder remakes its own once it holds the flock.
        if (::link(moved.c_str(), file.c_str()) != 0 && errno != EEXIST) {
            // Cannot put it back: leave it under the new name rather than lose it.
            return true;
        }
    }
    ::unlink(moved.c_str()); // ours alone; should it fail, a harmless file stays
    return true;
}

void setLockStepHook(LockStepHook hook) { lockStepHook = hook; }

void removeLockFiles(std::vector<std::string>& files)
{
    for (const auto& file : files) {
        // Only while it still names us: never someone else's. Should the
        // unlink fail, the file names a process that is about to let go, and
        // is stale to everyone once it has gone.
        if (holderOf(file).kind == LockHolder::Ours)
            ::unlink(file.c_str());
    }
    files.clear();
}


} // namespace serial::posix

// UUCP lock files: the names, the PID forms, and what Open does with them.
#include "serial/comport.h"
#include "serial/comport_posix.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

using serial::ComPort;
using serial::ErrorKind;
using serial::posix::lockFileName;
using serial::posix::lockFilePid;
using serial::posix::lockNamesFor;

namespace {

std::string ascii(long pid)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// What we write: the common form, then the program's and the host's name.
std::string ourLockFile()
{
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe).substr(std::string(exe).rfind('/') + 1) : "";
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return ascii(::getpid()) + program + "\n" + host + "\n";
}

std::string binary(std::int32_t pid)
{
    return std::string(reinterpret_cast<const char*>(&pid), sizeof pid);
}

std::optional<std::string> contentOf(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& file, const std::string& content)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// A PID that surely ended: a child that has been waited for.
pid_t deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return child;
}

// A child that sleeps until killed, whose PID stored as a binary int starts
// with an ASCII digit: the form once misread as a small decimal number.
class DigitPidChild {
public:
    DigitPidChild()
    {
        for (int tries = 0; tries < 2000 && m_pid <= 0; ++tries) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::pause();
                ::_exit(0);
            }
            if (child < 0)
                return;
            const char first = binary(child).front();
            if (first >= '0' && first <= '9') {
                m_pid = child;
            } else {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
    }
    ~DigitPidChild()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// --- the reader and the names -------------------------------------------------

TEST(LockFile, PidIsReadOnlyFromTheKnownForms)
{
    struct Row {
        const char* label;
        std::string content;
        std::optional<long> pid;
    };
    const Row rows[] = {
        {"ASCII, %10d\\n (minicom, lockdev, Qt)", "     12345\n", 12345},
        {"ASCII without padding or newline", "12345", 12345},
        {"ASCII with spaces after it", " 12345  \n", 12345},
        {"binary int whose first byte is a digit", binary(0x00001031), 0x1031},
        {"binary int whose first byte is a space", binary(0x00000120), 0x0120},
        {"binary int of a large PID", binary(4194303), 4194303},
        {"four digits are ASCII, not binary", "1234", 1234},
        // Text after the PID, as older minicom writes it: the PID.
        {"digits then other text", "12345 minicom root\n", 12345},
        {"%10d then other text", "     12345 minicom root\n", 12345},
        {"digits, a tab, other text", "12345\tx\n", 12345},
        {"digits split by a space", "123 45\n", 123},
        {"digits glued to text", "12345minicom\n", std::nullopt},
        {"QLockFile's form: PID, program, host", "12345\nqtprogram\nhost\n", 12345},
        {"ours: %10d\\n, program, host", "     12345\nProject1\nhost\n", 12345},
        {"PID and an empty line", "12345\n\n", 12345},
        {"binary int with a newline byte", binary(0x00000a31), 0x0a31},
        {"binary int ending in a newline byte", binary(0x0a003132), 0x0a003132},
        {"four bytes, digits and a newline, are ASCII", "123\n", 123},
        {"text, then more lines", "pid\nqtprogram\nhost\n", std::nullopt},
        {"a sign", "-12345\n", std::nullopt},
        {"zero", "         0\n", std::nullopt},
        {"four zeros are ASCII zero, not binary", "0000", std::nullopt},
        {"four bytes, digits and spaces, are ASCII", "  42", 42},
        {"binary zero", binary(0), std::nullopt},
        {"binary negative", binary(-7), std::nullopt},
        {"beyond any PID", "99999999999\n", std::nullopt},
        {"beyond a long", "99999999999999999999999999\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"spaces and a newline", "    \n", std::nullopt},
        {"three bytes, not digits", std::string("\x10\x20\x00", 3), std::nullopt},
        {"five bytes, not digits", std::string("\x31\x10\x00\x00\x00", 5), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(lockFilePid(row.content), row.pid);
    }
}

TEST(LockFile, NamedAsMinicomAndQtNameThem)
{
    struct Row {
        const char* path;
        const char* name;
    };
    const Row rows[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/ttyS0", "LCK..ttyS0"},
        {"/dev/pts/0", "LCK..pts_0"},
        {"/dev/serial/by-id/usb-FTDI_X-if00-port0", "LCK..serial_by-id_usb-FTDI_X-if00-port0"},
        {"/home/me/ports/b", "LCK..b"}, // outside /dev: the last component, as minicom does
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(lockFileName(row.path), row.name);
    }
}

TEST(LockFile, ALinkAndTheDeviceItLeadsToAreOnePort)
{
    PtyPair pty;
    TempDir links;
    links.link("modem", pty.slavePath());
    const std::string number = pty.slavePath().substr(std::strlen("/dev/pts/"));
    const std::string device = "LCK..pts_" + number;

    // Written: only names under /dev, so a link elsewhere never claims a /dev name.
    const auto viaLink = lockNamesFor(links.path() + "/modem");
    EXPECT_EQ(viaLink.held, std::vector<std::string>{device});
    // Looked at: the device, minicom's name for the link, the last component (RXTX).
    for (const std::string& name : {device, std::string("LCK..modem"), "LCK.." + number}) {
        EXPECT_NE(std::find(viaLink.checked.begin(), viaLink.checked.end(), name), viaLink.checked.end()) << name;
    }

    const auto direct = lockNamesFor(pty.slavePath());
    EXPECT_EQ(direct.held, std::vector<std::string>{device});
}

// --- Open, close and the lock folder -------------------------------------------

TEST(UucpLock, LiveHolderRefusesStaleIsReplacedUnknownIsLeftAlone)
{
    PtyPair pty;
    TempDir devices;
    TempDir locks;
    // COM1 is a link outside /dev: the name of the device it leads to counts.
    devices.link("ttyS0", pty.slavePath());
    const std::string number = pty.slavePath().substr(std::strlen("/dev/pts/"));
    const std::string deviceLock = locks.path() + "/LCK..pts_" + number;

    DigitPidChild live;
    ASSERT_GT(live.pid(), 0);
    const pid_t dead = deadPid();
    ASSERT_GT(dead, 0);
    const std::string ours = ourLockFile();

    enum class After { Untouched, OursWhileOpenThenGone };
    struct Row {
        const char* label;
        std::string name; // the file the row puts in the lock folder
        std::optional<std::string> content;
        long holder;      // the PID reported when refused; 0: opens
        After after;
    };
    const Row rows[] = {
        {"live, ASCII, as minicom writes it", "LCK..pts_" + number, ascii(live.pid()), live.pid(), After::Untouched},
        {"live, binary, first byte a digit", "LCK..pts_" + number, binary(live.pid()), live.pid(), After::Untouched},
        {"live, QLockFile's form", "LCK..pts_" + number, std::to_string(live.pid()) + "\nqtprogram\nhost\n", live.pid(), After::Untouched},
        {"live, under the last component only", "LCK.." + number, ascii(live.pid()), live.pid(), After::Untouched},
        {"live, under minicom's name for the link", "LCK..ttyS0", ascii(live.pid()), live.pid(), After::Untouched},
        {"no lock file", "LCK..pts_" + number, std::nullopt, 0, After::OursWhileOpenThenGone},
        {"dead process, ASCII", "LCK..pts_" + number, ascii(dead), 0, After::OursWhileOpenThenGone},
        {"dead process, binary", "LCK..pts_" + number, binary(dead), 0, After::OursWhileOpenThenGone},
        {"our own PID, left over", "LCK..pts_" + number, ours, 0, After::OursWhileOpenThenGone},
        {"live, text after the PID (older minicom)", "LCK..pts_" + number,
         std::to_string(live.pid()) + " minicom root\n", live.pid(), After::Untouched},
        {"unknown form", "LCK..pts_" + number, "not a pid", 0, After::Untouched},
        // Still empty after a moment: its holder never wrote it.
        {"empty", "LCK..pts_" + number, "", 0, After::OursWhileOpenThenGone},
        // Names our program, but its PID runs another one now.
        {"ours, its PID now another program's", "LCK..pts_" + number, ascii(live.pid()) + "project1-cli\nhost\n", 0,
         After::OursWhileOpenThenGone},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string file = locks.path() + "/" + row.name;
        if (row.content)
            writeFile(file, *row.content);
        {
            ComPort port{serial::Folders{devices.path(), locks.path()}};
            const auto st = port.open("1");
            if (row.holder != 0) {
                EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
                EXPECT_EQ(st.holderPid, row.holder);
                EXPECT_NE(st.what.find(std::to_string(row.holder)), std::string::npos) << st.what;
                EXPECT_TRUE(otherCanLock(pty.slavePath())) << "the device is not held";
                if (file != deviceLock) {
                    EXPECT_FALSE(contentOf(deviceLock)) << "nothing left behind";
                }
            } else {
                ASSERT_TRUE(st.ok()) << st.what;
                EXPECT_EQ(contentOf(file), row.after == After::Untouched ? row.content : ours);
                port.close();
                EXPECT_FALSE(contentOf(deviceLock) && row.after == After::OursWhileOpenThenGone) << "removed on close";
                // Once more, and this time the object dies with the port open.
                if (row.after == After::OursWhileOpenThenGone) {
                    ASSERT_TRUE(port.open("1").ok());
                    EXPECT_EQ(contentOf(deviceLock), ours);
                }
            }
        }
        EXPECT_EQ(contentOf(file), row.after == After::Untouched ? row.content : std::nullopt) << "after the port died";
        ::unlink(file.c_str());
    }
}

// An empty lock file is a holder between its create and its write: written
// within the moment it is given, it is judged by what it then holds.
TEST(UucpLock, AnEmptyFileWrittenWithinAMomentIsItsHolders)
{
    PtyPair pty;
    TempDir devices;
    TempDir locks;
    devices.link("ttyS0", pty.slavePath());
    const std::string file = locks.path() + "/LCK..pts_" + pty.slavePath().substr(std::strlen("/dev/pts/"));
    DigitPidChild live;
    ASSERT_GT(live.pid(), 0);
    writeFile(file, "");
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writeFile(file, ascii(live.pid()));
    });
    ComPort port{serial::Folders{devices.path(), locks.path()}};
    const auto st = port.open("1");
    writer.join();
    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_EQ(st.holderPid, live.pid());
    EXPECT_EQ(contentOf(file), ascii(live.pid())) << "the holder's file was touched";
}

TEST(UucpLock, NothingIsLeftBehindWhenOpenFailsAfterTheLockFile)
{
    PtyPair pty;
    TempDir locks;
    const std::string number = pty.slavePath().substr(std::strlen("/dev/pts/"));
    ComPort port{serial::Folders{"/nonexistent", locks.path()}};

    // Held with flock only, as picocom does: found after our lock file is made.
    const int held = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto st = port.open(pty.slavePath());
    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_FALSE(contentOf(locks.path() + "/LCK..pts_" + number));
    ::close(held);

    // Not a serial line.
    st = port.open("/dev/null");
    EXPECT_EQ(st.kind, ErrorKind::NotATerminal) << st.what;
    EXPECT_FALSE(contentOf(locks.path() + "/LCK..null"));

    // A port that opens is held under its name, and the next Open releases it.
    ASSERT_TRUE(port.open(pty.slavePath()).ok());
    EXPECT_EQ(contentOf(locks.path() + "/LCK..pts_" + number), ourLockFile());
    EXPECT_FALSE(port.open("/dev/null").ok());
    EXPECT_FALSE(contentOf(locks.path() + "/LCK..pts_" + number));
}

// In a child (EXPECT_EXIT): opens `device` with lock files in `locks` as a
// user who may not write there (nobody, when started as root). Exit code 0
// when Open works, the device is still held, and `file` is as it was.
int openWithLocksIn(const std::string& device, const std::string& locks, const std::string& file)
{
    const auto before = contentOf(file);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 3;
    ComPort port{serial::Folders{"/nonexistent", locks}};
    if (const auto st = port.open(device); !st.ok()) {
        std::fprintf(stderr, "%s\n", st.what.c_str());
        return 4;
    }
    if (otherCanLock(device))
        return 5;
    if (contentOf(file) != before)
        return 6;
    port.close();
    return contentOf(file) == before && otherCanLock(device) ? 0 : 7;
}

TEST(UucpLock, PortStillOpensWhenTheLockFolderCannotBeWritten)
{
    PtyPair pty;
    TempDir top;
    const std::string number = pty.slavePath().substr(std::strlen("/dev/pts/"));
    const bool root = ::geteuid() == 0;
    // Nobody may use the pseudo-terminal and look into the folders.
    if (root) {
        ASSERT_EQ(::chown(pty.slavePath().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);

    const std::string missing = top.path() + "/missing";
    const std::string notAFolder = top.path() + "/file";
    writeFile(notAFolder, "");
    const std::string readOnly = top.path() + "/read-only";
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    // Another user's stale lock file in a folder like /var/lock: not ours to replace.
    const std::string sticky = top.path() + "/sticky";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string stale = sticky + "/LCK..pts_" + number;
    writeFile(stale, ascii(deadPid()));

    struct Row {
        const char* label;
        std::string folder;
        bool needsRoot;
    };
    const Row rows[] = {
        {"missing", missing, false},
        {"a file, not a folder", notAFolder, false},
        {"read-only", readOnly, false},
        {"another user's stale file in a sticky folder", sticky, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.needsRoot && !root)
            continue;
        if (row.needsRoot) {
            ASSERT_EQ(::chown(stale.c_str(), 1, 1), 0);
        }
        EXPECT_EXIT(std::_Exit(openWithLocksIn(pty.slavePath(), row.folder, row.folder + "/LCK..pts_" + number)),
                    ::testing::ExitedWithCode(0), "");
    }
    if (!root)
        GTEST_SKIP() << "the sticky folder case needs root to play two users";
}

} // namespace

namespace {

// The steps of one Open held while the test does something in between.
struct HeldStep {
    static inline std::string wanted;
    static inline std::function<void(const std::string&)> action;
    static void hook(std::string_view step, const std::string& file)
    {
        if (step != wanted || !action)
            return;
        auto once = std::move(action);
        action = nullptr;
        once(file);
    }
};

} // namespace

TEST(UucpLock, AProcessHeldBeforeRetiringAStaleFileNeverRemovesTheNextHoldersFile)
{
    PtyPair pty;
    TempDir locks;
    const serial::Folders folders{"/dev", locks.path(), "/sys", "/proc"};
    const std::string deviceLock = locks.path() + "/LCK..pts_" + pty.slavePath().substr(std::strlen("/dev/pts/"));
    const pid_t dead = deadPid();
    ASSERT_GT(dead, 0);
    writeFile(deviceLock, ascii(dead));

    // While this process is held between judging the file stale and
    // retiring it, another one replaces the stale file and opens the port.
    int opened[2], release[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t other = -1;
    char otherOpened = '?';
    HeldStep::wanted = "stale";
    HeldStep::action = [&](const std::string&) {
        other = ::fork();
        if (other == 0) {
            serial::posix::setLockStepHook(nullptr);
            ComPort port(folders);
            const char ok = port.open(pty.slavePath()).ok() ? '1' : '0';
            char go = 0;
            if (::write(opened[1], &ok, 1) != 1 || ::read(release[0], &go, 1) < 0)
                ::_exit(2);
            port.close();
            ::_exit(0);
        }
        if (other > 0 && ::read(opened[0], &otherOpened, 1) != 1)
            otherOpened = '?';
    };
    serial::posix::setLockStepHook(&HeldStep::hook);
    ComPort port(folders);
    const auto st = port.open(pty.slavePath());
    serial::posix::setLockStepHook(nullptr);
    ASSERT_GT(other, 0) << "the held step was never reached";
    EXPECT_EQ(otherOpened, '1') << "the other process could not open the port";

    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_EQ(st.holderPid, other);
    EXPECT_EQ(contentOf(deviceLock).value_or("(no lock file)").substr(0, 11), ascii(other))
        << "the port is held, but its holder's lock file was removed";

    const char go = 'x';
    EXPECT_EQ(::write(release[1], &go, 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(contentOf(deviceLock)) << "the holder's own file goes when it closes";
    for (int fd : {opened[0], opened[1], release[0], release[1]})
        ::close(fd);
    EXPECT_TRUE(std::filesystem::is_empty(locks.path())) << "the retired file was left in the lock folder";
}

TEST(UucpLock, AFileRemovedBeforeTheFlockIsMadeAgainOnceThePortIsOurs)
{
    PtyPair pty;
    TempDir locks;
    const std::string deviceLock = locks.path() + "/LCK..pts_" + pty.slavePath().substr(std::strlen("/dev/pts/"));
    // Another process, mistaking ours for stale, removes it between our
    // writing it and the device's flock.
    HeldStep::wanted = "created";
    HeldStep::action = [](const std::string& file) { ::unlink(file.c_str()); };
    serial::posix::setLockStepHook(&HeldStep::hook);
    ComPort port({"/dev", locks.path(), "/sys", "/proc"});
    const auto st = port.open(pty.slavePath());
    serial::posix::setLockStepHook(nullptr);
    ASSERT_TRUE(st.ok()) << st.what;
    EXPECT_FALSE(HeldStep::action) << "the held step was never reached";
    EXPECT_EQ(contentOf(deviceLock).value_or("(no lock file)"), ourLockFile());
    port.close();
    EXPECT_FALSE(contentOf(deviceLock));
}

// Open never touches an active system console. The tests stage a sysfs of
// their own and make a pseudo-terminal the "console" by writing its device
// number into the staged dev file; no real console is ever opened.
#include "serial/comport.h"
#include "serial/comport_posix.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using serial::ComPort;
using serial::ErrorKind;

namespace {

std::string devText(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "\n"; }

dev_t deviceOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_rdev : 0;
}

// <root>/class/tty/<entry>/<file> with the given content.
void stage(const TempDir& root, const std::string& entry, const std::string& file, const std::string& content)
{
    const auto folder = std::filesystem::path(root.path()) / "class" / "tty" / entry;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / file) << content;
}

// Counts the opens of one file (inotify IN_OPEN), to show that a refused
// device was not even opened.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            m_watch = ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool ready() const { return m_fd >= 0 && m_watch >= 0; }
    int opens() const
    {
        alignas(inotify_event) char buffer[4096];
        int count = 0;
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN)
                    ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

struct ConsoleFixture : ::testing::Test {
    TempDir sys;
    TempDir devices;
    PtyPair console; // stands in for the machine's console
    PtyPair other;   // an ordinary line

    void SetUp() override
    {
        stage(sys, "console", "active", "tty0 ttyS0\n");
        stage(sys, "console", "dev", "5:1\n");
        stage(sys, "tty0", "dev", "4:0\n");
        stage(sys, "ttyS0", "dev", devText(deviceOf(console.slavePath())));
    }
    ComPort portWith(const std::string& deviceFolder) { return ComPort{serial::Folders{deviceFolder, "", sys.path()}}; }
};

TEST_F(ConsoleFixture, TheConsoleIsRefusedByAnyNameAndNeverOpened)
{
    // Another program left it cooked at 38400; that must stay so.
    termios before{};
    ASSERT_EQ(tcgetattr(console.slave(), &before), 0);
    before.c_lflag |= ICANON | ECHO;
    cfsetispeed(&before, B38400);
    cfsetospeed(&before, B38400);
    ASSERT_EQ(tcsetattr(console.slave(), TCSANOW, &before), 0);

    devices.link("ttyS0", console.slavePath());   // COM1, as on a server
    devices.link("serial0", console.slavePath()); // a link of another name
    struct Row {
        const char* label;
        std::string typed;
    };
    const Row rows[] = {
        {"COM1", "1"},
        {"the device itself", console.slavePath()},
        {"a link of another name", devices.path() + "/serial0"},
    };
    OpenWatch watch(console.slavePath());
    ASSERT_TRUE(watch.ready());
    ComPort port = portWith(devices.path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto st = port.open(row.typed);
        EXPECT_EQ(st.kind, ErrorKind::Console) << st.what;
        EXPECT_EQ(port.state(), ComPort::State::Failed);
    }
    EXPECT_EQ(watch.opens(), 0) << "a console is judged before anything opens it";
    termios after{};
    ASSERT_EQ(tcgetattr(console.slave(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B38400));
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    int exclusive = 0;
    ASSERT_EQ(::ioctl(console.slave(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);

    // The watch sees opens: an ordinary open of the same device shows.
    const int fd = ::open(console.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(watch.opens(), 1);
}

TEST_F(ConsoleFixture, ADeviceThatMerelyCarriesTheNameOpens)
{
    // Here ttyS0 is the ordinary line, while the console is another device.
    devices.link("ttyS0", other.slavePath());
    ComPort port = portWith(devices.path());
    const auto st = port.open("1");
    EXPECT_TRUE(st.ok()) << st.what;
}

TEST_F(ConsoleFixture, TheTerminalAnActiveEntryNamesIsAConsoleToo)
{
    // console/active names tty0, whose own active file names the terminal in
    // front: here the "console" pseudo-terminal.
    stage(sys, "console", "active", "tty0\n");
    stage(sys, "tty0", "active", "tty7\n");
    stage(sys, "tty7", "dev", devText(deviceOf(console.slavePath())));
    std::filesystem::remove_all(std::filesystem::path(sys.path()) / "class/tty/ttyS0");
    ComPort port = portWith(devices.path());
    EXPECT_EQ(port.open(console.slavePath()).kind, ErrorKind::Console);
    EXPECT_TRUE(port.open(other.slavePath()).ok());
}

TEST(ConsoleLookup, WithoutSysfsOnlyTheFixedConsolesCount)
{
    TempDir emptySys;
    PtyPair pty;
    EXPECT_TRUE(serial::posix::activeConsoles(emptySys.path()).empty());
    ComPort port{serial::Folders{"/nonexistent", "", emptySys.path()}};
    EXPECT_TRUE(port.open(pty.slavePath()).ok());
}

TEST(ConsoleLookup, DevFilesAndNamesAreReadWithCare)
{
    TempDir sys;
    stage(sys, "console", "active", "ttyS0 ../../etc ttyGarbage ttyS1 ttyS0\n");
    stage(sys, "ttyS0", "dev", "4:64\n");
    stage(sys, "ttyS1", "dev", "4:65\n");
    stage(sys, "ttyGarbage", "dev", "not a number\n");
    const std::vector<dev_t> found = serial::posix::activeConsoles(sys.path());
    EXPECT_EQ(found, (std::vector<dev_t>{makedev(4, 64), makedev(4, 65)}));
}

TEST(ConsoleLookup, FixedConsolesAndVirtualTerminalsByNumber)
{
    struct Row {
        unsigned int major;
        unsigned int minor;
        bool console;
        const char* label;
    };
    const Row rows[] = {
        {5, 0, true, "/dev/tty"},
        {5, 1, true, "/dev/console"},
        {5, 2, false, "/dev/ptmx"},
        {4, 0, true, "/dev/tty0"},
        {4, 1, true, "/dev/tty1"},
        {4, 63, true, "/dev/tty63"},
        {4, 64, false, "/dev/ttyS0, not active"},
        {4, 65, true, "/dev/ttyS1, active"},
        {188, 0, false, "/dev/ttyUSB0"},
        {136, 3, false, "/dev/pts/3"},
    };
    const std::vector<dev_t> active{makedev(4, 65)};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(serial::posix::isConsole(makedev(row.major, row.minor), active), row.console);
    }
}

} // namespace

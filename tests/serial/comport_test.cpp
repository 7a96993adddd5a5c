/*
 * Runs a ComPort against pseudo-terminals, so that opening, line settings, locking, time-outs and
 * hang-ups are checked without serial hardware. The LineSettings cases work on termios records
 * alone. Elsewhere the port opens a pty's slave side, while the test uses the pty object as the
 * far end of the line and its own slave descriptor as a second view of the same terminal.
 * PortFixture cases get COM3 linked to a fresh pty; the others build their own port. Elapsed times
 * are checked with slack around one-second time-outs, and leaks by counting descriptors.
 */
#include "serial/comport.h"
#include "serial/comport_posix.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

using serial::ComPort;
using serial::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

// Measured on the steady clock, so setting the system time during a test cannot distort a result.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The count includes the descriptor opendir itself holds while reading, so it is one too high.
// That cancels out when two results are compared, which is the only way to use it.
int openDescriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    // Descriptor entries are plain numbers, so the dot test drops just "." and "..".
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count;
}

// A folder of device links: COM<n> of the port under test resolves into it.
struct PortFixture : ::testing::Test {
    // Order matters: port is built from devices.path(), so devices must come first. Members die in
    // reverse, so the port closes while its pty and link folder still exist.
    TempDir devices;
    PtyPair pty;
    ComPort port{serial::Folders{devices.path(), ""}};

    // COM numbers start at 1 and ttyS numbers at 0, so COM3 is ttyS2.
    void SetUp() override { devices.link("ttyS2", pty.slavePath()); }
    // ASSERT macros need a void function and leave only this helper when they fail; the calling
    // test then goes on with whatever state the port is in.
    void openCom3()
    {
        const auto st = port.open("3");
        ASSERT_TRUE(st.ok()) << st.what;
        ASSERT_TRUE(port.isOpen());
    }
};

// --- line settings, checked on the record handed to tcsetattr -------------

TEST(LineSettings, MakesTheLineRawAt9600EightNoneOne)
{
    // Starts with the opposite of what Open wants, so each check below shows a flag being changed
    // and not one that was right from the start. HUPCL is the exception: it has to survive.
    termios cooked{};
    cooked.c_iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT | INPCK | ISTRIP;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    cooked.c_cflag = CS7 | PARENB | PARODD | CSTOPB | HUPCL;
    cooked.c_cc[VMIN] = 1;
    cooked.c_cc[VTIME] = 5;
    cfsetispeed(&cooked, B115200);
    cfsetospeed(&cooked, B115200);

    for (const bool rtscts : {false, true}) {
        SCOPED_TRACE(rtscts ? "CRTSCTS on" : "CRTSCTS off");
        termios before = cooked;
        if (rtscts)
            before.c_cflag |= CRTSCTS;
        const auto t = serial::posix::withLineSettings(before, serial::kOpenLineSettings);
        ASSERT_TRUE(t);
        // The byte size is a field of several bits, so it is masked with CSIZE and compared whole;
        // CS7 and CS8 have a bit in common.
        EXPECT_EQ(t->c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(t->c_cflag & (PARENB | PARODD | CSTOPB), 0u);
        // CREAD turns the receiver on, and CLOCAL makes the line ignore carrier detect, so a
        // device that never raises it still works.
        EXPECT_EQ(t->c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(t->c_cflag & HUPCL, tcflag_t(HUPCL)) << "other settings stay as reported";
        EXPECT_EQ(t->c_cflag & CRTSCTS, 0u) << "hardware flow control is turned off, never inherited";
        EXPECT_EQ(t->c_iflag & (IXON | IXOFF | IXANY | ICRNL | INPCK | ISTRIP | BRKINT), 0u);
        EXPECT_EQ(t->c_oflag & OPOST, 0u);
        EXPECT_EQ(t->c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
        // With VMIN and VTIME both 0 the kernel's read returns at once with whatever is there, so
        // the waiting for a time-out has to happen in the port's own code.
        EXPECT_EQ(t->c_cc[VMIN], 0);
        EXPECT_EQ(t->c_cc[VTIME], 0);
        EXPECT_EQ(cfgetispeed(&*t), speed_t(B9600));
        EXPECT_EQ(cfgetospeed(&*t), speed_t(B9600));
        // The way back: the record just made must translate into the same settings it was made
        // from.
        EXPECT_EQ(serial::posix::lineSettingsOf(*t), serial::kOpenLineSettings);
        EXPECT_TRUE(serial::posix::settingsTook(*t, *t));
    }
}

// tcsetattr reports success when it could make any one of the requested changes, so only comparing
// a read-back shows that all took. Each step starts again from the wanted record and spoils a
// single setting.
TEST(LineSettings, ReadBackMismatchIsCaught)
{
    termios base{};
    const auto wanted = serial::posix::withLineSettings(base, serial::kOpenLineSettings);
    ASSERT_TRUE(wanted);
    termios got = *wanted;
    cfsetospeed(&got, B19200);
    EXPECT_FALSE(serial::posix::settingsTook(*wanted, got));
    got = *wanted;
    got.c_iflag |= IXON;
    EXPECT_FALSE(serial::posix::settingsTook(*wanted, got));
    got = *wanted;
    got.c_cflag |= CSTOPB;
    EXPECT_FALSE(serial::posix::settingsTook(*wanted, got));
    got = *wanted;
    got.c_cflag |= CRTSCTS;
    EXPECT_FALSE(serial::posix::settingsTook(*wanted, got)) << "a driver that keeps RTS/CTS on";
    // 12345 has no termios speed constant and 9 bits is more than CS8, the largest size. Both give
    // an empty result, not the nearest match.
    EXPECT_FALSE(serial::posix::withLineSettings(base, {12345, 8, 0, 0})) << "no such baud rate";
    EXPECT_FALSE(serial::posix::withLineSettings(base, {9600, 9, 0, 0})) << "no such byte size";
}

// --- Open on a pseudo-terminal ---------------------------------------------

TEST_F(PortFixture, OpenSetsLineAndTimeoutsAndReadsThemBack)
{
    // Left by another program: cooked, XON/XOFF on, with or without
    // hardware flow control (a pseudo-terminal keeps CRTSCTS as set).
    for (const bool rtscts : {true, false}) {
        SCOPED_TRACE(rtscts ? "CRTSCTS on" : "CRTSCTS off");
        termios t{};
        // Settings belong to the terminal, not to a descriptor, so this descriptor can prepare the
        // line before the port opens it and inspect it afterwards.
        ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
        t.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
        t.c_lflag |= ICANON | ECHO;
        t.c_oflag |= OPOST;
        // Set or cleared explicitly, since both passes use the same terminal and the second must
        // not depend on what the first left.
        t.c_cflag = rtscts ? (t.c_cflag | CRTSCTS) : (t.c_cflag & ~CRTSCTS);
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);

        openCom3();
        EXPECT_EQ(port.portName(), "\\\\.\\COM3");
        // The link's own path is reported, not the slave device it leads to.
        EXPECT_EQ(port.devicePath(), devices.path() + "/ttyS2");
        EXPECT_EQ(port.dcb(), serial::kOpenLineSettings);
        // The extra parentheses keep the macro from splitting the braces at their commas. The
        // values of 1000 are milliseconds, as the one-second waits measured further down show.
        EXPECT_EQ(port.timeouts(), (serial::Timeouts{0, 0, 1000, 0, 1000}));

        termios got{};
        ASSERT_EQ(tcgetattr(pty.slave(), &got), 0);
        EXPECT_EQ(cfgetispeed(&got), speed_t(B9600));
        EXPECT_EQ(cfgetospeed(&got), speed_t(B9600));
        EXPECT_EQ(got.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(got.c_cflag & CRTSCTS, 0u) << "no hardware flow control, whatever the line had";
        EXPECT_EQ(got.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
        EXPECT_EQ(got.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(got.c_oflag & OPOST, 0u);
        port.close();
    }
}

TEST_F(PortFixture, DevicePathIsTakenAsItStands)
{
    const auto st = port.open(pty.slavePath());
    ASSERT_TRUE(st.ok()) << st.what;
    EXPECT_EQ(port.devicePath(), pty.slavePath());
}

struct BadTarget {
    const char* label;
    std::string typed; // what is typed; "@" stands for the test folder
    ErrorKind kind;
};

TEST(OpenFailure, EachBadTargetLeavesThePortFailedAndUntouched)
{
    TempDir dir;
    // Its content is compared at the end, to show that no failed Open truncated the file or wrote
    // to it.
    const std::string file = dir.path() + "/regular";
    { std::ofstream(file) << "keep me"; }
    // Opening a FIFO for one direction normally blocks until the other end appears, which the time
    // limit in the loop would catch.
    ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir.path() + "/folder").c_str(), 0700), 0);
    dir.link("dangling", dir.path() + "/nothing-here");
    dir.link("tofile", file);
    dir.link("ttyS0", file); // COM1 leads to a regular file

    // COM7 would be ttyS6, which the folder lacks, while COM1 does have a link and so gets as far
    // as the terminal check.
    const BadTarget cases[] = {
        {"initial zero", "0", ErrorKind::NoDevice},
        {"empty", "", ErrorKind::NoDevice},
        {"leading space", " 3", ErrorKind::NoDevice},
        {"letters", "abc", ErrorKind::NoDevice},
        {"missing com port", "7", ErrorKind::NoDevice},
        {"com port that is a file", "1", ErrorKind::NotATerminal},
        {"regular file", file, ErrorKind::NotATerminal},
        {"fifo", dir.path() + "/fifo", ErrorKind::NotATerminal},
        {"directory", dir.path() + "/folder", ErrorKind::NotATerminal},
        {"dev null", "/dev/null", ErrorKind::NotATerminal},
        {"dangling link", dir.path() + "/dangling", ErrorKind::NoDevice},
        {"link to file", dir.path() + "/tofile", ErrorKind::NotATerminal},
    };
    // One port serves all rows: the first Open starts from an unused port, the later ones from a
    // failed one.
    ComPort port{serial::Folders{dir.path(), ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = Clock::now();
        const auto st = port.open(c.typed);
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(st.kind, c.kind) << st.what;
        EXPECT_EQ(port.state(), ComPort::State::Failed);
        EXPECT_LT(secondsSince(start), 0.5) << "nothing blocks";
        // -1 means there is no port to ask, as distinct from 0 for an empty receive queue.
        EXPECT_EQ(port.bytesWaiting(), -1);
    }
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me");
}

// --- exclusivity -------------------------------------------------------------

bool exclusiveModeSet(int fd)
{
    // The exclusive flag belongs to the terminal, so any descriptor on it shows what another one
    // set. A failed ioctl counts as not set.
    int excl = 0;
    return ::ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
}

TEST_F(PortFixture, PortIsHeldExclusivelyAndReleasedOnReopenAndClose)
{
    // Baseline: the lock is free beforehand, so the refusals below are the port's doing.
    ASSERT_TRUE(otherCanLock(pty.slavePath()));
    openCom3();
    EXPECT_FALSE(otherCanLock(pty.slavePath()));
    EXPECT_TRUE(exclusiveModeSet(pty.slave()));

    // A second Open of the same port releases the first handle and succeeds.
    openCom3();
    EXPECT_FALSE(otherCanLock(pty.slavePath()));

    // Switching to another port lets go of the first.
    PtyPair other;
    const auto st = port.open(other.slavePath());
    ASSERT_TRUE(st.ok()) << st.what;
    EXPECT_TRUE(otherCanLock(pty.slavePath()));
    // The fixture still has this terminal open, so the flag would not vanish with the port's
    // descriptor; it has to be cleared before the port lets go.
    EXPECT_FALSE(exclusiveModeSet(pty.slave()));
    EXPECT_FALSE(otherCanLock(other.slavePath()));

    // A slip that names no device touches nothing: the port stays held.
    EXPECT_FALSE(port.open("0").ok());
    EXPECT_FALSE(otherCanLock(other.slavePath()));
    EXPECT_TRUE(port.isOpen());
    // A failed Open of a device leaves nothing held.
    EXPECT_FALSE(port.open("/nonexistent/ttyUSB9").ok());
    EXPECT_TRUE(otherCanLock(other.slavePath()));
}

TEST_F(PortFixture, PortHeldByAnotherProgramIsRefusedAndTheirHoldKept)
{
    // Held with flock, as picocom does.
    const int held = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto st = port.open("3");
    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_EQ(port.state(), ComPort::State::Failed);
    ::close(held); // releases that lock

    // Held with TIOCEXCL only, which does not stop root by itself.
    ASSERT_EQ(::ioctl(pty.slave(), TIOCEXCL), 0);
    st = port.open("3");
    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_TRUE(exclusiveModeSet(pty.slave())) << "their exclusive mode is left alone";
    EXPECT_EQ(st.holderPid, ::getpid()) << "the process that has the pseudo-terminal open";
    EXPECT_FALSE(st.noHolder);
    // With the flag gone the same port opens, which shows that the flag alone caused the refusal.
    ASSERT_EQ(::ioctl(pty.slave(), TIOCNXCL), 0);
    openCom3();
}

TEST_F(PortFixture, APseudoTerminalLeftExclusiveByAProgramThatEndedSaysSo)
{
    // A program killed while it held the line: its descriptor is gone, the
    // mode stays as long as the far side is open.
    ASSERT_EQ(::ioctl(pty.slave(), TIOCEXCL), 0);
    // Leaves the slave side open nowhere while the master stays, so a search for the holder finds
    // no process.
    pty.closeSlave();
    const auto st = port.open("3");
    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_TRUE(st.noHolder) << st.what;
    EXPECT_EQ(st.holderPid, 0);
    EXPECT_NE(st.what.find("no process has it open"), std::string::npos) << st.what;
}

TEST_F(PortFixture, CloseGivesBackTheLineSettingsOpenFound)
{
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL;
    cfsetispeed(&before, B38400);
    cfsetospeed(&before, B38400);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
    // Read again after setting, so the comparison uses what the terminal really stored and not
    // what was asked for.
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    openCom3();
    ASSERT_TRUE(port.write(std::string_view("$KE,UD,GET\r\n")).status.ok());
    port.close();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B38400));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    // The line is 12 bytes long; asking for 13 lets a surplus byte show.
    EXPECT_EQ(pty.receive(13, 300), "$KE,UD,GET\r\n") << "the line sent before close arrives";
}

// --- time-outs ----------------------------------------------------------------

TEST_F(PortFixture, ReadWaitsForTheTotalTimeoutWithNoIntervalTimeout)
{
    openCom3();
    char buffer[65];

    auto start = Clock::now();
    auto r = port.read(buffer);
    double took = secondsSince(start);
    EXPECT_TRUE(r.status.ok()) << r.status.what;
    // A read that times out empty is a success with count 0. A write that times out is an error,
    // as the next test shows.
    EXPECT_EQ(r.count, 0u);
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);

    // A short reply does not end the read early.
    ASSERT_TRUE(pty.send("#UD,hi\r\n"));
    start = Clock::now();
    r = port.read(buffer);
    took = secondsSince(start);
    EXPECT_EQ(std::string(buffer, r.count), "#UD,hi\r\n");
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);

    // A full buffer returns at once.
    ASSERT_TRUE(pty.send(std::string(65, 'x')));
    start = Clock::now();
    r = port.read(buffer);
    EXPECT_EQ(r.count, 65u);
    EXPECT_LT(secondsSince(start), 0.5);
}

TEST_F(PortFixture, WriteHandsOverEveryByteAndTimesOutWhenTheLineIsStuck)
{
    openCom3();
    const std::string line = "$KE,UD,GET\r\n";
    auto w = port.write(line);
    EXPECT_TRUE(w.status.ok()) << w.status.what;
    EXPECT_EQ(w.count, line.size());
    EXPECT_EQ(pty.receive(line.size(), 2000), line);

    // Nobody reads the other side: the queues fill and the write gives up.
    const std::string big(512 * 1024, 'a');
    const auto start = Clock::now();
    w = port.write(big);
    const double took = secondsSince(start);
    EXPECT_EQ(w.status.kind, ErrorKind::TimedOut) << w.status.what;
    EXPECT_LT(w.count, big.size());
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);
}

TEST_F(PortFixture, PurgeDropsWhatWaitsInTheReceiveQueue)
{
    openCom3();
    ASSERT_TRUE(pty.send("stale answer\r\n"));
    // Bytes from the far side may take a moment to reach the receive queue, so the test polls for
    // all 14 of them, with a limit in case they never come.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (port.bytesWaiting() < 14 && Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(port.bytesWaiting(), 14);
    EXPECT_TRUE(port.purge().ok());
    EXPECT_EQ(port.bytesWaiting(), 0);
}

TEST_F(PortFixture, AWriteThatFailsOnAPseudoTerminalKeepsWhatItHandedOver)
{
    openCom3();
    // Nobody reads the far side: the write times out with most of it queued.
    const std::string big(512 * 1024, 'a');
    const auto w = port.write(big);
    ASSERT_EQ(w.status.kind, ErrorKind::TimedOut) << w.status.what;
    EXPECT_TRUE(port.isOpen()) << "a time-out is no hang-up";

    // A pseudo-terminal's output queue is the far side's input, which also
    // holds lines reported sent before: nothing is flushed, and what the
    // failed write handed over arrives, no more and no less.
    const std::string later = pty.receive(big.size(), 1000);
    EXPECT_EQ(later.size(), w.count) << "bytes handed over by the failed write were thrown away";

    // The next line follows it whole.
    const std::string line = "$KE,UD,SET,abc\r\n";
    const auto next = port.write(line);
    ASSERT_TRUE(next.status.ok()) << next.status.what;
    // Room for far more than the line is offered, so leftovers of the failed write would show up
    // here.
    EXPECT_EQ(pty.receive(big.size(), 500), line);
}

TEST(HangUp, EndsTheCallAtOnceAndLetsGoOfThePort)
{
    using Call = std::function<serial::Status(ComPort&)>;
    // Each entry reduces its call to a Status, so one loop can hold all three to the same rules.
    const std::pair<const char*, Call> calls[] = {
        {"read", [](ComPort& p) { char b[65]; return p.read(b).status; }},
        {"write", [](ComPort& p) { return p.write(std::string_view("$KE,UD,GET\r\n")).status; }},
        {"purge", [](ComPort& p) { return p.purge(); }},
    };
    for (const auto& [label, call] : calls) {
        SCOPED_TRACE(label);
        PtyPair pty;
        ComPort port{serial::Folders{"/nonexistent", ""}};
        const auto opened = port.open(pty.slavePath());
        ASSERT_TRUE(opened.ok()) << opened.what;
        ASSERT_TRUE(pty.send("#UD,"));
        pty.hangUp(); // as when a USB adapter is pulled
        // Counted after the hang-up, so descriptors the pty object may close in it do not enter
        // the difference.
        const int withPort = openDescriptors();

        const auto start = Clock::now();
        const auto st = call(port);
        EXPECT_EQ(st.kind, ErrorKind::HungUp) << st.what;
        EXPECT_LT(secondsSince(start), 0.5) << "a hung-up line must not hold the call to its deadline";
        // The stale descriptor would keep the device's name taken.
        EXPECT_EQ(port.state(), ComPort::State::Failed);
        EXPECT_EQ(openDescriptors(), withPort - 1) << "the descriptor is closed at once";
        char buffer[8];
        // The hang-up is reported once; later calls find no open port.
        EXPECT_EQ(port.read(buffer).status.kind, ErrorKind::NotOpen);
        EXPECT_EQ(port.write(std::string_view("x")).status.kind, ErrorKind::NotOpen);
    }
}

TEST(NoPort, EveryCallFailsAtOnceInBothNoneAndFailedStates)
{
    TempDir empty;
    ComPort port{serial::Folders{empty.path(), ""}};
    for (const bool afterFailedOpen : {false, true}) {
        SCOPED_TRACE(afterFailedOpen ? "failed" : "none");
        if (afterFailedOpen) {
            EXPECT_FALSE(port.open("0").ok());
        }
        EXPECT_EQ(port.state(), afterFailedOpen ? ComPort::State::Failed : ComPort::State::None);
        char buffer[8];
        const auto start = Clock::now();
        EXPECT_EQ(port.read(buffer).status.kind, ErrorKind::NotOpen);
        EXPECT_EQ(port.read(buffer).count, 0u);
        EXPECT_EQ(port.write(std::string_view("x")).status.kind, ErrorKind::NotOpen);
        EXPECT_EQ(port.purge().kind, ErrorKind::NotOpen);
        // The limit covers all four calls together, so none of them can have waited for a
        // one-second time-out.
        EXPECT_LT(secondsSince(start), 0.2);
    }
}

// --- resources ------------------------------------------------------------------

TEST_F(PortFixture, AThousandOpensHoldOneDescriptor)
{
    const int before = openDescriptors();
    // There is no close in between: each Open must release the descriptor of the one before. A
    // leak of one per Open would end at before + 1000 instead of before + 1.
    for (int i = 0; i < 1000; ++i) {
        const auto st = port.open("3");
        ASSERT_TRUE(st.ok()) << "open #" << i << ": " << st.what;
    }
    EXPECT_EQ(openDescriptors(), before + 1);
    port.close();
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace

// The reason under each error message: a table over every kind of serial
// status, then the statuses real failures produce, through the same
// functions both front ends and the command-line program use.
#include "core/Advice_posix.h"
#include "core/Messages.h"
#include "serial/comport.h"
#include "serial/holders.h"
#include "tools/simmodule.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

using serial::ErrorKind;
using serial::Status;

// GoogleTest finds this by argument-dependent lookup, so it stands beside Message, outside the
// unnamed namespace. A failed comparison of two whole Messages then prints kind, text and reason.
inline void PrintTo(const Message& m, std::ostream* os)
{
    *os << (m.kind == MessageKind::Error ? "Error \"" : "Information \"") << m.text << "\" reason \"" << m.reason << '"';
}

namespace {

using advice::posix::permissionAdvice;
using advice::posix::RefusedFile;

// <base>/<path> as a relative link to <base>/<target> (made as a folder), as sysfs has them.
void sysLink(const std::string& base, const std::string& path, const std::string& target)
{
    const std::filesystem::path from = base + "/" + path;
    const std::filesystem::path to = base + "/" + target;
    // create_symlink makes no folders, so the link's parent has to exist first. The target is made
    // as well, so the finished link never dangles. Folders left by an earlier call are simply
    // reused.
    std::filesystem::create_directories(from.parent_path());
    std::filesystem::create_directories(to);
    // The link text is relative to the folder holding the link, so the tree resolves wherever the
    // temporary folder lies: dev/char/239:0 gets
    // ../../devices/platform/70006000.serial/tty/ttyTHS0.
    std::filesystem::create_symlink(std::filesystem::relative(to, from.parent_path()), from);
}

struct ReasonCase {
    const char* label;
    Status status;
    std::string device;
    std::vector<std::string> says; // each must be in the reason
};

// In the same namespace as ReasonCase so that GoogleTest finds it; without it a failing case would
// be shown as the raw bytes of the struct.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.label; }

// Builds the status a port operation would return, without a port. A holder of 0 stands for a
// process that is not known; what carries the system's own words, which the Io row expects to see
// in its reason.
Status failed(ErrorKind kind, long holder = 0, std::string what = {})
{
    Status st = Status::failure(kind, std::move(what));
    st.holderPid = holder;
    return st;
}

// The instantiated cases run as the suite EveryKind/ReasonTable. The plain TEST(ReasonTable, ...)
// cases further down do not use this fixture and form a separate suite, so the shared name does
// not clash.
class ReasonTable : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTable, SaysWhatHappenedAndWhatToDo)
{
    const ReasonCase& c = GetParam();
    const std::string reason = reasonFor(c.status, c.device);
    // Only fragments are compared, so the wording around them can change; each fragment is a fact
    // or a piece of advice the user must still get.
    for (const std::string& part : c.says)
        EXPECT_NE(reason.find(part), std::string::npos) << "\"" << part << "\" not in: " << reason;
    // Open turns flow control off: nothing may blame it; only serial ports get the group advice.
    EXPECT_EQ(reason.find("flow control"), std::string::npos) << reason;
    // The Permission rows name /etc/shadow and /dev/null, neither of them a serial port. A row for
    // a real port in the dialout group would fail here; that advice is tested on its own below.
    if (c.status.kind == ErrorKind::Permission) {
        EXPECT_EQ(reason.find("dialout"), std::string::npos) << reason;
    }
    // One paragraph: it goes under the main text and onto one line of stderr.
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

// The label becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores. To add a case, add a row with its status, its device and the fragments to look
// for.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ReasonTable,
    ::testing::Values(
        ReasonCase{"typed_text_names_nothing", failed(ErrorKind::NoDevice), "", {"neither a port number nor a device path", "/dev/ttyUSB0", "COM3"}},
        ReasonCase{"device_missing", failed(ErrorKind::NoDevice), "/dev/ttyUSB0", {"/dev/ttyUSB0 does not exist", "plugged in"}},
        ReasonCase{"not_a_serial_device", failed(ErrorKind::NotATerminal), "/tmp/file", {"/tmp/file is not a serial port"}},
        ReasonCase{"busy_holder_unknown", failed(ErrorKind::Busy), "/dev/ttyUSB0", {"in use by another program", "Close that program"}},
        ReasonCase{"busy_holder_known", failed(ErrorKind::Busy, 4242), "/dev/ttyUSB0", {"in use by another program (process 4242)"}},
        ReasonCase{"busy_exclusive_no_holder", [] { Status st = failed(ErrorKind::Busy); st.noHolder = true; return st; }(),
                   "/dev/pts/3", {"/dev/pts/3", "exclusive mode", "no program has it open", "Restart"}},
        ReasonCase{"permission_on_a_file", failed(ErrorKind::Permission), "/etc/shadow", {"Permission denied for /etc/shadow", "not a serial port"}},
        ReasonCase{"permission_on_another_device", failed(ErrorKind::Permission), "/dev/null", {"Permission denied for /dev/null", "not a serial port"}},
        ReasonCase{"settings_refused", failed(ErrorKind::Settings), "/dev/ttyUSB1", {"9600 bit/s", "did not accept"}},
        ReasonCase{"no_port_open", failed(ErrorKind::NotOpen), "", {"No port is open", "press Open first"}},
        ReasonCase{"write_timed_out", failed(ErrorKind::TimedOut), "/dev/ttyUSB0", {"did not send the data within 1 second", "cable", "adapter", "module is powered"}},
        ReasonCase{"adapter_unplugged", failed(ErrorKind::HungUp), "/dev/ttyUSB0", {"/dev/ttyUSB0 went away", "unplugged"}},
        ReasonCase{"system_console", failed(ErrorKind::Console), "/dev/ttyAMA0", {"/dev/ttyAMA0 is the system console", "another port"}},
        ReasonCase{"other_system_error", failed(ErrorKind::Io, 0, "tcflush /dev/ttyUSB1: Input/output error"), "/dev/ttyUSB1", {"tcflush /dev/ttyUSB1: Input/output error"}},
        ReasonCase{"windows_name_shown_plainly", failed(ErrorKind::NoDevice), "\\\\.\\COM7", {"COM7 does not exist"}}),
    [](const auto& row) { return std::string(row.param.label); });

// The group advice, for any serial port: the file system is left out, so no
// port of this machine is needed nor looked at.
TEST(ReasonTable, PermissionOnASerialPortNamesItsGroup)
{
    using advice::posix::permissionAdvice;
    using advice::posix::RefusedFile;
    const std::string port = "/dev/ttyUSB0";
    // The flags say, in order, whether the path is a serial port and whether its group may use it;
    // the string is that group. Passing them by hand keeps the result independent of the machine's
    // own groups and devices.
    const std::string reason = permissionAdvice(port, RefusedFile{true, true, "dialout"});
    EXPECT_NE(reason.find("Permission denied for /dev/ttyUSB0"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("not a serial port"), std::string::npos) << reason;
    // $USER must reach the reader unexpanded, since the line is meant to be pasted into a shell.
    EXPECT_NE(reason.find("sudo adduser $USER dialout"), std::string::npos) << reason;
    // A port of root's alone (a console): no group would help.
    const std::string rootOnly = permissionAdvice(port, RefusedFile{true, false, "root"});
    EXPECT_NE(rootOnly.find("only root may use"), std::string::npos) << rootOnly;
    EXPECT_EQ(rootOnly.find("adduser"), std::string::npos) << rootOnly;
    // The first flag wins over the group: even with a usable dialout group, a path that is no
    // serial port gets no group advice.
    EXPECT_NE(permissionAdvice(port, RefusedFile{false, true, "dialout"}).find("not a serial port"), std::string::npos);

}

// Every kind of port that discovery lists gets the group advice, by its
// fixed number or else by what sysfs shows of its tty.
TEST(ReasonTable, EveryListedKindOfPortIsASerialPort)
{
    // Both numbers are needed, because major 4 is shared: 4:64 is a serial port and 4:1 a virtual
    // console.
    const struct {
        const char* label;
        unsigned int major, minor;
        bool serial;
    } numbers[] = {
        {"ttyS0 (8250)", 4, 64, true},
        {"ttyUSB0", 188, 0, true},
        {"ttyACM0", 166, 0, true},
        {"ttyAMA0 (low-density)", 204, 64, true},
        {"ttymxc0 (i.MX)", 207, 16, true},
        {"rfcomm0 (Bluetooth)", 216, 0, true},
        {"tty1 (virtual console)", 4, 1, false},
        {"/dev/tty", 5, 0, false},
        {"pseudo-terminal", 136, 3, false},
        {"/dev/null", 1, 3, false},
    };
    // An empty folder stands in for sysfs, so the verdicts in the loop can come from the device
    // numbers alone.
    TempDir empty;
    for (const auto& n : numbers) {
        EXPECT_EQ(advice::posix::isSerialPort(empty.path(), n.major, n.minor), n.serial) << n.label;
        const std::string reason = permissionAdvice("/dev/x", RefusedFile{n.serial, true, "dialout"});
        // Compares two truth values: the phrase must be missing exactly when the row is a serial
        // port, so a single line checks both directions.
        EXPECT_EQ(reason.find("not a serial port") == std::string::npos, n.serial) << n.label << ": " << reason;
    }

    // A number given out at load time (ttyTHS0, 239:0): a tty with a device
    // and a driver; a virtual tty (240:0) has no device.
    TempDir sys;
    // Together these links give the chain a lookup can follow: dev/char/239:0 leads to ttyTHS0,
    // its device link to 70006000.serial, and the driver link there to serial-tegra.
    sysLink(sys.path(), "devices/platform/70006000.serial/driver", "bus/platform/drivers/serial-tegra");
    sysLink(sys.path(), "devices/platform/70006000.serial/tty/ttyTHS0/device", "devices/platform/70006000.serial");
    sysLink(sys.path(), "dev/char/239:0", "devices/platform/70006000.serial/tty/ttyTHS0");
    // This entry exists but has no device link, which sets it apart from 241:0, where there is no
    // entry at all. Both must be refused.
    sysLink(sys.path(), "dev/char/240:0", "devices/virtual/tty/ttyVirt0");
    EXPECT_TRUE(advice::posix::isSerialPort(sys.path(), 239, 0));
    EXPECT_FALSE(advice::posix::isSerialPort(sys.path(), 240, 0));
    EXPECT_FALSE(advice::posix::isSerialPort(sys.path(), 241, 0)) << "no entry";
    // The number accepted two checks earlier is refused under another root, so the answer depends
    // on the folder passed in, not on 239 being a known number or on an earlier lookup.
    EXPECT_FALSE(advice::posix::isSerialPort(empty.path(), 239, 0)) << "another sysfs";
}

TEST(ReasonTable, PortZeroSaysNumbersStartAtOne)
{
    for (const char* typed : {"0", "COM0", " 0 "}) {
        SCOPED_TRACE(typed);
        // The typed text goes through portNameFor first, as the third argument. Kind and device
        // are the same as for "abc" below, so that argument alone selects between the two reasons.
        const std::string reason = reasonFor(failed(ErrorKind::NoDevice), "", serial::portNameFor(typed));
        EXPECT_NE(reason.find("port numbers start at 1"), std::string::npos) << reason;
    }
    EXPECT_NE(reasonFor(failed(ErrorKind::NoDevice), "", serial::portNameFor("abc")).find("neither a port number"),
              std::string::npos);
}

// Set Data's refusals count in the text: bytes against the limit, where the line break is.
TEST(SetReasons, TooLongGivesTheLimitAndTheTextsBytes)
{
    std::string accents;
    // 450 letters of two bytes make 900 bytes, one over the 899 expected in the reason. A count of
    // characters would see 450 and find the text short enough.
    for (int i = 0; i < 450; ++i)
        accents += "\xC3\xA9"; // é, two bytes each
    const serial::ComPort port;
    const Message m = setMessageFor({userdata::SetResult::TooLong, {}}, port, accents);
    EXPECT_EQ(m.text, Messages::kDataTooLong);
    EXPECT_NE(m.reason.find("holds 900 bytes"), std::string::npos) << m.reason;
    // This check follows the constant, while the next one spells the number out, so a change of
    // the limit cannot pass unnoticed.
    EXPECT_NE(m.reason.find("at most " + std::to_string(userdata::kMaxSetDataSize)), std::string::npos) << m.reason;
    EXPECT_NE(m.reason.find("at most 899"), std::string::npos) << m.reason;
    EXPECT_NE(m.reason.find("\xC3\xA9 takes two bytes"), std::string::npos) << m.reason;
    // Without the text there is no byte count to give, so the general reason is used unchanged.
    EXPECT_EQ(setMessageFor({userdata::SetResult::TooLong, {}}, port).reason, Reasons::kTooLong) << "no text at hand";
    // What Set Data itself gives, before any port is touched.
    EXPECT_EQ(setDataMessage(const_cast<serial::ComPort&>(port), accents).reason, m.reason);
}

TEST(SetReasons, LineBreakSaysWhereItIs)
{
    struct Row {
        std::string data;
        const char* says;
    };
    // Positions count characters, not bytes, and only the first break is named. In the third row
    // the break is at byte offset 5 but is reported after character 3; a break at offset 0 gets
    // its own wording instead of "after character 0".
    const Row rows[] = {
        {"abc\ndef", "after character 3"},
        {"\r\nabc", "at the very start"},
        {"\xC3\xA9t\xC3\xA9\rx", "after character 3"}, // été: three letters, five bytes
        {"a\nb\nc", "after character 1"},
    };
    const serial::ComPort port;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        // The result is handed in, not computed, so this tests the wording and the search for the
        // break, not the decision to refuse.
        const Message m = setMessageFor({userdata::SetResult::LineBreak, {}}, port, row.data);
        EXPECT_EQ(m.text, Messages::kLineBreaks);
        EXPECT_NE(m.reason.find(row.says), std::string::npos) << m.reason;
        EXPECT_NE(m.reason.find("shows it as a space"), std::string::npos) << m.reason;
    }
}

TEST(SetReasons, ZeroByteAndNotSetAreRefusedWithWhy)
{
    const serial::ComPort port;
    struct Row {
        std::string data;
        // Selects the name the reason uses for the input: DATA for a command-line argument, Data:
        // for the window's box.
        Reasons::DataFrom from;
        const char* text;
        std::vector<std::string> says;
    };
    // The explicit lengths matter: a std::string built from the bare literal would end at the zero
    // byte, leaving "ab" and nothing to refuse.
    const Row rows[] = {
        {std::string("ab\0cd", 5), Reasons::DataFrom::Argument, Messages::kZeroByte, {"DATA has a zero byte after character 2"}},
        {std::string("\0x", 2), Reasons::DataFrom::Box, Messages::kZeroByte, {"Data: has a zero byte at the very start"}},
        {"NOTSET-serial-42", Reasons::DataFrom::Argument, Messages::kBeginsNotSet,
         {"DATA begins with NOTSET", "Module is empty. No data at present."}},
        {"NOTSET", Reasons::DataFrom::Box, Messages::kBeginsNotSet, {"Data: begins with NOTSET"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto refusal = userdata::refusalOf(row.data);
        // An assertion that stops the test, because the optional is dereferenced on the next line.
        ASSERT_TRUE(refusal.has_value());
        // The refusal comes from the real check and goes straight into the message, so a row fails
        // if either the rule or its wording changes.
        const Message m = setMessageFor({*refusal, {}}, port, row.data, row.from);
        EXPECT_EQ(m.kind, MessageKind::Error);
        EXPECT_EQ(m.text, row.text);
        for (const std::string& part : row.says)
            EXPECT_NE(m.reason.find(part), std::string::npos) << "\"" << part << "\" not in: " << m.reason;
    }
    // Refused before any port is touched: the window's Set Data says the same.
    EXPECT_EQ(setDataMessage(const_cast<serial::ComPort&>(port), "NOTSET-serial-42").text, Messages::kBeginsNotSet);
}

TEST(SetReasons, AFailedWriteSaysThePartSentMaySpoilTheNextCommand)
{
    const serial::ComPort port;
    for (const ErrorKind kind : {ErrorKind::TimedOut, ErrorKind::HungUp, ErrorKind::Io}) {
        SCOPED_TRACE(serial::toString(kind));
        // The 7 is the number of bytes already handed over. Because it is above zero, the module
        // may hold an unfinished line that would run into the next command, and the reason must
        // warn of it.
        const Message m = setMessageFor({userdata::SetResult::WriteFailed, failed(kind), 7}, port);
        EXPECT_EQ(m.text, Messages::kWriteDataFail);
        EXPECT_NE(m.reason.find("may hold part of the line"), std::string::npos) << m.reason;
        EXPECT_NE(m.reason.find("Set Data again"), std::string::npos) << m.reason;
    }
    // Nothing handed over (no port, a line already gone): nothing to spoil.
    for (const ErrorKind kind : {ErrorKind::NotOpen, ErrorKind::HungUp}) {
        // HungUp is in both loops on purpose: the same kind warns with 7 bytes handed over and
        // stays silent with 0, so the count decides and not the kind.
        const Message none = setMessageFor({userdata::SetResult::WriteFailed, failed(kind), 0}, port);
        EXPECT_EQ(none.reason.find("part of the line"), std::string::npos) << none.reason;
    }
}

TEST(ReasonTable, EveryKindButNoneHasItsOwnReason)
{
    const ErrorKind kinds[] = {ErrorKind::NoDevice, ErrorKind::NotATerminal, ErrorKind::Busy, ErrorKind::Permission,
                               ErrorKind::Settings, ErrorKind::NotOpen, ErrorKind::TimedOut, ErrorKind::HungUp,
                               ErrorKind::Console, ErrorKind::Io};
    // Success has no reason at all, which lets callers pass on the result without testing the kind
    // first.
    EXPECT_EQ(reasonFor(Status::success(), "/dev/ttyUSB1"), "");
    std::vector<std::string> seen;
    for (const ErrorKind kind : kinds) {
        // Every kind gets the same device and no system text, so a difference between two reasons
        // can come only from the kind.
        const std::string reason = reasonFor(failed(kind), "/dev/x");
        EXPECT_FALSE(reason.empty()) << serial::toString(kind);
        // Each reason is compared with all earlier ones, so every pair is covered once: 45
        // comparisons for the ten kinds.
        for (const std::string& other : seen)
            EXPECT_NE(reason, other) << serial::toString(kind) << " says the same as another kind";
        seen.push_back(reason);
    }
}

TEST(LogLine, OneLineWithTextAndReason)
{
    EXPECT_EQ(logLineFor({MessageKind::Error, Messages::kCantOpenPort, "/dev/ttyUSB0 does not exist."}),
              "Project1: Error. Can`t Open port: /dev/ttyUSB0 does not exist.\n");
    // With no reason the colon goes too. The kind is Error here, yet the line has no "Error.", so
    // that word belongs to the message text and is not added from the kind.
    EXPECT_EQ(logLineFor({MessageKind::Error, Messages::kNoDataToWrite, {}}), "Project1: No Data to write\n");
    // A file name may contain a line break; it becomes a space, so one message cannot take up two
    // lines of the log.
    EXPECT_EQ(logLineFor({MessageKind::Error, Messages::kCantOpenPort, "/tmp/a\nb is not a serial port."}),
              "Project1: Error. Can`t Open port: /tmp/a b is not a serial port.\n");
}

// --- what real failures give ---------------------------------------------------

struct RealFailures : ::testing::Test {
    // Must stay declared before port, whose initializer reads dir.path(); members are built in
    // order of declaration and destroyed in reverse.
    TempDir dir;
    // The first folder is where numbered ports are looked up. Pointing it at the empty temporary
    // folder keeps the machine's real ports out of the tests.
    serial::ComPort port{serial::Folders{dir.path(), ""}};
};

TEST_F(RealFailures, OpenKeepsItsTextAndAddsTheReason)
{
    const std::string file = dir.path() + "/plain-file";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is opened as a port.
    std::ofstream(file) << "x";
    struct Row {
        const char* typed;
        std::string says;
    };
    // Port numbers start at 1 and device names at 0, so 3 becomes ttyS2. COM3 and " com3 " give
    // the same device: the prefix, its case and the spaces around it make no difference.
    const Row rows[] = {
        {"abc", "neither a port number nor a device path"},
        {"0", "port numbers start at 1"},
        {"3", dir.path() + "/ttyS2 does not exist"},
        {"COM3", dir.path() + "/ttyS2 does not exist"},
        {" com3 ", dir.path() + "/ttyS2 does not exist"},
        {"/nonexistent/ttyUSB9", "/nonexistent/ttyUSB9 does not exist"},
        {"/dev/null", "/dev/null is not a serial port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        const Message m = openPortMessage(port, row.typed);
        EXPECT_EQ(m.kind, MessageKind::Error);
        EXPECT_EQ(m.text, Messages::kCantOpenPort);
        EXPECT_NE(m.reason.find(row.says), std::string::npos) << m.reason;
    }
    const Message m = openPortMessage(port, file);
    EXPECT_NE(m.reason.find("is not a serial port"), std::string::npos) << m.reason;
}

TEST_F(RealFailures, BusyNamesTheProcessThatHoldsTheFlock)
{
    PtyPair pty;
    // Two pipes keep the processes in step: on ready the child reports that it has the lock, on
    // release the parent lets it go.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    // The line is opened in the child and not before the fork: a flock belongs to the open file
    // description, and one shared with the parent would outlive the child. The child leaves
    // through _exit, so it runs none of the parent's destructors or GoogleTest's exit code.
    if (holder == 0) {
        // Another program that locks the line, as picocom does.
        const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
        // A failed open or lock is reported as n, so the parent stops at its own assertion instead
        // of testing a line nobody holds.
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // The child waits here with the descriptor open, which keeps the lock in place while the
        // parent makes its checks.
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried the lock; without this wait the open below could come first
    // and succeed.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    EXPECT_EQ(serial::posix::flockHolder("/proc/locks", pty.slavePath()), holder);
    const Message m = openPortMessage(port, pty.slavePath());
    EXPECT_EQ(m.text, Messages::kCantOpenPort);
    // Named by its program and its process (the holder is a fork of this test).
    std::string name;
    // Must be read while the child is alive, since its /proc entry goes with it. The name is read
    // rather than written out because a fork without exec keeps the name of the test program.
    std::getline(std::ifstream("/proc/" + std::to_string(holder) + "/comm"), name);
    ASSERT_FALSE(name.empty());
    EXPECT_NE(m.reason.find("in use by another program (" + name + ", process " + std::to_string(holder) + ")"),
              std::string::npos)
        << m.reason;

    (void)!::write(release[1], "x", 1);
    // Once the child has been reaped its descriptors are closed and the lock is gone, so the
    // checks that follow do not race with its exit.
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    EXPECT_EQ(serial::posix::flockHolder("/proc/locks", pty.slavePath()), 0) << "the holder has gone";
    // The same port object now opens the same path, which shows that the lock was the only
    // obstacle and that the failed attempt left nothing behind.
    EXPECT_EQ(openPortMessage(port, pty.slavePath()), (Message{MessageKind::Information, Messages::kPortOpenOk, pty.slavePath()}));
}

TEST(FlockHolder, ReadsOnlyFlockLinesOfThatDevice)
{
    TempDir dir;
    const std::string device = dir.path() + "/dev";
    std::ofstream(device) << "";
    struct stat info {};
    ASSERT_EQ(::stat(device.c_str(), &info), 0);
    char where[64];
    // The form /proc/locks uses: major and minor in hex, the inode in decimal, so 8, 1 and 1234
    // give 08:01:1234. st_dev is right even for a device node, because a lock is listed by the
    // file system that holds the inode, not by the device the node stands for.
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    char other[64];
    // Same file system, next inode: a match on the device numbers alone would wrongly take this
    // line.
    std::snprintf(other, sizeof other, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino + 1));
    const std::string locks = dir.path() + "/locks";
    {
        // The stream lives in its own block so that it is flushed and closed before the file is
        // read.
        std::ofstream out(locks);
        // Only the last line may match: 111 is a POSIX lock, 222 is on another file, and 333,
        // marked with an arrow, is still waiting for the lock and does not hold it.
        out << "1: POSIX  ADVISORY  WRITE 111 " << where << " 0 EOF\n"
            << "2: FLOCK  ADVISORY  WRITE 222 " << other << " 0 EOF\n"
            << "3: -> FLOCK  ADVISORY  WRITE 333 " << where << " 0 EOF\n"
            << "4: FLOCK  ADVISORY  WRITE 444 " << where << " 0 EOF\n";
    }
    EXPECT_EQ(serial::posix::flockHolder(locks, device), 444);
    // A device that cannot be found, like a lock list that cannot be read, gives 0, the same
    // answer as no holder.
    EXPECT_EQ(serial::posix::flockHolder(locks, dir.path() + "/missing"), 0);
    EXPECT_EQ(serial::posix::flockHolder(dir.path() + "/no-locks-file", device), 0);
}

TEST_F(RealFailures, GetAndSetSayWhyNothingCameBack)
{
    // Never opened.
    EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Error, Messages::kReadDataFail1, reasonFor(failed(ErrorKind::NotOpen), "")}));
    // "abc" is valid data, so the refusal comes from the closed port and not from the checks on
    // the text.
    EXPECT_EQ(setDataMessage(port, "abc"), (Message{MessageKind::Error, Messages::kWriteDataFail, reasonFor(failed(ErrorKind::NotOpen), "")}));

    // A silent module: the port works, the module does not answer.
    {
        PtyPair pty;
        sim::ModuleOptions silent;
        silent.mode = sim::ModuleOptions::Mode::Silent;
        // The duplicate gives the module a descriptor of its own, apart from the one pty keeps.
        // The same is done wherever a module is started on a pty here.
        sim::Module module(::dup(pty.master()), silent);
        module.start();
        ASSERT_EQ(openPortMessage(port, pty.slavePath()).kind, MessageKind::Information);
        EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Error, Messages::kReadDataFail1, Reasons::kNoAnswer}));
        module.stop();
    }
    // A short answer.
    {
        PtyPair pty;
        sim::ModuleOptions shortAnswer;
        shortAnswer.mode = sim::ModuleOptions::Mode::FixedReply;
        // Three bytes, one short of the "#UD," that comes before the data. Something did arrive,
        // so the main text is the second read failure, not the one for silence.
        shortAnswer.fixedReply = "#UD";
        sim::Module module(::dup(pty.master()), shortAnswer);
        module.start();
        ASSERT_EQ(openPortMessage(port, pty.slavePath()).kind, MessageKind::Information);
        EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Error, Messages::kReadDataFail2, Reasons::kShortAnswer}));
        module.stop();
    }
    // The other side goes away, as an unplugged adapter does.
    {
        PtyPair pty;
        ASSERT_EQ(openPortMessage(port, pty.slavePath()).kind, MessageKind::Information);
        pty.closeSlave();
        pty.hangUp();
        // The main text is the same as for a silent module; only the reason tells a lost line from
        // a module that does not answer.
        const Message m = getDataMessage(port);
        EXPECT_EQ(m.text, Messages::kReadDataFail1);
        EXPECT_NE(m.reason.find(pty.slavePath() + " went away"), std::string::npos) << m.reason;
    }
}

TEST_F(RealFailures, AReplyCutShortShowsAllThatCameAndSaysItWasCut)
{
    // One byte every 120 ms: the read ends before the reply's CR LF.
    PtyPair pty;
    sim::ModuleOptions options;
    options.initialData = "abcdefghij";
    // The full reply is "#UD,", ten letters and CR LF, 16 bytes in all, so its last byte comes
    // about 1.8 s after the first.
    options.byteInterval = std::chrono::milliseconds(120);
    sim::Module module(::dup(pty.master()), options);
    module.start();
    ASSERT_EQ(openPortMessage(port, pty.slavePath()).kind, MessageKind::Information);
    // getData and getMessageFor are called separately because the checks need the number of bytes
    // received, which the finished message holds only as text.
    const userdata::GetOutcome outcome = userdata::getData(port);
    ASSERT_EQ(outcome.reply.form, userdata::ReplyForm::Data);
    ASSERT_TRUE(outcome.reply.cut);
    const Message m = getMessageFor(outcome, port);
    EXPECT_EQ(m.kind, MessageKind::Information);
    // Every byte after "#UD," that came is shown, none dropped as if CR LF.
    ASSERT_GE(outcome.reply.received, 5u);
    // Four bytes of the count are the "#UD," prefix: with 12 received, the eight letters
    // "abcdefgh" must be shown. The check before this keeps the subtraction above zero; how many
    // bytes arrive depends on timing, so no fixed number is expected.
    EXPECT_EQ(m.text, std::string("abcdefghij").substr(0, outcome.reply.received - 4));
    EXPECT_NE(m.reason.find("The reply was cut: " + std::to_string(outcome.reply.received) + " bytes came"), std::string::npos)
        << m.reason;
    module.stop();
}

TEST_F(RealFailures, AFailedOpenSaysWhatBecameOfThePortOpenBefore)
{
    PtyPair pty;
    sim::ModuleOptions options;
    options.initialData = "kept";
    sim::Module module(::dup(pty.master()), options);
    module.start();
    ASSERT_EQ(openPortMessage(port, pty.slavePath()).kind, MessageKind::Information);
    // A slip that names no device touches nothing: the port works on.
    for (const char* typed : {"0", "abc"}) {
        SCOPED_TRACE(typed);
        const Message m = openPortMessage(port, typed);
        EXPECT_EQ(m.text, Messages::kCantOpenPort);
        EXPECT_NE(m.reason.find(pty.slavePath() + ", open before, stays open."), std::string::npos) << m.reason;
        EXPECT_TRUE(port.isOpen());
        // Reading the data proves that the line still works, which isOpen alone would not. The
        // second slip also needs the port to have survived the first.
        EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Information, "kept", {}}));
    }
    EXPECT_NE(openPortMessage(port, "0").reason.find("There is no port 0"), std::string::npos);
    // A device that was tried: the old port was let go first, and that is said.
    const Message m = openPortMessage(port, dir.path() + "/ttyUSB9");
    EXPECT_EQ(m.text, Messages::kCantOpenPort);
    EXPECT_NE(m.reason.find(pty.slavePath() + ", which was open before, has been closed"), std::string::npos) << m.reason;
    EXPECT_FALSE(port.isOpen());
    module.stop();
}

// "Port Open Ok" keeps its text and names the device opened beneath it;
// the module's data gets nothing added.
TEST_F(RealFailures, InformationGetsOnlyTheDeviceOpened)
{
    PtyPair pty;
    sim::ModuleOptions options;
    options.initialData = "hello";
    sim::Module module(::dup(pty.master()), options);
    module.start();
    // For Information the third field is not a cause of failure but the line shown beneath the
    // text, here the device path.
    EXPECT_EQ(openPortMessage(port, pty.slavePath()), (Message{MessageKind::Information, Messages::kPortOpenOk, pty.slavePath()}));
    EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Information, "hello", {}}));
    module.stop();
}

// The command line has no Open button: no reason it shows asks for one.
TEST(CommandLineWording, NoReasonAsksToPressOpen)
{
    std::vector<Status> statuses;
    for (const ErrorKind kind : {ErrorKind::NoDevice, ErrorKind::NotATerminal, ErrorKind::Busy, ErrorKind::Permission,
                                 ErrorKind::Settings, ErrorKind::NotOpen, ErrorKind::TimedOut, ErrorKind::HungUp,
                                 ErrorKind::Console, ErrorKind::Io, ErrorKind::Refused})
        statuses.push_back(failed(kind));
    statuses.push_back(failed(ErrorKind::Busy, 4242));
    // A busy port that no process has open has wording of its own, so it needs its own entry
    // beside the plain Busy status and the one with a process number.
    Status noHolder = failed(ErrorKind::Busy);
    noHolder.noHolder = true;
    statuses.push_back(noHolder);
    int rewritten = 0;
    for (const Status& status : statuses) {
        // The 13 statuses with each of the three devices give 39 reasons, so wording that depends
        // on the kind of device is covered too.
        for (const char* device : {"/dev/ttyUSB0", "rfc2217://127.0.0.1:2000", ""}) {
            const std::string window = reasonFor(status, device);
            const std::string line = forCommandLine(window);
            // The comparison adds 1 when the command-line text differs from the window's and 0
            // otherwise.
            rewritten += window != line;
            for (const char* phrase : {"press Open", "Press Open", "Open again", "COM port:"})
                EXPECT_EQ(line.find(phrase), std::string::npos) << phrase << " in: " << line;
        }
    }
    // Keeps the loop from passing for nothing: if the window's reasons no longer mentioned Open,
    // the searches above would find no phrase and prove nothing.
    EXPECT_GE(rewritten, 5) << "busy, hung up, not open and the server's reasons speak of Open in the window";
    EXPECT_EQ(forCommandLine(Reasons::empty(Reasons::DataFrom::Argument)).find("Set Data"), std::string::npos);
    EXPECT_EQ(forCommandLine("Close that program, then press Open again."), "Close that program, then run the command again.");
}

// "No Data to write" is no longer the one refusal without a reason.
TEST(EmptyData, GetsAReasonForEachFrontEnd)
{
    serial::ComPort none;
    const Message box = setMessageFor({userdata::SetResult::Empty, {}}, none, "", Reasons::DataFrom::Box);
    EXPECT_EQ(box.text, Messages::kNoDataToWrite);
    EXPECT_NE(box.reason.find("Data: is empty"), std::string::npos) << box.reason;
    // Same result and same port as for the box; only the origin differs, so it alone must change
    // "Data:" into "DATA".
    const Message argument = setMessageFor({userdata::SetResult::Empty, {}}, none, "", Reasons::DataFrom::Argument);
    EXPECT_NE(argument.reason.find("DATA is empty"), std::string::npos) << argument.reason;
}

// A character with no byte in the ANSI code page is named, with its place.
TEST(NoByte, NamesTheCharacterAndItsPlace)
{
    struct Row {
        // Holds, in order, the character as UTF-8, its code point, its place in the text and the
        // code page.
        core::NoByte missing;
        const char* says;
    };
    // A character that can be seen is shown as itself. U+200B has no visible form, so its code
    // point is added; 0xD800 is a lone surrogate, which has no valid UTF-8 form, so it is named by
    // number alone.
    const Row rows[] = {
        {{"\xC5\x81", 0x141, 1, 1252}, "\"\xC5\x81\" at 1 has no byte in code page 1252"},
        {{"\xCE\xA9", 0x3A9, 12, 1252}, "\"\xCE\xA9\" at 12 has no byte in code page 1252"},
        {{"\xE2\x80\x8B", 0x200B, 3, 1250}, "\"\xE2\x80\x8B\" (U+200B) at 3 has no byte in code page 1250"},
        {{"", 0xD800, 2, 1252}, "U+D800 at 2 has no byte in code page 1252"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(core::noByteText(row.missing), row.says);
    const std::string reason = Reasons::noByte(rows[0].missing, "Data:");
    // rfind with position 0 can match only at the start, so this checks that the reason begins
    // with the field's name and the character.
    EXPECT_EQ(reason.rfind(std::string("Data: ") + rows[0].says, 0), 0u) << reason;
    EXPECT_NE(reason.find("Nothing was sent"), std::string::npos) << reason;
}

} // namespace

// Runs inside the emulated machine of scripts/drivers.sh, on the guest's real
// drivers: an 8250/16550 UART (/dev/ttyS1) and an FTDI USB adapter bound by
// ftdi_sio (/dev/ttyUSB0). The host plays the module on both and takes
// commands on a third line (/dev/ttyS2): see drivers_host.cpp.

#include "serial/comport.h"
#include "tests/drivers/control.h"
#include "userdata/userdata.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

using rig::Control;
using serial::ComPort;
using userdata::ReplyForm;
using userdata::SetResult;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char kAdapterDevice[] = "/dev/ttyUSB0";

// The write time-out Open puts on the port.
constexpr auto kWriteTimeout = std::chrono::milliseconds(serial::kOpenTimeouts.WriteTotalTimeoutConstant);

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The two lines the operations run on, and the name the host gives each.
struct Driver {
    const char* name;
    const char* device;
    const char* hostLine;
};

void PrintTo(const Driver& driver, std::ostream* out) { *out << driver.name; }

const Driver kDrivers[] = {
    {"uart8250", "/dev/ttyS1", "uart"},
    {"ftdi_sio", kAdapterDevice, "usb"},
};

// Data that uses every byte value a SET line can carry (no CR, LF or zero,
// which ends the reply's data), `size` bytes long.
std::string varied(std::size_t size)
{
    std::string data;
    for (std::size_t i = 0; data.size() < size; ++i) {
        const auto c = static_cast<char>(1 + i % 255);
        if (c != '\r' && c != '\n')
            data += c;
    }
    return data;
}

class OnDriver : public ::testing::TestWithParam<Driver> {
protected:
    void SetUp() override
    {
        const auto st = port.open(GetParam().device);
        ASSERT_TRUE(st.ok()) << st.what;
        ASSERT_TRUE(control.ok(std::string("mark ") + GetParam().hostLine));
    }

    std::string line() const { return GetParam().hostLine; }

    Control& control = Control::instance();
    ComPort port;
};

// Another program left the line at 19200 7O2, cooked, with both kinds of flow
// control on. Open must set everything itself: the real driver reads back
// what it took, CS8 and no parity included (a pseudo-terminal forces those).
TEST_P(OnDriver, OpenSetsTheWholeLineWhateverWasLeftOnIt)
{
    port.close();
    const int other = ::open(GetParam().device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0) << std::strerror(errno);
    termios left{};
    ASSERT_EQ(::tcgetattr(other, &left), 0) << std::strerror(errno);
    left.c_cflag &= ~(CSIZE | CLOCAL);
    left.c_cflag |= CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD;
    left.c_iflag |= IXON | IXOFF | ICRNL;
    left.c_lflag |= ICANON | ECHO | ISIG;
    left.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::cfsetspeed(&left, B19200), 0);
    ASSERT_EQ(::tcsetattr(other, TCSANOW, &left), 0) << std::strerror(errno);
    termios check{};
    ASSERT_EQ(::tcgetattr(other, &check), 0);
    ASSERT_EQ(check.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS),
              tcflag_t(CS7 | PARENB | PARODD | CSTOPB | CRTSCTS))
        << "the driver did not take the other program's settings";

    const auto st = port.open(GetParam().device);
    ASSERT_TRUE(st.ok()) << st.what;
    termios got{};
    ASSERT_EQ(::tcgetattr(other, &got), 0) << std::strerror(errno);
    EXPECT_EQ(::cfgetospeed(&got), speed_t(B9600));
    EXPECT_EQ(::cfgetispeed(&got), speed_t(B9600));
    EXPECT_EQ(got.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(got.c_cflag & (PARENB | PARODD | CSTOPB), 0u) << "no parity, one stop bit";
    EXPECT_EQ(got.c_cflag & CRTSCTS, 0u) << "hardware flow control left on";
    EXPECT_EQ(got.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control left on";
    EXPECT_EQ(got.c_iflag & ICRNL, 0u);
    EXPECT_EQ(got.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(got.c_oflag & OPOST, 0u);
    ::close(other);
}

TEST_P(OnDriver, SetThenGetCarriesTheExactBytes)
{
    const std::string data = varied(300);
    ASSERT_EQ(userdata::setData(port, data).result, SetResult::Sent);
    EXPECT_EQ(control.receivedUntil(line(), userdata::setLine(data)), userdata::setLine(data));
    const auto got = userdata::getData(port);
    ASSERT_EQ(got.reply.form, ReplyForm::Data) << got.status.what;
    EXPECT_EQ(got.reply.data, data);
}

// The host stops reading for part of the write time-out: the UART holds what
// it could not send (the host socket takes about 280 bytes, then pushes back). Set
// Data must still send every byte, and report it sent only when it is, so
// that Get Data's purge right after throws none of it away.
TEST_P(OnDriver, SetThenGetAtOnceLosesNothingWhileTheModuleStalls)
{
    const std::string data = varied(800);
    const std::string setLine = userdata::setLine(data);
    ASSERT_TRUE(control.ok("stall " + line() + " 300"));
    const auto start = Clock::now();
    ASSERT_EQ(userdata::setData(port, data).result, SetResult::Sent);
    const auto took = since(start);
    // On the UART the stall holds the write back (else this shows nothing);
    // QEMU's USB model hands whole packets to the socket, which takes 800
    // bytes without pushing back.
    if (line() == "uart") {
        EXPECT_GE(took, 250ms) << "the stall did not hold the write back";
    }
    const auto got = userdata::getData(port);
    EXPECT_EQ(control.receivedUntil(line(), std::string(userdata::kGetLine)), setLine + std::string(userdata::kGetLine));
    ASSERT_EQ(got.reply.form, ReplyForm::Data) << got.status.what;
    EXPECT_EQ(got.reply.data, data);
}

TEST_P(OnDriver, SecondOpenFromAnotherProcessIsRefusedWhileHeld)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ComPort second;
        const auto st = second.open(GetParam().device);
        ::_exit(st.ok() ? 1 : st.kind == serial::ErrorKind::Busy ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the second Open succeeded; 2: it failed for another reason";
    EXPECT_TRUE(port.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Drivers, OnDriver, ::testing::ValuesIn(kDrivers),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The UART with the module stalled past the write time-out: the 16550 and the
// host socket take what they can, the rest waits in the driver's queue. Set
// Data must fail within the time-out, and what it did not send must never
// reach the module later, glued to the next line.
TEST(Uart8250, WriteFailedInTheStallSendsNothingMoreAfterIt)
{
    Control& control = Control::instance();
    ComPort port;
    const auto st = port.open("/dev/ttyS1");
    ASSERT_TRUE(st.ok()) << st.what;
    ASSERT_TRUE(control.ok("mark uart"));
    const std::string failed = userdata::setLine(varied(800));
    ASSERT_TRUE(control.ok("stall uart 2500"));
    const auto start = Clock::now();
    const auto outcome = userdata::setData(port, varied(800));
    const auto took = since(start);
    EXPECT_EQ(outcome.result, SetResult::WriteFailed);
    EXPECT_GE(took, kWriteTimeout - 100ms);
    EXPECT_LT(took, kWriteTimeout + 500ms);

    ASSERT_TRUE(control.ok("wait-stall uart"));
    ASSERT_EQ(userdata::setData(port, "abc").result, SetResult::Sent);
    const std::string next = userdata::setLine("abc");
    const std::string got = control.receivedUntil("uart", next);
    ASSERT_TRUE(got.ends_with(next)) << got.size() << " bytes";
    const std::string before = got.substr(0, got.size() - next.size());
    // What had left the guest before the write failed arrives: 288 to 304
    // bytes here, in the host socket and the UART. The bound leaves room for
    // a host whose socket takes more; the rest of the line never comes.
    EXPECT_EQ(before, failed.substr(0, before.size()));
    EXPECT_LE(before.size(), 512u) << "more of the failed line reached the module after the stall";
}

// Unplugging the adapter while a Get Data waits: the operation ends with no
// reply within 1.5 s and the port is closed at once, so that the adapter
// comes back under the same name and opens again.
TEST(FtdiAdapter, UnplugDuringGetDataClosesThePortAndReplugOpensAgain)
{
    Control& control = Control::instance();
    ComPort port;
    auto st = port.open(kAdapterDevice);
    ASSERT_TRUE(st.ok()) << st.what;
    ASSERT_EQ(userdata::setData(port, "kept across the replug").result, SetResult::Sent);

    ASSERT_TRUE(control.ok("unplug"));
    // The guest notices 0.4 to 1.2 s after the unplug, inside the first Get
    // Data or, at the latest, the second.
    for (int attempt = 0; attempt < 3 && port.isOpen(); ++attempt) {
        SCOPED_TRACE("Get Data " + std::to_string(attempt + 1));
        const auto start = Clock::now();
        const auto got = userdata::getData(port);
        EXPECT_EQ(got.reply.form, ReplyForm::NoReply);
        EXPECT_LT(since(start), 1500ms);
    }
    EXPECT_FALSE(port.isOpen()) << "the unplugged adapter's descriptor is still held";
    EXPECT_EQ(port.state(), ComPort::State::Failed);

    // Plugged back while the program still runs, as a user would.
    ASSERT_TRUE(control.ok("plug"));
    // No udev here: the node appears when the driver binds, about a second on.
    const auto start = Clock::now();
    struct stat info {};
    auto present = [&](const char* path) { return ::stat(path, &info) == 0; };
    while (!present(kAdapterDevice) && !present("/dev/ttyUSB1") && since(start) < 20s)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(present(kAdapterDevice)) << "the adapter came back under another name";

    // Open again, as the user presses Open: the same port, the same data.
    // The node can appear a moment before the driver has the port ready
    // (ENXIO); a user pressing Open a second later would not see that.
    const auto plugged = Clock::now();
    do {
        st = port.open(kAdapterDevice);
        if (st.ok() || st.sysError != ENXIO)
            break;
        std::this_thread::sleep_for(50ms);
    } while (since(plugged) < 3s);
    ASSERT_TRUE(st.ok()) << st.what;
    const auto got = userdata::getData(port);
    ASSERT_EQ(got.reply.form, ReplyForm::Data) << got.status.what;
    EXPECT_EQ(got.reply.data, "kept across the replug");
}

// COM 1 is the guest's console (ttyS0, console=ttyS0): never opened. COM 2 is
// an ordinary UART and opens.
TEST(SystemConsole, Com1IsRefusedCom2Opens)
{
    ComPort port;
    const auto console = port.open("1");
    EXPECT_FALSE(console.ok()) << "Open took the system console";
    EXPECT_EQ(console.kind, serial::ErrorKind::Console) << console.what;
    EXPECT_FALSE(port.isOpen());
    const auto second = port.open("2");
    EXPECT_TRUE(second.ok()) << second.what;
    EXPECT_EQ(port.devicePath(), "/dev/ttyS1");
}

} // namespace

// Runs inside the emulated machine of scripts/drivers.sh, on the guest's real
// drivers: an 8250/16550 UART (/dev/ttyS1), an FTDI USB adapter bound by
// ftdi_sio (/dev/ttyUSB0) and a CDC-ACM port bound by cdc_acm (/dev/ttyACM0).
// The host plays the module on the first two and takes commands on a third
// line (/dev/ttyS2): see drivers_host.cpp. The CDC-ACM port's device is a USB
// gadget in the guest itself (/dev/ttyGS0), where this program plays the module.

#include "serial/comport.h"
#include "tests/drivers/control.h"
#include "tools/simmodule.h"
#include "userdata/userdata.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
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
const char kAcmDevice[] = "/dev/ttyACM0";
const char kGadgetDevice[] = "/dev/ttyGS0";
// The gadget /init made; writing a UDC's name binds it (plugged in), an
// empty line unbinds it (unplugged).
const char kGadgetUdc[] = "/sys/kernel/config/usb_gadget/rig/UDC";
const char kUdcClass[] = "/sys/class/udc";

// The write time-out Open puts on the port.
constexpr auto kWriteTimeout = std::chrono::milliseconds(serial::kOpenTimeouts.WriteTotalTimeoutConstant);

std::chrono::milliseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The device side of the CDC-ACM link: the simulated module on /dev/ttyGS0,
// and the gadget's binding, whose removal is an unplug.
class Gadget {
public:
    static Gadget& instance()
    {
        static Gadget gadget;
        return gadget;
    }

    sim::Module& module() { return *m_module; }

    // (Re)starts the module on a fresh descriptor of the device side, as
    // after a replug, keeping what it had stored.
    bool restart(sim::ModuleOptions options = {})
    {
        if (m_module) {
            if (!options.initialData)
                options.initialData = m_module->storedData();
            m_module.reset();
        }
        const int fd = ::open(kGadgetDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) != 0) {
            ADD_FAILURE() << kGadgetDevice << ": " << std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // Raw: the gadget's tty would otherwise echo what it receives.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr(fd, TCSANOW, &t) != 0)
            ADD_FAILURE() << "tcsetattr " << kGadgetDevice << ": " << std::strerror(errno);
        m_module = std::make_unique<sim::Module>(fd, options);
        m_module->start();
        return true;
    }

    bool unplug() { return writeUdc("\n"); }

    bool plug()
    {
        DIR* dir = ::opendir(kUdcClass);
        std::string name;
        while (dir) {
            const dirent* entry = ::readdir(dir);
            if (!entry)
                break;
            if (entry->d_name[0] != '.')
                name = entry->d_name;
        }
        if (dir)
            ::closedir(dir);
        if (name.empty()) {
            ADD_FAILURE() << "no UDC in " << kUdcClass;
            return false;
        }
        return writeUdc(name + "\n");
    }

private:
    Gadget() { restart(); }

    bool writeUdc(const std::string& text)
    {
        const int fd = ::open(kGadgetUdc, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        EXPECT_TRUE(ok) << kGadgetUdc << " <- '" << text.substr(0, text.size() - 1) << "': " << std::strerror(err);
        return ok;
    }

    std::unique_ptr<sim::Module> m_module;
};

// Where the module sits: on the host (the control line reaches it) or in
// the guest (the gadget).
class FarSide {
public:
    virtual ~FarSide() = default;
    virtual bool mark() = 0;
    virtual bool stall(std::chrono::milliseconds duration) = 0;
    // What the module received since the mark, once it ends with `suffix`
    // (or whatever came within `timeout`).
    virtual std::string receivedUntil(const std::string& suffix, std::chrono::milliseconds timeout = 10s) = 0;
};

class HostSide : public FarSide {
public:
    explicit HostSide(std::string line)
        : m_line(std::move(line))
    {
    }
    bool mark() override { return control().ok("mark " + m_line); }
    bool stall(std::chrono::milliseconds duration) override
    {
        return control().ok("stall " + m_line + " " + std::to_string(duration.count()));
    }
    std::string receivedUntil(const std::string& suffix, std::chrono::milliseconds timeout) override
    {
        return control().receivedUntil(m_line, suffix, timeout);
    }

private:
    static Control& control() { return Control::instance(); }
    std::string m_line;
};

class GadgetSide : public FarSide {
public:
    bool mark() override
    {
        m_mark = Gadget::instance().module().received().size();
        return true;
    }
    bool stall(std::chrono::milliseconds duration) override
    {
        Gadget::instance().module().stallFor(duration);
        return true;
    }
    std::string receivedUntil(const std::string& suffix, std::chrono::milliseconds timeout) override
    {
        const std::size_t mark = m_mark;
        const std::string all = Gadget::instance().module().waitReceived(
            [&](const std::string& got) { return got.size() >= mark && std::string_view(got).substr(mark).ends_with(suffix); },
            timeout);
        return all.size() > mark ? all.substr(mark) : std::string();
    }

private:
    std::size_t m_mark = 0;
};

// The lines the operations run on, and where each one's module sits.
struct Driver {
    const char* name;
    const char* device;
    const char* hostLine; // nullptr: the gadget in the guest
};

void PrintTo(const Driver& driver, std::ostream* out) { *out << driver.name; }

const Driver kDrivers[] = {
    {"uart8250", "/dev/ttyS1", "uart"},
    {"ftdi_sio", kAdapterDevice, "usb"},
    {"cdc_acm", kAcmDevice, nullptr},
};

FarSide& farSideOf(const Driver& driver)
{
    static HostSide uart("uart");
    static HostSide usb("usb");
    static GadgetSide gadget;
    if (!driver.hostLine)
        return gadget;
    return std::string(driver.hostLine) == "uart" ? static_cast<FarSide&>(uart) : usb;
}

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
        ASSERT_TRUE(far.mark());
    }

    bool onUart() const { return GetParam().hostLine && std::string(GetParam().hostLine) == "uart"; }

    FarSide& far = farSideOf(GetParam());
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
    const termios before = left;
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
    // Close gives the line back as it was found, CLOCAL off included; the
    // other program puts back what it found, or a later carrier drop (the
    // gadget's side closing) hangs the CDC-ACM port up at its next open.
    port.close();
    EXPECT_EQ(::tcsetattr(other, TCSANOW, &before), 0) << std::strerror(errno);
    ::close(other);
}

// 300 bytes hold every byte value a SET line can carry; the longest data
// takes most of the write time-out at the UART's line rate.
TEST_P(OnDriver, SetThenGetCarriesTheExactBytes)
{
    for (const std::size_t size : {std::size_t(300), userdata::kMaxSetDataSize}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        ASSERT_TRUE(far.mark());
        const std::string data = varied(size);
        const auto start = Clock::now();
        const auto sent = userdata::setData(port, data);
        ASSERT_EQ(sent.result, SetResult::Sent) << sent.status.what << " after " << since(start).count() << " ms";
        EXPECT_EQ(far.receivedUntil(userdata::setLine(data)), userdata::setLine(data));
        const auto got = userdata::getData(port);
        ASSERT_EQ(got.reply.form, ReplyForm::Data) << got.status.what;
        EXPECT_EQ(got.reply.data, data);
    }
}

// The module stops reading for part of the write time-out: the UART holds
// what it could not send. Set Data must still send every byte, and report it
// sent only when it is, so that Get Data's purge right after throws none of
// it away. 400 bytes and the stall fit in the write time-out at 960 bytes a
// second.
TEST_P(OnDriver, SetThenGetAtOnceLosesNothingWhileTheModuleStalls)
{
    const std::string data = varied(400);
    const std::string setLine = userdata::setLine(data);
    ASSERT_TRUE(far.stall(300ms));
    const auto start = Clock::now();
    ASSERT_EQ(userdata::setData(port, data).result, SetResult::Sent);
    const auto took = since(start);
    // On the UART the stall holds the write back (else this shows nothing);
    // QEMU's FTDI model hands whole packets to the socket and the gadget
    // buffers about 17 KB, which take the line without pushing back.
    if (onUart()) {
        EXPECT_GE(took, 250ms) << "the stall did not hold the write back";
    }
    const auto got = userdata::getData(port);
    EXPECT_EQ(far.receivedUntil(std::string(userdata::kGetLine)), setLine + std::string(userdata::kGetLine));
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

// The host takes the UART's bytes at 960 a second, the rate of 9600 8N1, so
// the guest's UART drains as a real one does. "lag" asks the host how many
// bytes had left the UART since the mark, and how long ago the nth left.
struct Lag {
    double ms = -1;
    std::size_t bytes = 0;
};

Lag askLag(std::size_t nth = 0)
{
    const std::string answer = Control::instance().ask("lag uart " + std::to_string(nth));
    Lag lag;
    if (std::sscanf(answer.c_str(), "lag %lf %zu", &lag.ms, &lag.bytes) != 2)
        ADD_FAILURE() << "control: " << answer;
    return lag;
}

class LineRate8250 : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto st = port.open("/dev/ttyS1");
        ASSERT_TRUE(st.ok()) << st.what;
        ASSERT_TRUE(control.ok("mark uart"));
    }
    void TearDown() override { control.ok("rate uart 960"); }

    Control& control = Control::instance();
    ComPort port;
};

// The longest line takes 0.95 s on the wire. Set Data reports it sent only
// once the last byte has left, and not much later: the window's buttons
// come back when the line is out.
TEST_F(LineRate8250, LongestLineIsSentAtTheLineRateAndReportedAtItsLastByte)
{
    const std::string data = varied(userdata::kMaxSetDataSize);
    const std::string line = userdata::setLine(data);
    const auto start = Clock::now();
    const auto outcome = userdata::setData(port, data);
    const auto took = since(start);
    const Lag lag = askLag(line.size());
    ASSERT_EQ(outcome.result, SetResult::Sent) << outcome.status.what << " after " << took.count() << " ms";
    EXPECT_EQ(lag.bytes, line.size()) << "reported sent before the line had left";
    EXPECT_LE(lag.ms, 20) << "reported sent " << lag.ms << " ms after the last byte left";
    std::printf("[   INFO   ] %zu bytes: Set Data took %lld ms, returned %.1f ms after the last byte left\n", line.size(),
                static_cast<long long>(took.count()), lag.ms);
    // No faster than the line (else the host does not pace and this shows nothing).
    EXPECT_GE(took, std::chrono::milliseconds(line.size() * 1000 / 960 - 30));
    EXPECT_EQ(control.receivedUntil("uart", line), line);
}

// At half the rate the line cannot leave in the write time-out: Set Data
// fails in time, and no more of it goes out after the failure than the
// UART's FIFO and the socket held (16 + a few bytes).
TEST_F(LineRate8250, HalfSpeedFailsInTimeAndSendsNothingMoreAfterIt)
{
    ASSERT_TRUE(control.ok("rate uart 480"));
    const std::string line = userdata::setLine(varied(userdata::kMaxSetDataSize));
    const auto start = Clock::now();
    const auto outcome = userdata::setData(port, varied(userdata::kMaxSetDataSize));
    const auto took = since(start);
    const Lag atFailure = askLag();
    EXPECT_EQ(outcome.result, SetResult::WriteFailed);
    EXPECT_GE(took, kWriteTimeout - 100ms);
    EXPECT_LT(took, kWriteTimeout + 300ms);
    std::this_thread::sleep_for(1000ms);
    const Lag later = askLag();
    EXPECT_LE(later.bytes, atFailure.bytes + 24) << atFailure.bytes << " bytes of the line had left at the failure";
    EXPECT_LT(later.bytes, line.size());
    const std::string got = control.receivedUntil("uart", std::string("\0\0", 2), 100ms);
    EXPECT_EQ(got, line.substr(0, got.size()));
    std::printf("[   INFO   ] half speed: failed after %lld ms, %zu bytes had left, %zu a second later\n",
                static_cast<long long>(took.count()), atFailure.bytes, later.bytes);
    // The module holds the start of the line; an end of line makes it a
    // line it ignores, so that it is not glued to the next test's.
    ASSERT_TRUE(control.ok("rate uart 960"));
    ASSERT_EQ(port.write(std::string_view("\r\n")).count, 2u);
    control.receivedUntil("uart", "\r\n", 2s);
}

// A module that never answers, on the CDC-ACM port: Get Data gives up at its
// time-out with no reply, and Set Data still goes out.
TEST(CdcAcm, SilentModuleGivesNoReplyInTime)
{
    Gadget& gadget = Gadget::instance();
    sim::ModuleOptions silent;
    silent.mode = sim::ModuleOptions::Mode::Silent;
    ASSERT_TRUE(gadget.restart(silent));
    ComPort port;
    const auto st = port.open(kAcmDevice);
    ASSERT_TRUE(st.ok()) << st.what;
    const auto start = Clock::now();
    const auto got = userdata::getData(port);
    const auto took = since(start);
    EXPECT_EQ(got.reply.form, ReplyForm::NoReply);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(userdata::setData(port, "heard").result, SetResult::Sent);
    EXPECT_TRUE(gadget.module().waitReceived([](const std::string& all) { return all.ends_with(userdata::setLine("heard")); },
                                             5s)
                    .ends_with(userdata::setLine("heard")));
    ASSERT_TRUE(gadget.restart());
}

// The device stops reading for `stall`. cdc_acm and the gadget buffer about
// 180 KB, so the link is filled first, with lines the module ignores, until
// cdc_acm itself holds bytes it cannot pass on; then Set Data of the longest
// line. Returns how long it took.
std::chrono::milliseconds failSetDataOnAStalledDevice(ComPort& port, std::chrono::milliseconds stall)
{
    Gadget::instance().module().stallFor(stall);
    const int filler = ::open(kAcmDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(filler, 0) << std::strerror(errno);
    const std::string chunk = std::string(1022, 'x') + "\r\n";
    std::size_t filled = 0;
    int queued = 0;
    for (int i = 0; filler >= 0 && i < 400 && queued == 0; ++i) {
        const ssize_t n = ::write(filler, chunk.data(), chunk.size());
        if (n > 0)
            filled += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(::ioctl(filler, TIOCOUTQ, &queued), 0) << std::strerror(errno);
    }
    // Not the last descriptor: this close neither waits nor drops anything.
    if (filler >= 0)
        ::close(filler);
    EXPECT_GT(queued, 0) << "the link took " << filled << " bytes without pushing back";
    const auto start = Clock::now();
    const auto outcome = userdata::setData(port, varied(userdata::kMaxSetDataSize));
    const auto took = since(start);
    EXPECT_EQ(outcome.result, SetResult::WriteFailed);
    EXPECT_LT(took, kWriteTimeout + 500ms) << "Set Data waited for the device";
    return took;
}

// cdc_acm's flush discards nothing: the failed line waits in its buffers
// and, unless something drops it, reaches the device as soon as it reads
// again, glued to the next command. The program carries on as a user
// would: once the device reads again, Set Data once more (after Open, if
// the failure closed the port). Nothing of the failed line may arrive
// (docs/serial-line.md: the driver's shutdown drops it).
TEST(CdcAcm, StalledDeviceFailsSetDataInTimeAndTheLineNeverArrives)
{
    Gadget& gadget = Gadget::instance();
    ComPort port;
    auto st = port.open(kAcmDevice);
    ASSERT_TRUE(st.ok()) << st.what;
    const std::size_t mark = gadget.module().received().size();
    failSetDataOnAStalledDevice(port, 3s);

    std::this_thread::sleep_until(gadget.module().stallEnd() + 300ms);
    if (!port.isOpen()) {
        st = port.open(kAcmDevice);
        ASSERT_TRUE(st.ok()) << st.what;
    }
    ASSERT_EQ(userdata::setData(port, "abc").result, SetResult::Sent);
    const std::string next = userdata::setLine("abc");
    const std::string all =
        gadget.module().waitReceived([&](const std::string& got) { return got.ends_with(next); }, 10s);
    ASSERT_TRUE(all.ends_with(next)) << "the line after the stall never came";
    const std::string before = all.substr(mark, all.size() - mark - next.size());
    const auto foreign = before.find_first_not_of("x\r\n");
    EXPECT_EQ(foreign, std::string::npos)
        << before.size() - (foreign == std::string::npos ? before.size() : foreign)
        << " bytes of the failed line reached the device after the stall";
}

// A close while the device still does not read: the tty's closing wait
// (30 s) must not hold the program.
TEST(CdcAcm, CloseAfterAFailedWriteOnAStalledDeviceIsBounded)
{
    Gadget& gadget = Gadget::instance();
    ComPort port;
    const auto st = port.open(kAcmDevice);
    ASSERT_TRUE(st.ok()) << st.what;
    failSetDataOnAStalledDevice(port, 4s);
    const auto start = Clock::now();
    port.close();
    EXPECT_LT(since(start), kWriteTimeout + 500ms) << "close waited for the device";
    EXPECT_LT(Clock::now(), gadget.module().stallEnd()) << "the stall ended before the close: make it longer";
    std::this_thread::sleep_until(gadget.module().stallEnd() + 300ms);
}

// Unplugging the CDC-ACM device (its gadget unbound) while a Get Data waits:
// the hang-up ends the operation and closes the port, so that the device
// comes back as /dev/ttyACM0, not ttyACM1.
TEST(CdcAcmUnplug, UnplugDuringGetDataClosesThePortAndReplugOpensAgain)
{
    Gadget& gadget = Gadget::instance();
    ComPort port;
    auto st = port.open(kAcmDevice);
    ASSERT_TRUE(st.ok()) << st.what;
    ASSERT_EQ(userdata::setData(port, "kept across the replug").result, SetResult::Sent);
    // The module does not answer, so that the Get Data is still waiting.
    gadget.module().stallFor(3s);
    auto pending = std::async(std::launch::async, [&port] {
        const auto start = Clock::now();
        const auto got = userdata::getData(port);
        return std::make_pair(got.reply.form, since(start));
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(gadget.unplug());
    const auto [form, took] = pending.get();
    EXPECT_EQ(form, ReplyForm::NoReply);
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(port.isOpen()) << "the unplugged device's descriptor is still held";
    EXPECT_EQ(port.state(), ComPort::State::Failed);

    ASSERT_TRUE(gadget.plug());
    const auto plugged = Clock::now();
    struct stat info {};
    auto present = [&](const char* path) { return ::stat(path, &info) == 0; };
    while (!present(kAcmDevice) && !present("/dev/ttyACM1") && since(plugged) < 10s)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(present(kAcmDevice)) << "the device came back under another name";
    ASSERT_TRUE(gadget.restart());
    do {
        st = port.open(kAcmDevice);
        if (st.ok() || st.sysError != ENXIO)
            break;
        std::this_thread::sleep_for(50ms);
    } while (since(plugged) < 5s);
    ASSERT_TRUE(st.ok()) << st.what;
    const auto got = userdata::getData(port);
    ASSERT_EQ(got.reply.form, ReplyForm::Data) << got.status.what;
    EXPECT_EQ(got.reply.data, "kept across the replug");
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

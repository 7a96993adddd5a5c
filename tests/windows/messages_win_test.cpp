// The reasons as the Windows program gives them: the same table of statuses
// as tests/core/messages_test.cpp, with Windows advice (the Device Manager,
// the COM number) and nothing of Linux's device paths or groups.
#include "core/Advice.h"
#include "core/Messages.h"
#include "serial/comport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using serial::ErrorKind;
using serial::Status;

namespace {

struct ReasonCase {
    const char* label;
    ErrorKind kind;
    std::string device;
    std::string portName;
    std::vector<std::string> says; // each must be in the reason
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.label; }

class WindowsReasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(WindowsReasons, GiveWindowsAdvice)
{
    const ReasonCase& c = GetParam();
    const std::string reason = reasonFor(Status::failure(c.kind, "x"), c.device, c.portName);
    for (const std::string& part : c.says)
        EXPECT_NE(reason.find(part), std::string::npos) << "\"" << part << "\" not in: " << reason;
    for (const char* linux : {"/dev/", "dialout", "sudo", "flow control"})
        EXPECT_EQ(reason.find(linux), std::string::npos) << linux << " in: " << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, WindowsReasons,
    ::testing::Values(
        ReasonCase{"com_missing", ErrorKind::NoDevice, "\\\\.\\COM7", "\\\\.\\COM7", {"COM7 does not exist", "Device Manager", "COM number"}},
        ReasonCase{"port_zero", ErrorKind::NoDevice, "\\\\.\\COM0", "\\\\.\\COM0", {"port numbers start at 1"}},
        ReasonCase{"no_name", ErrorKind::NoDevice, "", "\\\\.\\COMabc", {"\"abc\" is not a COM port number", "COM3", "Device Manager"}},
        ReasonCase{"not_a_port", ErrorKind::NotATerminal, "\\\\.\\COM5", "\\\\.\\COM5", {"COM5 is not a serial port", "Device Manager"}},
        ReasonCase{"busy", ErrorKind::Busy, "\\\\.\\COM3", "\\\\.\\COM3", {"COM3 is in use by another program"}},
        ReasonCase{"refused", ErrorKind::Permission, "\\\\.\\COM3", "\\\\.\\COM3", {"Windows refused access to COM3", "Device Manager"}},
        ReasonCase{"settings", ErrorKind::Settings, "\\\\.\\COM3", "\\\\.\\COM3", {"9600 bit/s"}},
        ReasonCase{"not_open", ErrorKind::NotOpen, "", "", {"No port is open"}},
        ReasonCase{"timed_out", ErrorKind::TimedOut, "\\\\.\\COM3", "\\\\.\\COM3", {"within 1 second", "cable", "adapter", "module is powered"}},
        ReasonCase{"hung_up", ErrorKind::HungUp, "\\\\.\\COM3", "\\\\.\\COM3", {"COM3 went away"}},
        ReasonCase{"io", ErrorKind::Io, "\\\\.\\COM3", "\\\\.\\COM3", {"x"}}),
    [](const auto& row) { return std::string(row.param.label); });

// Text that is no COM number opens nothing, and its reason shows it as it
// was typed: never with "COM" glued on ("COMUSB", "COM\\.\COM5x").
TEST(WindowsReasons, TextThatIsNoComNumberIsShownAsTyped)
{
    for (const std::string typed : {"USB", "\\\\.\\COM5x", "COM5:x", "/dev/ttyUSB0", "COM"}) {
        serial::ComPort port;
        const Message m = openPortMessage(port, typed);
        EXPECT_EQ(m.text, Messages::kCantOpenPort) << typed;
        EXPECT_NE(m.reason.find("\"" + typed + "\" is not a COM port number"), std::string::npos) << m.reason;
        EXPECT_EQ(m.reason.find("COM" + typed), std::string::npos) << m.reason;
        EXPECT_EQ(port.devicePath(), "") << "nothing went to CreateFileA for " << typed;
    }
    serial::ComPort port;
    EXPECT_NE(openPortMessage(port, "").reason.find("COM port: is empty"), std::string::npos);
}

TEST(WindowsReasons, TooLongCountsCodePageBytes)
{
    // The ANSI code page: é is one byte here, so there is no note about letters taking two.
    const std::string data(900, '\xE9');
    const std::string reason = Reasons::tooLong(data);
    EXPECT_NE(reason.find("holds 900 bytes"), std::string::npos) << reason;
    EXPECT_NE(reason.find("at most 899"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("two bytes"), std::string::npos) << reason;
    EXPECT_NE(Reasons::lineBreak("\xE9t\xE9\r\nx").find("after character 3"), std::string::npos);
}

TEST(WindowsReasons, CliHelpSpeaksOfComNumbers)
{
    const std::string help = advice::cliPortHelp();
    EXPECT_NE(help.find("COM3"), std::string::npos);
    EXPECT_NE(help.find("Device Manager"), std::string::npos);
    EXPECT_EQ(help.find("/dev/"), std::string::npos) << help;
}

} // namespace

// How the Windows program names its port: "\\.\COM" + the typed text (a COM
// number typed as COM3 or with spaces around it: the bare number), handed to
// CreateFileA as it stands. Compare tests/serial/portname_test.cpp, where
// the POSIX program turns the same names into device paths.
#include "serial/comport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct NameCase {
    const char* label;
    std::string typed;
    std::optional<std::string> opened; // what CreateFileA gets; nothing: no call
    std::optional<std::string> name{};  // the port name, where the text is not kept as typed
};

class WindowsPortName : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsPortName, GoesToCreateFileAsItStands)
{
    const NameCase& c = GetParam();
    const std::string name = serial::portNameFor(c.typed);
    EXPECT_EQ(name, c.name.value_or("\\\\.\\COM" + c.typed));
    EXPECT_EQ(serial::devicePathFor(name, "/dev"), c.opened) << "the device folder plays no part on Windows";
    EXPECT_EQ(serial::devicePathFor(name, ""), c.opened);
}

// What the POSIX program would refuse or turn into /dev/ttyS<n-1> is left to
// Windows here: it alone knows which COM names exist.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsPortName,
    ::testing::Values(
        NameCase{"com1", "1", "\\\\.\\COM1"},
        NameCase{"com3", "3", "\\\\.\\COM3"},
        NameCase{"two_digits", "12", "\\\\.\\COM12"},
        NameCase{"zero", "0", "\\\\.\\COM0"},
        NameCase{"empty", "", "\\\\.\\COM"},
        NameCase{"leading_space", " 3", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"spaces_around", "  3 ", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"com3_as_the_device_manager_says", "COM3", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"com3_lower_case", "com3", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"com12_with_spaces", " COM12 ", "\\\\.\\COM12", "\\\\.\\COM12"},
        NameCase{"leading_zero", "03", "\\\\.\\COM03"},
        NameCase{"letters", "abc", "\\\\.\\COMabc"},
        NameCase{"posix_path_is_no_path_here", "/dev/ttyUSB0", "\\\\.\\COM/dev/ttyUSB0"},
        NameCase{"high_bytes_unconverted", "\xE9\xFC", "\\\\.\\COM\xE9\xFC"},
        NameCase{"zero_byte_would_cut_the_name", std::string("3\0x", 3), std::nullopt}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(WindowsPortName, OnlyTheComPrefixIsOpened)
{
    EXPECT_EQ(serial::devicePathFor("COM3", "/dev"), std::nullopt);
    EXPECT_EQ(serial::devicePathFor("\\\\.\\LPT1", "/dev"), std::nullopt);
    EXPECT_EQ(serial::devicePathFor("\\\\.\\com3", "/dev"), std::nullopt) << "the prefix is always written by us";
}

} // namespace

// How the Windows program names its port: "\\.\COM" + the typed COM number
// (typed as 3, 03, COM3, COM3:, \\.\COM3 or with spaces around it), handed
// to CreateFileA; any other text names no port and opens nothing. Compare
// tests/serial/portname_test.cpp, where the POSIX program turns the same
// names into device paths.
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

TEST_P(WindowsPortName, OnlyComNumbersGoToCreateFile)
{
    const NameCase& c = GetParam();
    const std::string name = serial::portNameFor(c.typed);
    EXPECT_EQ(name, c.name.value_or("\\\\.\\COM" + c.typed));
    EXPECT_EQ(serial::devicePathFor(name, "/dev"), c.opened) << "the device folder plays no part on Windows";
    EXPECT_EQ(serial::devicePathFor(name, ""), c.opened);
}

// Which COM numbers exist is left to Windows; text that is no number never
// reaches it.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsPortName,
    ::testing::Values(
        NameCase{"com1", "1", "\\\\.\\COM1"},
        NameCase{"com3", "3", "\\\\.\\COM3"},
        NameCase{"two_digits", "12", "\\\\.\\COM12"},
        NameCase{"zero", "0", "\\\\.\\COM0"},
        NameCase{"zeros_are_zero", "00", "\\\\.\\COM0", "\\\\.\\COM0"},
        NameCase{"empty_names_nothing", "", std::nullopt},
        NameCase{"leading_space", " 3", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"spaces_around", "  3 ", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"com3_as_the_device_manager_says", "COM3", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"com3_lower_case", "com3", "\\\\.\\COM3", "\\\\.\\COM3"},
        NameCase{"com12_with_spaces", " COM12 ", "\\\\.\\COM12", "\\\\.\\COM12"},
        NameCase{"leading_zero_is_the_number", "05", "\\\\.\\COM5", "\\\\.\\COM5"},
        NameCase{"device_name_as_windows_writes_it", "\\\\.\\COM5", "\\\\.\\COM5", "\\\\.\\COM5"},
        NameCase{"device_name_lower_case", "\\\\.\\com5", "\\\\.\\COM5", "\\\\.\\COM5"},
        NameCase{"dos_device_with_colon", "COM5:", "\\\\.\\COM5", "\\\\.\\COM5"},
        NameCase{"com_colon_alone_names_nothing", "COM:", std::nullopt},
        NameCase{"letters_name_nothing", "abc", std::nullopt},
        NameCase{"usb_names_nothing", "USB", std::nullopt},
        NameCase{"digits_then_letters", "5a", std::nullopt},
        NameCase{"posix_path_is_no_path_here", "/dev/ttyUSB0", std::nullopt},
        NameCase{"other_device_names_nothing", "\\\\.\\LPT1", std::nullopt},
        NameCase{"high_bytes_name_nothing", "\xE9\xFC", std::nullopt},
        NameCase{"zero_byte_would_cut_the_name", std::string("3\0x", 3), std::nullopt}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(WindowsPortName, OnlyTheComPrefixIsOpened)
{
    EXPECT_EQ(serial::devicePathFor("COM3", "/dev"), std::nullopt);
    EXPECT_EQ(serial::devicePathFor("\\\\.\\LPT1", "/dev"), std::nullopt);
    EXPECT_EQ(serial::devicePathFor("\\\\.\\com3", "/dev"), std::nullopt) << "the prefix is always written by us";
}

} // namespace

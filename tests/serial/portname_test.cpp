/*
 * Runs a table of typed texts through the two steps that lead to a device: portNameFor turns the
 * text into a Windows-style port name, and devicePathFor turns that name into a path in a given
 * folder, or into nothing. Each row checks both results, so a failure shows which step went wrong.
 * A separate test hands devicePathFor names without the full \\.\COM prefix.
 */
#include "serial/comport.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char* label;
    std::string typed;
    std::optional<std::string> device; // in folder "/f"
    std::optional<std::string> name{};  // the port name, where the text is not kept as typed
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class PortNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortNameTest, ResolvesTypedTextToDevice)
{
    const NameCase& c = GetParam();
    const std::string name = serial::portNameFor(c.typed);
    // A row without a name expects the text unchanged behind the prefix, even where it is no
    // number: "+3" becomes \\.\COM+3 and "/dev/ttyUSB0" becomes \\.\COM/dev/ttyUSB0. Refusing bad
    // text is left to the next step.
    EXPECT_EQ(name, c.name.value_or("\\\\.\\COM" + c.typed));
    // COM numbers start at 1 and ttyS numbers at 0, so 12 leads to /f/ttyS11 and 0 has no device.
    // An absolute path is not put into the folder.
    EXPECT_EQ(serial::devicePathFor(name, "/f"), c.device);
}

// Only the folder "/f" of the test is named: nothing here opens a device.
INSTANTIATE_TEST_SUITE_P(
    Table, PortNameTest,
    ::testing::Values(
        NameCase{"com1_is_first_port", "1", "/f/ttyS0"},
        NameCase{"com3", "3", "/f/ttyS2"},
        NameCase{"two_digits_like_one", "12", "/f/ttyS11"},
        NameCase{"large_number", "256", "/f/ttyS255"},
        NameCase{"zero_names_nothing", "0", std::nullopt},
        NameCase{"empty_names_nothing", "", std::nullopt},
        NameCase{"leading_space", " 3", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"trailing_space", "3 ", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"tab_and_spaces", "\t 3  ", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"com3_as_the_device_manager_says", "COM3", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"com3_lower_case", "com3", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"com3_with_spaces", " Com3 ", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"com_alone_names_nothing", "COM", std::nullopt},
        NameCase{"com0_names_nothing", "COM0", std::nullopt, "\\\\.\\COM0"},
        NameCase{"com_space_number_names_nothing", "COM 3", std::nullopt},
        NameCase{"leading_zero_is_the_number", "03", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"dos_device_with_colon", "COM3:", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"windows_device_name", "\\\\.\\COM3", "/f/ttyS2", "\\\\.\\COM3"},
        NameCase{"sign", "+3", std::nullopt},
        NameCase{"negative", "-1", std::nullopt},
        NameCase{"letters", "abc", std::nullopt},
        NameCase{"digits_then_letters", "3a", std::nullopt},
        NameCase{"overflowing_number", "99999999999999999999999", std::nullopt},
        NameCase{"absolute_path_as_is", "/dev/ttyUSB0", "/dev/ttyUSB0"},
        NameCase{"path_with_space_kept", "/tmp/a b", "/tmp/a b"},
        NameCase{"relative_path_names_nothing", "dev/ttyUSB0", std::nullopt},
        NameCase{"zero_byte_in_path", std::string("/tmp/a\0b", 8), std::nullopt},
        NameCase{"zero_byte_after_number", std::string("3\0", 2), std::nullopt}),
    [](const auto& row) { return std::string(row.param.label); });

// Bare COM3 is accepted as typed text but not as a port name, so text has to pass through
// portNameFor first.
TEST(PortName, OnlyTheComPrefixIsResolved)
{
    EXPECT_EQ(serial::devicePathFor("COM3", "/f"), std::nullopt);
    EXPECT_EQ(serial::devicePathFor("\\\\.\\LPT1", "/f"), std::nullopt);
}

} // namespace

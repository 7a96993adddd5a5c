// SetupAPI's strings read apart: runs here and, in the Windows build, under
// Wine beside the listing that uses them.
#include "serial/discovery/ports.h"

#include <gtest/gtest.h>

namespace {

using serial::PortInfo;
using namespace serial::detail;

// The vendor and product IDs are found in any letter case, joined by & or +, and come out in lower
// case: VID_10C4&PID_EA60 gives 10c4:ea60. If either is missing, short or not hex, the whole
// result is empty, not half an ID.
TEST(SetupApiStrings, UsbIdFromHardwareAndInstanceIds)
{
    const struct {
        const char* id;
        const char* usbId;
    } cases[] = {
        {"USB\\VID_0403&PID_6001&REV_0600", "0403:6001"},
        {"FTDIBUS\\VID_0403+PID_6001+A10K3XYZA\\0000", "0403:6001"},
        {"USB\\Vid_2341&Pid_0043\\85535313334351F02161", "2341:0043"},
        {"USB\\VID_10C4&PID_EA60&MI_00\\6&2D3C1B0&0&0000", "10c4:ea60"},
        {"ACPI\\PNP0501\\1", ""},
        {"USB\\VID_04X3&PID_6001", ""},  // not hex
        {"USB\\VID_0403", ""},           // no product
        {"USB\\VID_040", ""},            // cut short
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usbIdFromDeviceId(c.id), c.usbId) << c.id;
}

// On USB the number is the last part of the ID; on FTDIBUS it follows the second + and ends at the
// last backslash. A last part such as 5&1A2B3C4D&0&2 is no serial number and gives an empty
// string, as does a missing or empty one.
TEST(SetupApiStrings, SerialNumberOnlyWhereTheDeviceGaveOne)
{
    const struct {
        const char* id;
        const char* serial;
    } cases[] = {
        {"USB\\VID_2341&PID_0043\\85535313334351F02161", "85535313334351F02161"},
        // FTDI's driver adds the port's letter to the chip's serial number.
        {"FTDIBUS\\VID_0403+PID_6001+A10K3XYZA\\0000", "A10K3XYZA"},
        {"USB\\VID_1A86&PID_7523\\5&1A2B3C4D&0&2", ""},       // made up by Windows
        {"USB\\VID_10C4&PID_EA60&MI_00\\6&2D3C1B0&0&0000", ""}, // an interface
        {"ACPI\\PNP0501\\1", ""},
        {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1B2C&0&001A7DDA7113_C00000000", ""},
        {"USB\\VID_2341&PID_0043\\", ""},
        {"USB\\VID_2341&PID_0043", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialFromInstanceId(c.id), c.serial) << c.id;
}

// Among the IDs that start with USB, the driver's service makes the difference: usbser, in any
// letter case, gives UsbAcm and CH341SER_A64 gives UsbSerial. The service Serial gives Uart on
// both ACPI and PCI.
TEST(SetupApiStrings, KindFromBusAndDriver)
{
    const struct {
        const char* id;
        const char* service;
        PortInfo::Kind kind;
    } cases[] = {
        {"FTDIBUS\\VID_0403+PID_6001+A10K3XYZA\\0000", "FTSER2K", PortInfo::Kind::UsbSerial},
        {"USB\\VID_2341&PID_0043\\8553", "usbser", PortInfo::Kind::UsbAcm},
        {"USB\\VID_2341&PID_0043\\8553", "USBSER", PortInfo::Kind::UsbAcm},
        {"USB\\VID_1A86&PID_7523\\5&1A&0&2", "CH341SER_A64", PortInfo::Kind::UsbSerial},
        {"SILABSER\\VID_10C4&PID_EA60\\0001", "silabser", PortInfo::Kind::UsbSerial},
        {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}\\7&1B2C&0&001A7DDA7113_C00000000", "BTHMODEM", PortInfo::Kind::Bluetooth},
        {"ACPI\\PNP0501\\1", "Serial", PortInfo::Kind::Uart},
        {"PCI\\VEN_1415&DEV_C158\\4&1", "Serial", PortInfo::Kind::Uart},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kindFromInstanceId(c.id, c.service), c.kind) << c.id;
}

TEST(SetupApiStrings, FriendlyNameAndMaker)
{
    EXPECT_EQ(withoutPortName("USB Serial Port (COM3)", "COM3"), "USB Serial Port");
    EXPECT_EQ(withoutPortName("Arduino Uno (COM12)", "COM12"), "Arduino Uno");
    EXPECT_EQ(withoutPortName("Communications Port (com1)", "COM1"), "Communications Port");
    // The bracketed name must match whole: COM3 is only the start of COM31, so the text stays as
    // it is.
    EXPECT_EQ(withoutPortName("USB Serial Port (COM3)", "COM31"), "USB Serial Port (COM3)");
    // Cutting here would leave no text at all, so it is kept.
    EXPECT_EQ(withoutPortName("(COM3)", "COM3"), "(COM3)");
    EXPECT_EQ(makerName("FTDI"), "FTDI");
    // A text wholly in brackets names no maker, so the result is empty.
    EXPECT_EQ(makerName("(Standard port types)"), "");
    EXPECT_EQ(makerName("Microsoft "), "Microsoft");
    EXPECT_EQ(makerName(""), "");
}

TEST(SetupApiStrings, WindowsEntryReadsAsTheDeviceManagerSaysIt)
{
    PortInfo port;
    port.kind = PortInfo::Kind::UsbSerial;
    port.name = "COM3";
    port.friendlyName = "USB Serial Port (COM3)";
    // Reads friendlyName and name, so both must be set before this.
    port.product = withoutPortName(port.friendlyName, port.name);
    port.manufacturer = makerName("FTDI");
    port.usbId = usbIdFromDeviceId("FTDIBUS\\VID_0403+PID_6001+A10K3XYZA\\0000");
    EXPECT_EQ(port.description(), "USB Serial Port (FTDI, 0403:6001)");
    // Clears the first entry's USB ID, which would otherwise show up in the second description.
    port = {};
    port.product = withoutPortName("Communications Port (COM1)", "COM1");
    port.manufacturer = makerName("(Standard port types)");
    // With maker, USB ID and driver all empty, the description has no brackets either.
    EXPECT_EQ(port.description(), "Communications Port");
}

} // namespace

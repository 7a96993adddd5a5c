// usb:VID:PID[:SERIAL] names an adapter by what it is: looked up among the
// ports present (a staged sysfs) each time the port is opened.
#include "fakesys.h"

#include "production/Engine.h"

#include <gtest/gtest.h>

namespace {

// Lays out one adapter as sysfs does: the ids and serial number belong to the USB device (1-1),
// the driver to its interface (1-1:1.0), and the tty sits below that. A lookup that starts at the
// tty has to climb to the device to read them.
void stageFtdi(const FakeSystem& f, const std::string& usb, const std::string& tty, const std::string& serialNumber)
{
    const std::string dev = "pci0000:00/0000:00:14.0/usb1/" + usb;
    f.write("devices/" + dev + "/idVendor", "0403");
    f.write("devices/" + dev + "/idProduct", "6001");
    f.write("devices/" + dev + "/product", "FT232R USB UART");
    f.write("devices/" + dev + "/serial", serialNumber);
    f.driver(dev + "/" + usb + ":1.0", "usb", "ftdi_sio");
    f.tty(tty, dev + "/" + usb + ":1.0/" + tty);
    f.driver(dev + "/" + usb + ":1.0/" + tty, "usb-serial", "ftdi_sio");
}

} // namespace

TEST(OpenPortByName, UsbNamesAreLookedUpAmongThePortsPresent)
{
    FakeSystem f;
    // The two adapters differ only in serial number, so the name without one is ambiguous here but
    // not in the second system, which has a single adapter.
    stageFtdi(f, "1-1", "ttyUSB0", "AAA111");
    stageFtdi(f, "1-2", "ttyUSB1", "BBB222");
    FakeSystem one;
    stageFtdi(one, "1-1", "ttyUSB3", "AAA111");
    EXPECT_NE(production::openPortByName("usb:0403:6001", one.folders()).failure.find("ttyUSB3"), std::string::npos)
        << "one adapter of the kind: its serial number is not needed";
    struct Case {
        const char* name;
        const char* failureHas; // the staged nodes are FIFOs: Open refuses them, naming the device it found
    } cases[] = {
        {"usb:0403:6001:BBB222", "ttyUSB1"},
        {"USB:0403:6001:AAA111", "ttyUSB0"},
        {"usb:0403:6001", "2 adapters usb:0403:6001 are plugged in: add the serial number"},
        {"usb:0403:6001:CCC333", "no adapter usb:0403:6001:CCC333 is plugged in"},
        {"usb:1234:5678", "no adapter usb:1234:5678 is plugged in"},
        {"usb:0403", "not usb:VID:PID[:SERIAL]"},
    };
    // No case gets a port, so only the failure text tells a name that was found from one that was
    // ambiguous, absent or malformed.
    for (const auto& c : cases) {
        const production::OpenedPort o = production::openPortByName(c.name, f.folders());
        EXPECT_FALSE(o.port) << c.name;
        EXPECT_NE(o.failure.find(c.failureHas), std::string::npos) << c.name << ": " << o.failure;
    }
}

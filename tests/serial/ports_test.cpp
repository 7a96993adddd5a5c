// Port discovery against a staged sysfs and /dev in a temporary folder, laid
// out as the kernel and udev lay them out.
#include "serial/ports.h"

#include "fakesys.h"
#include "ptypair.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The machine every case below looks at.
void stage(const FakeSystem& f)
{
    // 8250 ports as newer kernels show them: the tty's device is a serial-base
    // port, the real driver is above it. ttyS0 is the console, ttyS1 has no UART.
    for (const char* n : {"0", "1"}) {
        const std::string pnp = std::string("pnp0/00:0") + n;
        const std::string device = pnp + "/00:0" + n + ":0/00:0" + n + ":0.0";
        f.tty(std::string("ttyS") + n, device);
        f.driver(device, "serial-base", "port");
        f.driver(pnp + "/00:0" + n + ":0", "serial-base", "ctrl");
        f.driver(pnp, "pnp", "serial");
    }
    f.write("class/tty/ttyS0/type", "4");
    f.write("class/tty/ttyS1/type", "0");
    // ttyS2 and ttyS10 as older kernels show them: the platform device directly.
    for (const char* n : {"2", "10"}) {
        f.tty(std::string("ttyS") + n, "platform/serial8250");
        f.write(std::string("class/tty/ttyS") + n + "/type", "4");
    }
    f.driver("platform/serial8250", "platform", "serial8250");

    // An FTDI adapter: USB device, interface, usb-serial port, tty.
    const std::string ftdi = "pci0000:00/0000:00:14.0/usb1/1-1";
    f.write("devices/" + ftdi + "/idVendor", "0403");
    f.write("devices/" + ftdi + "/idProduct", "6001");
    f.write("devices/" + ftdi + "/manufacturer", "FTDI");
    f.write("devices/" + ftdi + "/product", "FT232R USB UART");
    f.write("devices/" + ftdi + "/serial", "A10K3XYZ");
    f.driver(ftdi + "/1-1:1.0", "usb", "ftdi_sio");
    f.tty("ttyUSB0", ftdi + "/1-1:1.0/ttyUSB0");
    f.driver(ftdi + "/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    FakeSystem::link(f.dev(), "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0", "ttyUSB0");

    // A CDC ACM board without a by-id link (no udev).
    const std::string acm = "pci0000:00/0000:00:14.0/usb1/1-2";
    f.write("devices/" + acm + "/idVendor", "2341");
    f.write("devices/" + acm + "/idProduct", "0043");
    f.write("devices/" + acm + "/manufacturer", "Arduino (www.arduino.cc)");
    f.write("devices/" + acm + "/product", "Arduino Uno");
    f.tty("ttyACM0", acm + "/1-2:1.0");
    f.driver(acm + "/1-2:1.0", "usb", "cdc_acm");

    // Ttys that are no serial ports.
    f.tty("tty0", "virtual/tty/tty0-parent");
    f.tty("ttyprintk", "virtual/tty/printk-parent");
    f.write("class/tty/console/active", "ttyS0 tty0");

    // Links in /dev: a virtual port, and the usual ones that are none.
    fs::create_symlink("/dev/pts/7", f.dev() + "/ttySIM0");
    fs::create_symlink("pts/ptmx", f.dev() + "/ptmx");
    fs::create_symlink("/proc/self/fd/0", f.dev() + "/stdin");
}

TEST(ListPorts, FindsWhatSysfsAndUdevShow)
{
    FakeSystem f;
    stage(f);
    const auto ports = serial::listPorts(f.folders());

    using Kind = serial::PortInfo::Kind;
    const std::string byId = f.dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
    std::vector<serial::PortInfo> want(6);
    want[0] = {Kind::UsbSerial, "ttyUSB0", f.dev() + "/ttyUSB0", byId, byId, "ftdi_sio", "0403:6001",
               "FTDI", "FT232R USB UART", "A10K3XYZ", false};
    want[1] = {Kind::UsbAcm, "ttyACM0", f.dev() + "/ttyACM0", "", f.dev() + "/ttyACM0", "cdc_acm", "2341:0043",
               "Arduino (www.arduino.cc)", "Arduino Uno", "", false};
    want[2] = {Kind::Uart, "ttyS0", f.dev() + "/ttyS0", "", "1", "serial", "", "", "", "", true};
    want[3] = {Kind::Uart, "ttyS2", f.dev() + "/ttyS2", "", "3", "serial8250", "", "", "", "", false};
    want[4] = {Kind::Uart, "ttyS10", f.dev() + "/ttyS10", "", "11", "serial8250", "", "", "", "", false};
    want[5] = {Kind::Virtual, "ttySIM0", f.dev() + "/ttySIM0", "", f.dev() + "/ttySIM0", "", "", "", "pseudo-terminal /dev/pts/7", "", false};
    ASSERT_EQ(ports.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(ports[i], want[i]) << "entry " << i << ": got " << ports[i].name << " " << ports[i].description();
}

TEST(ListPorts, DescriptionsReadAsPlainWords)
{
    FakeSystem f;
    stage(f);
    const auto ports = serial::listPorts(f.folders());
    ASSERT_EQ(ports.size(), 6u);
    EXPECT_EQ(ports[0].description(), "FT232R USB UART (FTDI, 0403:6001, ftdi_sio)");
    EXPECT_EQ(ports[1].description(), "Arduino Uno (Arduino (www.arduino.cc), 2341:0043, cdc_acm)");
    EXPECT_EQ(ports[2].description(), "serial port (serial, system console)");
    EXPECT_EQ(ports[5].description(), "pseudo-terminal /dev/pts/7");
}

TEST(ListPorts, EmptyOrMissingFoldersGiveNoPorts)
{
    TempDir empty;
    EXPECT_TRUE(serial::listPorts({empty.path() + "/dev", "", empty.path() + "/sys"}).empty());
    EXPECT_TRUE(serial::listPorts({empty.path(), "", empty.path()}).empty());
}

TEST(ListPorts, AnAdapterWithoutUsbDetailsIsStillListed)
{
    // Pulled out while being listed: the tty is there, its USB device no longer.
    FakeSystem f;
    f.tty("ttyUSB3", "gone/ttyUSB3");
    const auto ports = serial::listPorts(f.folders());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].name, "ttyUSB3");
    EXPECT_EQ(ports[0].typeText, f.dev() + "/ttyUSB3");
    EXPECT_EQ(ports[0].usbId, "");
    EXPECT_EQ(ports[0].description(), "USB serial adapter");
}

TEST(ListPorts, TypedTextLeadsToTheListedDevice)
{
    // What the list says to type is what Open resolves to that device.
    FakeSystem f;
    stage(f);
    for (const auto& port : serial::listPorts(f.folders())) {
        const auto path = serial::devicePathFor(serial::portNameFor(port.typeText), f.dev());
        ASSERT_TRUE(path.has_value()) << port.name;
        EXPECT_EQ(fs::path(*path).lexically_normal(), fs::path(port.fullName()).lexically_normal()) << port.name;
    }
}

TEST(NaturalOrder, DigitsCompareAsNumbers)
{
    using serial::detail::naturalLess;
    EXPECT_TRUE(naturalLess("ttyS2", "ttyS10"));
    EXPECT_FALSE(naturalLess("ttyS10", "ttyS2"));
    EXPECT_TRUE(naturalLess("COM9", "COM10"));
    EXPECT_TRUE(naturalLess("ttyS1", "ttyS1a"));
    EXPECT_FALSE(naturalLess("ttyS1", "ttyS1"));
    EXPECT_TRUE(naturalLess("ttyACM0", "ttyS0"));
}

} // namespace

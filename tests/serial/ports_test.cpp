// Port discovery against a staged sysfs and /dev in a temporary folder, laid
// out as the kernel and udev lay them out.
#include "serial/discovery/ports.h"

#include "serial/discovery/linkfolder.h"

#include "fakesys.h"
#include "ptypair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The machine every case below looks at.
void stage(const FakeSystem& f, const PtyPair& pty)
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

    // A system-on-chip's own UARTs: a Raspberry Pi's PL011 (behind serial-base),
    // an i.MX UART, a Jetson's; a second i.MX line that no UART answers.
    const std::string pl011 = "platform/soc/fe201000.serial";
    f.tty("ttyAMA0", pl011 + "/fe201000.serial:0/fe201000.serial:0.0");
    f.driver(pl011 + "/fe201000.serial:0/fe201000.serial:0.0", "serial-base", "port");
    f.driver(pl011 + "/fe201000.serial:0", "serial-base", "ctrl");
    f.driver(pl011, "amba", "uart-pl011");
    f.write("class/tty/ttyAMA0/type", "32");
    for (const char* n : {"0", "1"}) {
        f.tty(std::string("ttymxc") + n, std::string("platform/soc/2020000.serial") + n);
        f.driver(std::string("platform/soc/2020000.serial") + n, "platform", "imx-uart");
    }
    f.write("class/tty/ttymxc0/type", "62");
    f.write("class/tty/ttymxc1/type", "0");
    f.tty("ttyTHS1", "platform/3110000.serial");
    f.driver("platform/3110000.serial", "platform", "serial-tegra");
    f.write("class/tty/ttyTHS1/type", "116");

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

    // Exar's own driver: a USB adapter under a name of its own.
    const std::string exar = "pci0000:00/0000:00:14.0/usb1/1-3";
    f.write("devices/" + exar + "/idVendor", "04e2");
    f.write("devices/" + exar + "/idProduct", "1410");
    f.write("devices/" + exar + "/manufacturer", "Exar Corp.");
    f.write("devices/" + exar + "/product", "XR21V1410 USB-UART IC");
    f.tty("ttyXRUSB0", exar + "/1-3:1.0");
    f.driver(exar + "/1-3:1.0", "usb", "cdc_xr_usb_serial");

    // A bound Bluetooth port, not connected yet: no device in sysfs.
    FakeSystem::link(f.sys(), "class/tty/rfcomm0", "devices/virtual/tty/rfcomm0");
    f.write("devices/virtual/tty/rfcomm0/address", "00:1A:7D:DA:71:13");
    f.write("devices/virtual/tty/rfcomm0/channel", "1");

    // Ttys that are no serial ports: no driver, or no device at all.
    f.tty("tty0", "virtual/tty/tty0-parent");
    f.tty("ttyprintk", "virtual/tty/printk-parent");
    FakeSystem::link(f.sys(), "class/tty/ptmx", "devices/virtual/tty/ptmx");
    f.write("class/tty/console/active", "ttyS0 tty0");

    // Links in /dev: a virtual port, and the usual ones that are none.
    fs::create_symlink(pty.slavePath(), f.dev() + "/ttySIM0");
    fs::create_symlink("pts/ptmx", f.dev() + "/ptmx");
    fs::create_symlink("/proc/self/fd/0", f.dev() + "/stdin");
    // The per-user link folder: the simulated module's link, and one left
    // behind by a module that was killed (its pseudo-terminal is gone).
    fs::create_symlink(pty.slavePath(), f.links() + "/simmodule0");
    fs::create_symlink("/dev/pts/999999", f.links() + "/simmodule1");
}

struct Staged {
    Staged()
    {
        stage(f, pty);
        // simmodule0's module lives: it holds the lock beside its link.
        lock = ::open((f.links() + "/simmodule0.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0)
            ADD_FAILURE() << "cannot hold the module link's lock";
        // simmodule2's has ended: its lock is free, and its pseudo-terminal
        // number now leads to someone's terminal (here the same pty).
        fs::create_symlink(pty.slavePath(), f.links() + "/simmodule2");
        std::ofstream(f.links() + "/simmodule2.lock").put('\n');
    }
    ~Staged() { ::close(lock); }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    FakeSystem f;
    PtyPair pty;
    int lock = -1;
};

TEST(ListPorts, FindsWhatSysfsAndUdevShow)
{
    Staged s;
    const FakeSystem& f = s.f;
    const auto ports = serial::listPorts(f.folders());

    using Kind = serial::PortInfo::Kind;
    const std::string byId = f.dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";
    const std::string pts = "pseudo-terminal " + s.pty.slavePath();
    const std::vector<serial::PortInfo> want{
        {Kind::UsbSerial, "ttyUSB0", f.dev() + "/ttyUSB0", byId, byId, "ftdi_sio", "0403:6001", "FTDI",
         "FT232R USB UART", "A10K3XYZ", false, "", ""},
        {Kind::UsbSerial, "ttyXRUSB0", f.dev() + "/ttyXRUSB0", "", f.dev() + "/ttyXRUSB0", "cdc_xr_usb_serial",
         "04e2:1410", "Exar Corp.", "XR21V1410 USB-UART IC", "", false, "", ""},
        {Kind::UsbAcm, "ttyACM0", f.dev() + "/ttyACM0", "", f.dev() + "/ttyACM0", "cdc_acm", "2341:0043",
         "Arduino (www.arduino.cc)", "Arduino Uno", "", false, "", ""},
        {Kind::Platform, "ttyAMA0", f.dev() + "/ttyAMA0", "", f.dev() + "/ttyAMA0", "uart-pl011", "", "", "", "", false, "", ""},
        {Kind::Platform, "ttyTHS1", f.dev() + "/ttyTHS1", "", f.dev() + "/ttyTHS1", "serial-tegra", "", "", "", "", false, "", ""},
        {Kind::Platform, "ttymxc0", f.dev() + "/ttymxc0", "", f.dev() + "/ttymxc0", "imx-uart", "", "", "", "", false, "", ""},
        {Kind::Uart, "ttyS0", f.dev() + "/ttyS0", "", "1", "serial", "", "", "", "", true, "", ""},
        {Kind::Uart, "ttyS2", f.dev() + "/ttyS2", "", "3", "serial8250", "", "", "", "", false, "", ""},
        {Kind::Uart, "ttyS10", f.dev() + "/ttyS10", "", "11", "serial8250", "", "", "", "", false, "", ""},
        {Kind::Bluetooth, "rfcomm0", f.dev() + "/rfcomm0", "", f.dev() + "/rfcomm0", "rfcomm", "", "", "", "", false, "",
         "00:1A:7D:DA:71:13 channel 1"},
        {Kind::Virtual, "simmodule0", f.links() + "/simmodule0", "", f.links() + "/simmodule0", "", "", "",
         "simulated module (" + pts + ")", "", false, "", ""},
        {Kind::Virtual, "ttySIM0", f.dev() + "/ttySIM0", "", f.dev() + "/ttySIM0", "", "", "", pts, "", false, "", ""},
    };
    std::string names;
    for (const auto& port : ports)
        names += " " + port.name;
    ASSERT_EQ(ports.size(), want.size()) << "listed:" << names;
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(ports[i], want[i]) << "entry " << i << ": got " << ports[i].name << " " << ports[i].description();
}

TEST(ListPorts, DescriptionsReadAsPlainWords)
{
    Staged s;
    const auto ports = serial::listPorts(s.f.folders());
    ASSERT_EQ(ports.size(), 12u);
    const std::vector<std::string> want{
        "FT232R USB UART (FTDI, 0403:6001, ftdi_sio)",
        "XR21V1410 USB-UART IC (Exar Corp., 04e2:1410, cdc_xr_usb_serial)",
        "Arduino Uno (Arduino (www.arduino.cc), 2341:0043, cdc_acm)",
        "serial port (uart-pl011)",
        "serial port (serial-tegra)",
        "serial port (imx-uart)",
        "serial port (serial, system console)",
        "serial port (serial8250)",
        "serial port (serial8250)",
        "Bluetooth serial port (00:1A:7D:DA:71:13 channel 1, rfcomm)",
        "simulated module (pseudo-terminal " + s.pty.slavePath() + ")",
        "pseudo-terminal " + s.pty.slavePath(),
    };
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(ports[i].description(), want[i]) << ports[i].name;
    const std::vector<std::string> kinds{"usb-serial", "usb-serial", "usb-acm", "platform", "platform", "platform",
                                         "uart", "uart", "uart", "bluetooth", "virtual", "virtual"};
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_STREQ(serial::toString(ports[i].kind), kinds[i].c_str()) << ports[i].name;
}

// Only the simulated module's own links (simmodule<n> in the per-user link
// folder) are called one; any other link to a pseudo-terminal is just that.
TEST(ListPorts, TheSimulatedModuleIsNamedAsOne)
{
    FakeSystem f;
    PtyPair pty;
    const std::string pts = "pseudo-terminal " + pty.slavePath();
    const std::pair<std::string, std::string> links[] = {
        {f.links() + "/simmodule7", "simulated module (" + pts + ")"},
        {f.links() + "/simmodule", pts},
        {f.links() + "/simmodule7x", pts},
        {f.links() + "/socat0", pts},
        {f.dev() + "/simmodule3", pts},
    };
    // Each link in the link folder is listed only while a module holds the
    // lock beside it: this test holds them all.
    std::vector<int> locks;
    for (const auto& [link, description] : links) {
        std::filesystem::create_symlink(pty.slavePath(), link);
        if (link.rfind(f.links(), 0) != 0)
            continue;
        const int lock = ::open(serial::linkLockPath(link).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_TRUE(lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) << link;
        locks.push_back(lock);
    }
    const auto ports = serial::listPorts(f.folders());
    for (const int lock : locks)
        ::close(lock);
    ASSERT_EQ(ports.size(), std::size(links));
    for (const auto& [link, description] : links) {
        const auto port = std::find_if(ports.begin(), ports.end(), [&](const serial::PortInfo& p) { return p.device == link; });
        ASSERT_NE(port, ports.end()) << link;
        EXPECT_EQ(port->description(), description) << link;
    }
}

TEST(ListPorts, EmptyOrMissingFoldersGiveNoPorts)
{
    TempDir empty;
    // Every folder the test's own: the user's link folder may hold a running module's link.
    const std::string missing = empty.path() + "/missing";
    EXPECT_TRUE(serial::listPorts({.devices = missing + "/dev", .locks = "", .sys = missing + "/sys", .proc = missing + "/proc", .links = missing + "/run"}).empty());
    EXPECT_TRUE(serial::listPorts({.devices = empty.path(), .locks = "", .sys = empty.path(), .proc = empty.path(), .links = empty.path()}).empty());
    EXPECT_TRUE(serial::listPorts({.devices = empty.path(), .locks = "", .sys = empty.path(), .proc = empty.path(), .links = ""}).empty());
}

TEST(ListPorts, AnAdapterWithoutUsbDetailsIsStillListed)
{
    // Pulled out while being listed: the tty and its driver are there, its USB device no longer.
    FakeSystem f;
    f.tty("ttyUSB3", "gone/ttyUSB3");
    f.driver("gone/ttyUSB3", "usb-serial", "pl2303");
    f.tty("ttyACM2", "gone/1-4:1.0");
    f.driver("gone/1-4:1.0", "usb", "cdc_acm");
    const auto ports = serial::listPorts(f.folders());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, "ttyUSB3");
    EXPECT_EQ(ports[0].kind, serial::PortInfo::Kind::UsbSerial);
    EXPECT_EQ(ports[0].typeText, f.dev() + "/ttyUSB3");
    EXPECT_EQ(ports[0].usbId, "");
    EXPECT_EQ(ports[0].description(), "USB serial adapter (pl2303)");
    EXPECT_EQ(ports[1].kind, serial::PortInfo::Kind::UsbAcm);
}

TEST(ListPorts, TypedTextLeadsToTheListedDevice)
{
    // What the list says to type is what Open resolves to that device.
    Staged s;
    for (const auto& port : serial::listPorts(s.f.folders())) {
        const auto path = serial::devicePathFor(serial::portNameFor(port.typeText), s.f.dev());
        ASSERT_TRUE(path.has_value()) << port.name;
        EXPECT_EQ(fs::path(*path).lexically_normal(), fs::path(port.fullName()).lexically_normal()) << port.name;
    }
}

// Another user who could write into the link folder could put an entry into
// our list that leads to a pseudo-terminal of theirs.
TEST(ListPorts, LinksOnlyFromAPrivateFolder)
{
    Staged s;
    auto count = [&s] {
        int links = 0;
        for (const auto& port : serial::listPorts(s.f.folders()))
            links += port.device.rfind(s.f.links(), 0) == 0 ? 1 : 0;
        return links;
    };
    ASSERT_EQ(count(), 1);
    for (const fs::perms others : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(s.f.links(), fs::perms::owner_all | others);
        EXPECT_EQ(count(), 0) << "mode " << std::oct << static_cast<int>(fs::status(s.f.links()).permissions());
    }
    // A link to a folder is not the folder: its owner may be anyone.
    fs::permissions(s.f.links(), fs::perms::owner_all);
    TempDir other;
    const std::string viaLink = other.path() + "/links";
    fs::create_directory_symlink(s.f.links(), viaLink);
    serial::Folders folders = s.f.folders();
    folders.links = viaLink;
    int found = 0;
    for (const auto& port : serial::listPorts(folders))
        found += port.kind == serial::PortInfo::Kind::Virtual && port.device.rfind(viaLink, 0) == 0 ? 1 : 0;
    EXPECT_EQ(found, 0);
}

TEST(LinkFolder, PerUserRuntimeFolderOrAPrivateOneInTmp)
{
    EXPECT_EQ(serial::linkFolderFor("/run/user/1000", 1000), "/run/user/1000/project1");
    EXPECT_EQ(serial::linkFolderFor(nullptr, 1000), "/tmp/project1-1000");
    // The XDG rules: a relative runtime folder is ignored; so is an empty one.
    EXPECT_EQ(serial::linkFolderFor("run/user/1000", 1000), "/tmp/project1-1000");
    EXPECT_EQ(serial::linkFolderFor("", 0), "/tmp/project1-0");
}

TEST(LinkFolder, MadePrivateAndRefusedWhenOthersCanWrite)
{
    TempDir dir;
    const std::string made = dir.path() + "/project1";
    EXPECT_EQ(serial::makePrivateFolder(made), "");
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(serial::makePrivateFolder(made), "") << "an existing private folder is used again";

    const std::string shared = dir.path() + "/shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    EXPECT_NE(serial::makePrivateFolder(shared), "");

    const std::string link = dir.path() + "/link";
    fs::create_directory_symlink(made, link);
    EXPECT_NE(serial::makePrivateFolder(link), "");

    EXPECT_NE(serial::makePrivateFolder(dir.path() + "/no/parent"), "");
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

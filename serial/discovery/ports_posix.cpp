// Port discovery on Linux: sysfs and udev's links only. Nothing here opens a
// device; only sysfs attribute files are read.
#include "serial/discovery/ports.h"

#include "serial/comport_posix.h"
#include "serial/discovery/linkfolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace serial {

namespace {

// The first line of a sysfs attribute, without its newline; empty when absent.
std::string attribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    if (in)
        std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The driver of a tty's device. On newer kernels an 8250 port's device is a
// serial-base "port" whose driver says nothing; the real one is further up.
std::string driverOf(const fs::path& device, const fs::path& sysDevices)
{
    std::error_code ec;
    for (fs::path dir = device; !dir.empty() && dir != sysDevices && dir != dir.root_path(); dir = dir.parent_path()) {
        const fs::path target = fs::read_symlink(dir / "driver", ec);
        if (ec)
            continue;
        if (target.parent_path().parent_path().filename() == "serial-base")
            continue;
        return target.filename().string();
    }
    return {};
}

// The USB device above an interface: the first folder up that has idVendor.
void addUsbDetails(PortInfo& port, const fs::path& device, const fs::path& sysDevices)
{
    std::error_code ec;
    for (fs::path dir = device; !dir.empty() && dir != sysDevices && dir != dir.root_path(); dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec))
            continue;
        const std::string vendor = attribute(dir / "idVendor");
        const std::string product = attribute(dir / "idProduct");
        if (!vendor.empty() && !product.empty())
            port.usbId = vendor + ":" + product;
        port.manufacturer = attribute(dir / "manufacturer");
        port.product = attribute(dir / "product");
        port.serialNumber = attribute(dir / "serial");
        return;
    }
}

// udev's stable names: <devices>/serial/by-id/<name> -> ../../ttyUSB0.
std::map<std::string, std::string> stableNames(const fs::path& devices)
{
    std::map<std::string, std::string> byTty;
    std::error_code ec;
    fs::directory_iterator it(devices / "serial/by-id", ec);
    if (ec)
        return byTty;
    std::set<std::string> links;
    for (const auto& entry : it) {
        if (entry.is_symlink(ec))
            links.insert(entry.path().string());
    }
    // Sorted, so that the same one is chosen every time when there are several.
    for (const std::string& link : links) {
        const fs::path target = fs::read_symlink(link, ec);
        if (!ec)
            byTty.emplace(target.filename().string(), link);
    }
    return byTty;
}

bool isNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "ttyS" followed by digits only: the 8250 family's names.
bool isEightTwoFiftyName(const std::string& name)
{
    return startsWith(name, "ttyS") && isNumber(name.substr(4));
}

// A link to a pseudo-terminal that is there now and is ours: named
// <...>/pts/<n>, leading to a character device (stat follows the link;
// nothing is opened) that belongs to this user, as the pseudo-terminals this
// user's programs make do. A link left behind whose number another user's
// terminal has since taken is passed over.
std::optional<std::string> ptyBehind(const fs::path& link, const fs::path& folder)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec || target.parent_path().filename() != "pts" || !isNumber(target.filename().string()))
        return std::nullopt;
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt; // left behind by a module that was killed
    return (target.is_absolute() ? target : (folder / target).lexically_normal()).string();
}

// Links in `folder` to a pseudo-terminal: virtual ports made by socat, or by
// the simulated module in the per-user link folder (`moduleLinks`), where it
// names its links simmodule<n>. The link is what to type. There a link is
// listed only while its module holds the lock beside it: after the module
// ended, its pseudo-terminal number may lead to someone's terminal.
void addVirtualPorts(std::vector<PortInfo>& ports, const fs::path& folder, bool moduleLinks = false)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    for (const auto& entry : it) {
        if (!entry.is_symlink(ec))
            continue;
        const std::optional<std::string> pty = ptyBehind(entry.path(), folder);
        if (!pty || (moduleLinks && linkLockOf(entry.path().string()) != LinkLock::Held))
            continue;
        PortInfo port;
        port.kind = PortInfo::Kind::Virtual;
        port.name = entry.path().filename().string();
        port.device = entry.path().string();
        port.typeText = port.device;
        port.product = "pseudo-terminal " + *pty;
        if (moduleLinks && port.name.rfind("simmodule", 0) == 0 && isNumber(port.name.substr(9)))
            port.product = "simulated module (" + port.product + ")";
        ports.push_back(std::move(port));
    }
}

// What a tty with a device behind it is: by the bus its device sits on, then
// by the name the driver gave it.
PortInfo::Kind kindOf(const std::string& name, const std::string& driver, bool onUsb)
{
    if (onUsb || startsWith(name, "ttyUSB") || startsWith(name, "ttyACM") || startsWith(name, "ttyXRUSB")) {
        if (driver == "cdc_acm" || (driver.empty() && startsWith(name, "ttyACM")))
            return PortInfo::Kind::UsbAcm;
        return PortInfo::Kind::UsbSerial;
    }
    if (isEightTwoFiftyName(name))
        return PortInfo::Kind::Uart;
    return PortInfo::Kind::Platform;
}

// An rfcomm tty exists while it is bound to a remote device (rfcomm bind);
// it may have no device in sysfs until it is connected, which Open does.
std::optional<PortInfo> bluetoothPort(const std::string& name, const fs::path& tty)
{
    if (!startsWith(name, "rfcomm") || !isNumber(name.substr(6)))
        return std::nullopt;
    PortInfo port;
    port.kind = PortInfo::Kind::Bluetooth;
    port.name = name;
    port.driver = "rfcomm";
    const std::string address = attribute(tty / "address");
    const std::string channel = attribute(tty / "channel");
    port.address = address.empty() ? std::string() : channel.empty() ? address : address + " channel " + channel;
    return port;
}

// Every tty with a device and a driver behind it, as libserialport finds them;
// virtual ttys (consoles, pseudo-terminals) have no device in sysfs.
std::optional<PortInfo> hardwarePort(const std::string& name, const fs::path& tty, const fs::path& sysDevices)
{
    std::error_code ec;
    const fs::path device = fs::canonical(tty / "device", ec);
    if (ec)
        return std::nullopt;
    const std::string driver = driverOf(device, sysDevices);
    if (driver.empty())
        return std::nullopt;
    // serial_core registers every line a driver has room for; type 0
    // (PORT_UNKNOWN) means no UART answers there. The 8250 driver always
    // says which, so a ttyS without the attribute is no 8250 port.
    const std::string type = attribute(tty / "type");
    if (type == "0" || (type.empty() && isEightTwoFiftyName(name)))
        return std::nullopt;
    PortInfo port;
    port.name = name;
    port.driver = driver;
    addUsbDetails(port, device, sysDevices);
    port.kind = kindOf(name, driver, !port.usbId.empty());
    return port;
}

} // namespace

std::vector<PortInfo> listPorts(const Folders& folders)
{
    const fs::path sys(folders.sys);
    const fs::path devices(folders.devices);
    const fs::path sysDevices = sys / "devices";
    // The consoles Open refuses, by the same lookup.
    const std::vector<std::string> active = posix::activeConsoleNames(folders.sys);
    const std::set<std::string> consoles(active.begin(), active.end());
    const std::map<std::string, std::string> stable = stableNames(devices);

    std::vector<PortInfo> ports;
    std::error_code ec;
    fs::directory_iterator it(sys / "class/tty", ec);
    if (!ec) {
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            std::optional<PortInfo> found = bluetoothPort(name, entry.path());
            if (!found)
                found = hardwarePort(name, entry.path(), sysDevices);
            if (!found)
                continue;
            PortInfo& port = *found;
            port.device = (devices / name).string();
            if (const auto link = stable.find(name); link != stable.end())
                port.stableName = link->second;
            port.console = consoles.count(name) != 0;
            // COM n is ttyS(n-1), as Open resolves it; anything else by its path.
            port.typeText = port.fullName();
            if (port.kind == PortInfo::Kind::Uart) {
                unsigned long number = 0;
                const auto [end, error] = std::from_chars(name.data() + 4, name.data() + name.size(), number);
                if (error == std::errc{} && end == name.data() + name.size())
                    port.typeText = std::to_string(number + 1);
            }
            ports.push_back(std::move(port));
        }
    }
    addVirtualPorts(ports, devices);
    // Only a folder of our own: anyone who could write to it could put an
    // entry into the list that leads to their pseudo-terminal.
    if (isPrivateFolder(folders.links))
        addVirtualPorts(ports, folders.links, true);
    sortPorts(ports);
    return ports;
}

} // namespace serial

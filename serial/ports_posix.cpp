// Port discovery on Linux: sysfs and udev's links only. Nothing here opens a
// device; only sysfs attribute files are read.
#include "serial/ports.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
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

// The names the kernel sends its console to (/sys/class/tty/console/active).
std::set<std::string> activeConsoles(const fs::path& sys)
{
    std::set<std::string> names;
    std::istringstream words(attribute(sys / "class/tty/console/active"));
    for (std::string word; words >> word;)
        names.insert(word);
    return names;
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

// Links directly in <devices> to a pseudo-terminal: virtual ports made by
// socat or the simulated module's --link.
void addVirtualPorts(std::vector<PortInfo>& ports, const fs::path& devices)
{
    std::error_code ec;
    fs::directory_iterator it(devices, ec);
    if (ec)
        return;
    for (const auto& entry : it) {
        if (!entry.is_symlink(ec))
            continue;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target.parent_path().filename() != "pts" || !isNumber(target.filename().string()))
            continue;
        const fs::path resolved = target.is_absolute() ? target : (devices / target).lexically_normal();
        PortInfo port;
        port.kind = PortInfo::Kind::Virtual;
        port.name = entry.path().filename().string();
        port.device = entry.path().string();
        port.typeText = port.device;
        port.product = "pseudo-terminal " + resolved.string();
        ports.push_back(std::move(port));
    }
}

} // namespace

std::vector<PortInfo> listPorts(const Folders& folders)
{
    const fs::path sys(folders.sys);
    const fs::path devices(folders.devices);
    const fs::path sysDevices = sys / "devices";
    const std::set<std::string> consoles = activeConsoles(sys);
    const std::map<std::string, std::string> stable = stableNames(devices);

    std::vector<PortInfo> ports;
    std::error_code ec;
    fs::directory_iterator it(sys / "class/tty", ec);
    if (!ec) {
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            PortInfo port;
            if (startsWith(name, "ttyUSB"))
                port.kind = PortInfo::Kind::UsbSerial;
            else if (startsWith(name, "ttyACM"))
                port.kind = PortInfo::Kind::UsbAcm;
            else if (startsWith(name, "ttyS") && isNumber(name.substr(4)))
                port.kind = PortInfo::Kind::Uart;
            else
                continue;
            const fs::path device = fs::canonical(entry.path() / "device", ec);
            if (ec)
                continue; // no device behind it: not a port
            if (port.kind == PortInfo::Kind::Uart) {
                // The 8250 driver registers ttyS0..N whether or not a UART
                // answers there; type 0 (PORT_UNKNOWN) means none does.
                const std::string type = attribute(entry.path() / "type");
                if (type.empty() || type == "0")
                    continue;
            }
            port.name = name;
            port.device = (devices / name).string();
            port.driver = driverOf(device, sysDevices);
            if (port.kind != PortInfo::Kind::Uart)
                addUsbDetails(port, device, sysDevices);
            if (const auto found = stable.find(name); found != stable.end())
                port.stableName = found->second;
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
    sortPorts(ports);
    return ports;
}

} // namespace serial

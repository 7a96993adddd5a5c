// Port discovery on Windows: SetupAPI's ports with the names the Device
// Manager shows, then the registry's list of serial ports and the DOS device
// names for those SetupAPI does not know; no port is opened.
#include "serial/discovery/ports.h"

#include <windows.h>

#include <setupapi.h>

#include <map>
#include <vector>

namespace serial {

namespace {

bool isComName(const std::string& name)
{
    return name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o')
        && (name[2] == 'M' || name[2] == 'm') && name[3] != '0'
        && name.find_first_not_of("0123456789", 3) == std::string::npos;
}

std::string upper(std::string name)
{
    for (char& c : name) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// The Ports setup class, and the interface that serial port drivers outside
// it (modems, some USB CDC drivers) register; spelt out so that no GUID
// library is needed.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kComPortInterface = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// A string property of a device; empty when it has none. A list (hardware
// IDs) gives its first entry.
std::string property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which)
{
    char text[1024] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyA(set, &device, which, &type, reinterpret_cast<BYTE*>(text),
                                             sizeof text - 2, nullptr))
        return {};
    if (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ)
        return {};
    return std::string(text);
}

// The COM name a port's driver gave it: PortName in the device's own key.
std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    char name[256] = {};
    DWORD size = sizeof name - 1;
    DWORD type = 0;
    const LONG result = ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::string(name) : std::string();
}

// Every present device of a class (or with an interface), as Device Manager
// names it. LPT ports share the Ports class and are passed over.
void fromSetupApi(const GUID& guid, DWORD flags, std::map<std::string, PortInfo>& found)
{
    const HDEVINFO set = ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | flags);
    if (set == INVALID_HANDLE_VALUE)
        return;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!::SetupDiEnumDeviceInfo(set, index, &device))
            break; // ERROR_NO_MORE_ITEMS, or nothing more to be had
        const std::string com = portNameOf(set, device);
        if (!isComName(com) || found.count(upper(com)) != 0)
            continue;
        PortInfo port;
        port.name = upper(com);
        char instance[512] = {};
        const std::string instanceId =
            ::SetupDiGetDeviceInstanceIdA(set, &device, instance, sizeof instance, nullptr) ? instance : "";
        const std::string hardwareId = property(set, device, SPDRP_HARDWAREID);
        port.kind = detail::kindFromInstanceId(instanceId.empty() ? hardwareId : instanceId,
                                               property(set, device, SPDRP_SERVICE));
        port.friendlyName = property(set, device, SPDRP_FRIENDLYNAME);
        port.product = detail::withoutPortName(
            port.friendlyName.empty() ? property(set, device, SPDRP_DEVICEDESC) : port.friendlyName, com);
        port.manufacturer = detail::makerName(property(set, device, SPDRP_MFG));
        port.usbId = detail::usbIdFromDeviceId(hardwareId);
        if (port.usbId.empty())
            port.usbId = detail::usbIdFromDeviceId(instanceId);
        port.serialNumber = detail::serialFromInstanceId(instanceId);
        found.emplace(port.name, std::move(port));
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

// HARDWARE\DEVICEMAP\SERIALCOMM: value name \Device\Serial0, data COM1.
void fromRegistry(std::map<std::string, std::string>& found)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        DWORD nameSize = sizeof valueName;
        BYTE data[256];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG result = ::RegEnumValueA(key, index, valueName, &nameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_MORE_DATA)
            continue; // not a port name of any sane length
        if (result != ERROR_SUCCESS)
            break;
        if (type != REG_SZ)
            continue;
        data[dataSize] = 0;
        const std::string com(reinterpret_cast<const char*>(data));
        if (isComName(com))
            found.emplace(upper(com), std::string(valueName, nameSize));
    }
    ::RegCloseKey(key);
}

// Every DOS device name, for ports the registry does not list (Wine's, for one).
void fromDosDevices(std::map<std::string, std::string>& found)
{
    std::vector<char> names(64 * 1024);
    for (;;) {
        const DWORD got = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (got != 0)
            break;
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= 16 * 1024 * 1024)
            return;
        names.resize(names.size() * 2);
    }
    for (const char* name = names.data(); *name != 0; name += std::string(name).size() + 1) {
        if (!isComName(name))
            continue;
        char target[512] = {};
        const DWORD length = ::QueryDosDeviceA(name, target, sizeof target);
        found.emplace(upper(name), length != 0 ? std::string(target) : std::string());
    }
}

} // namespace

std::string userLinkFolder()
{
    return {}; // the simulated module runs on Linux only
}

std::vector<PortInfo> listPorts(const Folders&)
{
    std::map<std::string, PortInfo> described; // COMn -> what SetupAPI says
    fromSetupApi(kPortsClass, 0, described);
    fromSetupApi(kComPortInterface, DIGCF_DEVICEINTERFACE, described);
    std::map<std::string, std::string> found; // COMn -> the system's device name
    fromRegistry(found);
    fromDosDevices(found);
    for (const auto& [name, systemName] : found) {
        if (described.count(name) != 0)
            continue;
        PortInfo port;
        port.kind = PortInfo::Kind::Uart;
        port.name = name;
        port.driver = systemName;
        described.emplace(name, std::move(port));
    }
    std::vector<PortInfo> ports;
    for (auto& [name, port] : described) {
        port.device = std::string(kPortPrefix.substr(0, 4)) + name;
        port.typeText = name.substr(3);
        ports.push_back(std::move(port));
    }
    sortPorts(ports);
    return ports;
}

} // namespace serial

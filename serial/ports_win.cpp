// Port discovery on Windows: the registry's list of serial ports and the
// DOS device names; no port is opened.
#include "serial/ports.h"

#include <windows.h>

#include <map>
#include <vector>

namespace serial {

namespace {

// Case does not matter, but a leading zero does: com3 passes, COM0 and COM03 do not. The size test
// comes first, so that name[3] exists.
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

// HARDWARE\DEVICEMAP\SERIALCOMM: value name \Device\Serial0, data COM1.
void fromRegistry(std::map<std::string, std::string>& found)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        // Both sizes go in as room and come back as length, so each pass must set them afresh.
        DWORD nameSize = sizeof valueName;
        BYTE data[256];
        // One byte is held back for the zero written below: registry text may be stored without
        // one.
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG result = ::RegEnumValueA(key, index, valueName, &nameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_MORE_DATA)
            continue; // not a port name of any sane length
        // The end of the list comes here as ERROR_NO_MORE_ITEMS; another failure also ends the
        // loop and keeps what was found so far.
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
        // A null name asks for all of them, as zero-ended strings with an empty one last.
        const DWORD got = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (got != 0)
            break;
        // The buffer doubles from 64 KiB until the list fits, up to 16 MiB; on giving up, the
        // registry's ports remain.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= 16 * 1024 * 1024)
            return;
        names.resize(names.size() * 2);
    }
    for (const char* name = names.data(); *name != 0; name += std::string(name).size() + 1) {
        if (!isComName(name))
            continue;
        char target[512] = {};
        const DWORD length = ::QueryDosDeviceA(name, target, sizeof target);
        // emplace leaves an existing entry alone, so the registry's name wins. A failed query
        // still lists the port, with an empty target.
        found.emplace(upper(name), length != 0 ? std::string(target) : std::string());
    }
}

} // namespace

std::vector<PortInfo> listPorts(const Folders&)
{
    std::map<std::string, std::string> found; // COMn -> the system's device name
    fromRegistry(found);
    fromDosDevices(found);
    std::vector<PortInfo> ports;
    for (const auto& [name, systemName] : found) {
        PortInfo port;
        port.kind = PortInfo::Kind::Uart;
        port.name = name;
        port.device = std::string(kPortPrefix.substr(0, 4)) + name;
        port.typeText = name.substr(3);
        port.driver = systemName;
        ports.push_back(std::move(port));
    }
    // The map is in text order, COM10 before COM2; this puts the numbers right.
    sortPorts(ports);
    return ports;
}

} // namespace serial

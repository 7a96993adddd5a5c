// Port discovery on Windows under Wine: devices staged in the registry where
// SetupAPI keeps them (Enum\<bus>\<device>\<instance>, with the port's name
// under "Device Parameters"), and one that only SERIALCOMM lists.
#include "serial/discovery/ports.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// stage() builds its device keys below this path, and TearDown removes whole bus branches below
// it.
const char kEnum[] = "SYSTEM\\CurrentControlSet\\Enum";
// The setup class COM and LPT ports share, which is why a staged printer port can turn up among
// the COM ports and has to be kept out.
const char kPortsClass[] = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

// Text of one device as the registry is to hold it. Where the serial number sits depends on the
// bus: for FTDIBUS it is the part of `device` after the second plus sign, for USB it is
// `instance`.
struct StagedDevice {
    std::string bus;      // FTDIBUS
    std::string device;   // VID_0403+PID_6001+A10K3XYZA
    std::string instance; // 0000
    std::string friendlyName;
    std::string mfg;
    std::string hardwareId;
    std::string service;
    std::string portName;
};

// Registry string sizes count the terminating zero, so it is added to the data. A REG_MULTI_SZ
// list needs one more zero to end the list: "ACPI\PNP0501" has 12 characters and is written as 13
// bytes for REG_SZ, 14 for REG_MULTI_SZ.
bool setString(HKEY key, const char* name, const std::string& value, DWORD type = REG_SZ)
{
    std::string data = value;
    data.push_back('\0');
    if (type == REG_MULTI_SZ)
        data.push_back('\0');
    return ::RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

class WinPorts : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so devices staged by one test do not show up in the next.
    void TearDown() override
    {
        // A bus staged twice is in the list twice; the first deletion takes its whole branch, the
        // second finds nothing, and that result is ignored.
        for (const std::string& bus : m_buses)
            ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kEnum) + "\\" + bus).c_str());
        // Only the value goes; the SERIALCOMM key stays, as it may list other ports.
        if (!m_serialComm.empty()) {
            HKEY key = nullptr;
            if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
                ::RegDeleteValueA(key, m_serialComm.c_str());
                ::RegCloseKey(key);
            }
        }
    }

    void stage(const StagedDevice& d)
    {
        const std::string path = std::string(kEnum) + "\\" + d.bus + "\\" + d.device + "\\" + d.instance;
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS)
            << path;
        // Noted before the values are written, so that TearDown also removes a device staged only
        // in part.
        m_buses.push_back(d.bus);
        EXPECT_TRUE(setString(key, "ClassGUID", kPortsClass));
        EXPECT_TRUE(setString(key, "Class", "Ports"));
        // "USB Serial Port (COM41)" gives "USB Serial Port". Without " (" find returns npos and
        // the whole name is kept.
        EXPECT_TRUE(setString(key, "DeviceDesc", d.friendlyName.substr(0, d.friendlyName.find(" ("))));
        EXPECT_TRUE(setString(key, "FriendlyName", d.friendlyName));
        EXPECT_TRUE(setString(key, "Mfg", d.mfg));
        EXPECT_TRUE(setString(key, "HardwareID", d.hardwareId, REG_MULTI_SZ));
        EXPECT_TRUE(setString(key, "Service", d.service));
        HKEY parameters = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(key, "Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr),
                  ERROR_SUCCESS);
        EXPECT_TRUE(setString(parameters, "PortName", d.portName));
        ::RegCloseKey(parameters);
        ::RegCloseKey(key);
    }

    // One call per test: m_serialComm remembers a single value name, and TearDown deletes just
    // that one.
    void stageSerialComm(const std::string& device, const std::string& com)
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        m_serialComm = device;
        EXPECT_TRUE(setString(key, device.c_str(), com));
        ::RegCloseKey(key);
    }

    // The pointer leads into `ports`, so it holds only while that vector lives unchanged; nullptr
    // when no name matches exactly.
    static const serial::PortInfo* find(const std::vector<serial::PortInfo>& ports, const std::string& name)
    {
        const auto it = std::find_if(ports.begin(), ports.end(), [&](const serial::PortInfo& p) { return p.name == name; });
        return it == ports.end() ? nullptr : &*it;
    }

private:
    std::vector<std::string> m_buses;
    std::string m_serialComm;
};

TEST_F(WinPorts, SetupApiNamesAsTheDeviceManagerShowsThem)
{
    stage({"FTDIBUS", "VID_0403+PID_6001+A10K3XYZA", "0000", "USB Serial Port (COM41)", "FTDI",
           "FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTSER2K", "COM41"});
    stage({"USB", "VID_2341&PID_0043", "85535313334351F02161", "Arduino Uno (COM42)", "Arduino LLC (www.arduino.cc)",
           "USB\\VID_2341&PID_0043&REV_0001", "usbser", "COM42"});
    stage({"ACPI", "PNP0501", "1", "Communications Port (COM43)", "(Standard port types)", "ACPI\\PNP0501", "Serial", "COM43"});
    // A printer port shares the class: not a COM port, not listed.
    stage({"ACPI", "PNP0400", "1", "Printer Port (LPT1)", "(Standard port types)", "ACPI\\PNP0400", "Parport", "LPT1"});
    stageSerialComm("\\Device\\Serial44", "COM44");

    const std::vector<serial::PortInfo> ports = serial::listPorts();
    std::string names;
    for (const auto& port : ports)
        names += " " + port.name + " (" + port.description() + ")";

    using Kind = serial::PortInfo::Kind;
    // The two Uart rows have no USB identity, so those fields must be empty; COM44 has no friendly
    // name either, because SERIALCOMM holds only a device name and a port name.
    const struct {
        const char* name;
        Kind kind;
        const char* description;
        const char* usbId;
        const char* serialNumber;
        const char* friendlyName;
    } want[] = {
        {"COM41", Kind::UsbSerial, "USB Serial Port (FTDI, 0403:6001)", "0403:6001", "A10K3XYZA", "USB Serial Port (COM41)"},
        {"COM42", Kind::UsbAcm, "Arduino Uno (Arduino LLC (www.arduino.cc), 2341:0043)", "2341:0043", "85535313334351F02161",
         "Arduino Uno (COM42)"},
        {"COM43", Kind::Uart, "Communications Port", "", "", "Communications Port (COM43)"},
        // Only SERIALCOMM knows it: the registry's device name, as before.
        {"COM44", Kind::Uart, "serial port (\\Device\\Serial44)", "", "", ""},
    };
    for (const auto& w : want) {
        const serial::PortInfo* port = find(ports, w.name);
        ASSERT_NE(port, nullptr) << w.name << " not among:" << names;
        EXPECT_EQ(port->kind, w.kind) << w.name;
        EXPECT_EQ(port->description(), w.description) << w.name;
        EXPECT_EQ(port->usbId, w.usbId) << w.name;
        EXPECT_EQ(port->serialNumber, w.serialNumber) << w.name;
        EXPECT_EQ(port->friendlyName, w.friendlyName) << w.name;
        EXPECT_EQ(port->typeText, std::string(w.name).substr(3)) << w.name;
        EXPECT_EQ(port->device, std::string("\\\\.\\") + w.name) << w.name;
    }
    EXPECT_EQ(find(ports, "LPT1"), nullptr) << names;
    // USB first, then the rest, each by number.
    std::vector<std::string> order;
    for (const auto& port : ports) {
        // Other ports of the machine are left out. The comparison is by text, so COM4 sorts before
        // COM41 and COM5 after COM44, and both are dropped.
        if (port.name >= "COM41" && port.name <= "COM44")
            order.push_back(port.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"COM41", "COM42", "COM43", "COM44"})) << names;
}

} // namespace

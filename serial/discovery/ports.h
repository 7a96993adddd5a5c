#pragma once

// Finding the serial ports present, without opening any of them: opening a
// UART to probe it can already disturb it, and one of them may be the
// system console. Linux reads sysfs and udev's links only; Windows asks the
// registry and the DOS device names.

#include "serial/comport.h"

#include <string>
#include <string_view>
#include <vector>

namespace serial {

struct PortInfo {
    enum class Kind {
        Uart,      // a built-in 8250/16550 port (ttyS*) that sysfs says is there;
                   // Windows: a port SetupAPI places on no bus below (or only SERIALCOMM knows)
        UsbSerial, // a USB adapter behind a usb-serial or vendor driver (ttyUSB*, ttyXRUSB*)
        UsbAcm,    // a USB CDC ACM device (ttyACM*; Windows: usbser)
        Virtual,   // a link to a pseudo-terminal (socat, the simulated module)
        Bluetooth, // a Bluetooth serial port (rfcomm*; Windows: BTHENUM)
        Platform,  // a system-on-chip's own UART: ttyAMA*, ttymxc*, ttyTHS* ...
    };

    Kind kind = Kind::Uart;
    std::string name;        // the kernel's name: ttyUSB0, ttyS1, COM3; Virtual: the link's name
    std::string device;      // <devices>/ttyUSB0; Windows: \\.\COM3; Virtual: the link
    std::string stableName;  // <devices>/serial/by-id/... where udev made one
    std::string typeText;    // what to type into "COM port:": "2" for ttyS1 (Windows: "3" for COM3), else the stable name or the path
    std::string driver;      // ftdi_sio, cdc_acm, serial, rfcomm ...; Windows: only for SERIALCOMM's entries (\Device\Serial0)
    std::string usbId;       // "0403:6001" (vendor:product), USB only
    std::string manufacturer; // USB: as the device tells it; Windows: SetupAPI's maker
    std::string product;     // USB: as the device tells it; Windows: the friendly name without "(COM3)";
                             // Virtual: the pseudo-terminal it leads to
    std::string serialNumber; // USB only (Windows: from the instance ID)
    bool console = false;    // an active system console: listed, but Open refuses it
    std::string friendlyName; // Windows: SetupAPI's "USB Serial Port (COM3)" as it stands
    std::string address;     // Bluetooth: the remote device and channel, "00:11:22:33:44:55 channel 1"

    // The name people recognise: the stable name where there is one, else the device.
    const std::string& fullName() const { return stableName.empty() ? device : stableName; }
    // One line of plain words: "FT232R USB UART (FTDI, 0403:6001, ftdi_sio)";
    // Windows: "USB Serial Port (FTDI, 0403:6001)".
    std::string description() const;

    bool operator==(const PortInfo&) const = default;
};

// The ports present, sorted by kind (USB first), then by name. No device is
// opened. POSIX: every tty in <sys>/class/tty whose device has a driver
// (an 8250 port only where a UART answers, its `type` not 0), and Bluetooth
// rfcomm ports; <sys>/class/tty/console/active for the console;
// <devices>/serial/by-id for stable names; links directly in <devices> and
// in <links> (when that folder is private to this user) to a pseudo-terminal.
// Windows: SetupAPI's Ports class and COM port interfaces, then the
// registry's SERIALCOMM and the DOS device names for ports SetupAPI does not
// know; the folders are not used.
std::vector<PortInfo> listPorts(const Folders& folders = {});

const char* toString(PortInfo::Kind kind);

// Sorts entries the way listPorts() returns them.
void sortPorts(std::vector<PortInfo>& ports);

namespace detail {
// SetupAPI's strings, read apart (pure, so that every platform tests them).
// "USB\VID_0403&PID_6001&REV_0600" or "FTDIBUS\VID_0403+PID_6001+A10K3XYZA\0000": "0403:6001".
std::string usbIdFromDeviceId(std::string_view id);
// The USB serial number in an instance ID: "USB\VID_2341&PID_0043\8553531333435"
// or "FTDIBUS\VID_0403+PID_6001+A10K3XYZA\0000"; empty where Windows made the
// last part up itself (it then holds '&').
std::string serialFromInstanceId(std::string_view id);
// "USB Serial Port (COM3)" without " (COM3)".
std::string withoutPortName(std::string_view friendlyName, std::string_view portName);
// The kind a port is by its instance ID and its driver's service name.
PortInfo::Kind kindFromInstanceId(std::string_view id, std::string_view service);
// A maker that Windows writes in brackets, "(Standard port types)", is no maker.
std::string makerName(std::string_view mfg);

// Names with their digits compared as numbers: ttyS2 before ttyS10.
bool naturalLess(const std::string& a, const std::string& b);
} // namespace detail

} // namespace serial

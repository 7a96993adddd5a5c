#pragma once

// Finding the serial ports present, without opening any of them: opening a
// UART to probe it can already disturb it, and one of them may be the
// system console. Linux reads sysfs and udev's links only; Windows asks the
// registry and the DOS device names.

#include "serial/comport.h"

#include <string>
#include <vector>

namespace serial {

struct PortInfo {
    enum class Kind {
        Uart,    // an 8250/16550 port (ttyS*) that sysfs says is there; Windows: any COMn
        UsbSerial, // a USB adapter behind a usb-serial driver (ttyUSB*)
        UsbAcm,  // a USB CDC ACM device (ttyACM*)
        Virtual, // a link in the devices folder to a pseudo-terminal (socat, the simulated module)
    };

    Kind kind = Kind::Uart;
    std::string name;        // the kernel's name: ttyUSB0, ttyS1, COM3
    std::string device;      // <devices>/ttyUSB0; Windows: \\.\COM3
    std::string stableName;  // <devices>/serial/by-id/... where udev made one
    std::string typeText;    // what to type into "COM port:": "2" for ttyS1, else the stable name or the path
    std::string driver;      // ftdi_sio, cdc_acm, serial ...
    std::string usbId;       // "0403:6001" (vendor:product), USB only
    std::string manufacturer; // USB only, as the device tells it
    std::string product;     // USB: as the device tells it; Virtual: the pseudo-terminal it leads to
    std::string serialNumber; // USB only
    bool console = false;    // an active system console: listed, but Open refuses it

    // The name people recognise: the stable name where there is one, else the device.
    const std::string& fullName() const { return stableName.empty() ? device : stableName; }
    // One line of plain words: "FT232R USB UART (FTDI, 0403:6001, ftdi_sio)".
    std::string description() const;

    bool operator==(const PortInfo&) const = default;
};

// The ports present, sorted by kind (USB first), then by name. POSIX:
// <sys>/class/tty for the ports and their drivers, <sys>/class/tty/console/active
// for the console, <devices>/serial/by-id for stable names, and links
// directly in <devices> to a pseudo-terminal; no device is opened.
// Windows: the folders are not used.
std::vector<PortInfo> listPorts(const Folders& folders = {});

const char* toString(PortInfo::Kind kind);

// Sorts entries the way listPorts() returns them.
void sortPorts(std::vector<PortInfo>& ports);

namespace detail {
// Names with their digits compared as numbers: ttyS2 before ttyS10.
bool naturalLess(const std::string& a, const std::string& b);
} // namespace detail

} // namespace serial

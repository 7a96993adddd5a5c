#pragma once

// The Linux half of the permission advice, apart from the file system, so
// that tests can give it any device without one being there.

#include <string>

namespace advice::posix {

// What the permission advice needs to know of the file that was refused.
struct RefusedFile {
    bool serialPort = false;  // a character device with a serial port's numbers
    bool groupMayUse = false; // read and write for its group, which is not root's
    std::string group;        // that group's name; empty when unknown
};

// Serial ports' fixed device numbers: 8250 UARTs (4, from minor 64), USB
// adapters (188), CDC ACM (166), the low-density serial drivers (204), i.MX
// (207) and Bluetooth rfcomm (216).
bool isSerialPortNumber(unsigned int major, unsigned int minor);

// The above, or a tty that <sys> shows with a device and a driver behind it
// (the drivers whose number is given out at load time).
bool isSerialPort(const std::string& sys, unsigned int major, unsigned int minor);

// The reason for a refused `it`: the group to join, "only root" when no
// group would help, or that it is no serial port at all.
std::string permissionAdvice(const std::string& it, const RefusedFile& file);

} // namespace advice::posix

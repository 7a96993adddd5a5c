#include "core/Advice.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace advice {

namespace {

// The device numbers of serial ports: 8250 UARTs (4, from minor 64), USB
// adapters (188), CDC ACM (166) and the low-density serial drivers (204).
bool isSerialPortNumber(dev_t number)
{
    const unsigned int major = ::major(number);
    return (major == 4 && ::minor(number) >= 64) || major == 166 || major == 188 || major == 204;
}

} // namespace

std::string notAPortName()
{
    return "The port given is neither a port number nor a device path. Type the port's number "
           "(1 is the first serial port, /dev/ttyS0; COM3 works too) or a path starting with /, "
           "such as /dev/ttyUSB0.";
}

std::string doesNotExist(const std::string& it)
{
    return it + " does not exist. Check the name, and that the adapter is plugged in.";
}

std::string notASerialPort(const std::string& it)
{
    return it + " is not a serial port. Choose a serial device, such as /dev/ttyUSB0.";
}

std::string permissionDenied(const std::string& it, std::string_view device)
{
    struct stat info {};
    const std::string path(device);
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode) || !isSerialPortNumber(info.st_rdev))
        return "Permission denied for " + it + ", which is not a serial port. Choose a serial device, such as /dev/ttyUSB0.";
    // The group the port belongs to, dialout on Debian and Ubuntu, when that group may use it.
    const struct group* owner = ::getgrgid(info.st_gid);
    const bool groupMayUse = info.st_gid != 0 && (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (!groupMayUse || owner == nullptr || owner->gr_name == nullptr)
        return "Permission denied for " + it + ": only root may use this serial port here. Ask the administrator "
               "to give it to the group dialout.";
    const std::string group = owner->gr_name;
    return "Permission denied for " + it + ". Serial ports belong to the group " + group + ": run \"sudo adduser $USER "
        + group + "\", then log out and in again.";
}

std::size_t characterCount(std::string_view bytes)
{
    std::size_t count = 0;
    for (const char c : bytes)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

const char* bytesPerLetterNote()
{
    return " A letter such as \xC3\xA9 takes two bytes, some signs three or four.";
}

const char* cliPortHelp()
{
    return "PORT is what the window's \"COM port:\" takes: a number (1 is /dev/ttyS0;\n"
           "COM1 also works), a device path such as /dev/ttyUSB0, or a port on a\n"
           "serial device server: rfc2217://HOST:PORT or tcp://HOST:PORT.\n";
}

} // namespace advice

#include "core/Advice.h"
#include "core/Advice_posix.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <system_error>

namespace advice {

namespace posix {

bool isSerialPortNumber(unsigned int major, unsigned int minor)
{
    switch (major) {
    case 4: // 8250/16550 ttyS (below 64: the virtual consoles)
        return minor >= 64;
    case 166: // CDC ACM ttyACM
    case 188: // USB serial adapters ttyUSB
    case 204: // low-density serial: ttyAMA, ttySAC, ttySC, ttyUL ...
    case 207: // Freescale i.MX ttymxc
    case 216: // Bluetooth rfcomm
        return true;
    default:
        return false;
    }
}

bool isSerialPort(const std::string& sys, unsigned int major, unsigned int minor)
{
    if (isSerialPortNumber(major, minor))
        return true;
    // Drivers with a number the kernel hands out at load time (ttyTHS, ttyO,
    // ttyMSM, ttyPS, ttyGS, ttyXRUSB ...): sysfs's <sys>/dev/char/M:m leads to
    // .../tty/<name>, and a port has a device with a driver behind it, as
    // port discovery requires; consoles and pseudo-terminals have none.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path tty = fs::canonical(fs::path(sys) / "dev/char" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
    if (ec || tty.parent_path().filename() != "tty")
        return false;
    return fs::exists(tty / "device/driver", ec);
}

std::string permissionAdvice(const std::string& it, const RefusedFile& file)
{
    if (!file.serialPort)
        return "Permission denied for " + it + ", which is not a serial port. Choose a serial device, such as /dev/ttyUSB0.";
    if (!file.groupMayUse || file.group.empty())
        return "Permission denied for " + it + ": only root may use this serial port here. Ask the administrator "
               "to give it to the group dialout.";
    return "Permission denied for " + it + ". Serial ports belong to the group " + file.group + ": run \"sudo adduser $USER "
        + file.group + "\", then log out and in again.";
}

} // namespace posix

std::string notAPortName(std::string_view /*typed*/)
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
    // Looked at, never opened.
    struct stat info {};
    const std::string path(device);
    posix::RefusedFile file;
    if (!path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) {
        file.serialPort = posix::isSerialPort("/sys", ::major(info.st_rdev), ::minor(info.st_rdev));
        // The group the port belongs to (dialout on Debian and Ubuntu), when that group may use it.
        file.groupMayUse = info.st_gid != 0 && (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        if (const struct group* owner = ::getgrgid(info.st_gid); owner != nullptr && owner->gr_name != nullptr)
            file.group = owner->gr_name;
    }
    return posix::permissionAdvice(it, file);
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

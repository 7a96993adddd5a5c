// The system consoles Open never touches. As root, Open would otherwise set
// the console (often /dev/ttyS0, the number 1, on servers and virtual
// machines) to raw 9600 and write protocol lines onto it.
#include "serial/comport_posix.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <set>
#include <sstream>

namespace serial::posix {

namespace {

// A name from sysfs that is one entry of class/tty, nothing else.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<std::string> namesIn(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> names;
    std::string name;
    while (in >> name)
        if (plainName(name))
            names.push_back(name);
    return names;
}

// "major:minor" as sysfs writes it in an entry's dev file.
std::optional<dev_t> deviceIn(const std::string& file)
{
    std::ifstream in(file);
    unsigned int major = 0;
    unsigned int minor = 0;
    char colon = 0;
    if (!(in >> major >> colon >> minor) || colon != ':')
        return std::nullopt;
    return makedev(major, minor);
}

} // namespace

std::vector<std::string> activeConsoleNames(const std::string& sysFolder)
{
    const std::string tty = sysFolder + "/class/tty/";
    std::vector<std::string> names;
    std::set<std::string> seen;
    // console/active names the consoles; an entry with an active file of
    // its own (tty0) names the terminal it stands for in turn.
    std::vector<std::string> pending = namesIn(tty + "console/active");
    for (int depth = 0; depth < 4 && !pending.empty(); ++depth) {
        std::vector<std::string> next;
        for (const std::string& name : pending) {
            if (!seen.insert(name).second)
                continue;
            names.push_back(name);
            for (std::string& named : namesIn(tty + name + "/active"))
                next.push_back(std::move(named));
        }
        pending = std::move(next);
    }
    return names;
}

std::vector<dev_t> activeConsoles(const std::string& sysFolder)
{
    std::vector<dev_t> devices;
    for (const std::string& name : activeConsoleNames(sysFolder)) {
        if (const auto device = deviceIn(sysFolder + "/class/tty/" + name + "/dev"))
            devices.push_back(*device);
    }
    return devices;
}

bool isConsole(dev_t device, const std::vector<dev_t>& active)
{
    const unsigned int major = ::major(device);
    const unsigned int minor = ::minor(device);
    if (major == 5 && minor <= 1) // /dev/tty, /dev/console
        return true;
    if (major == 4 && minor < 64) // /dev/tty0 and the virtual terminals
        return true;
    for (const dev_t d : active)
        if (d == device)
            return true;
    return false;
}

} // namespace serial::posix

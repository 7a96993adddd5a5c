#include "serial/flockholder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace serial::posix {

long flockHolder(const std::string& procLocks, const std::string& devicePath)
{
    struct stat info {};
    if (::stat(devicePath.c_str(), &info) != 0)
        return 0;
    std::ifstream file(procLocks);
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": major and minor of the
    // file system in hex, the inode in decimal. Lines of waiters carry "->".
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string number, type, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> type >> mode >> access >> pid >> where) || type != "FLOCK")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (major == ::major(info.st_dev) && minor == ::minor(info.st_dev) && inode == info.st_ino && pid > 0)
            return pid;
    }
    return 0;
}

} // namespace serial::posix

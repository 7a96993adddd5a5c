/*
 * Finds the process using a serial device by two separate routes, without opening the device
 * itself. flockHolder searches a lock table for the device node's file system and inode, while
 * deviceHolder walks the numeric process folders until a descriptor leads to the device number.
 * Both return 0 for a failed lookup as well as for no match, and nothing is kept between calls.
 */
#include "serial/flockholder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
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
        // A waiter's "->" lands in `type`, so the line is passed over like any lock that is not a
        // flock.
        if (!(fields >> number >> type >> mode >> access >> pid >> where) || type != "FLOCK")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        // st_dev is the file system the node lives on, not the device it stands for: "00:05:87"
        // needs major 0, minor 5 and inode 87.
        if (major == ::major(info.st_dev) && minor == ::minor(info.st_dev) && inode == info.st_ino && pid > 0)
            return pid;
    }
    return 0;
}

bool isPseudoTerminal(dev_t device)
{
    // UNIX98 pseudo-terminal slaves: majors 136 to 143.
    return ::major(device) >= 136 && ::major(device) <= 143;
}

long deviceHolder(const std::string& procFolder, dev_t device)
{
    DIR* processes = ::opendir(procFolder.c_str());
    if (processes == nullptr)
        return 0;
    long holder = 0;
    while (holder == 0) {
        const dirent* entry = ::readdir(processes);
        if (entry == nullptr)
            break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Names such as "self" give 0, and a name with trailing text leaves `end` short of the
        // terminator; neither is a process folder.
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string fds = procFolder + "/" + entry->d_name + "/fd";
        DIR* list = ::opendir(fds.c_str());
        if (list == nullptr)
            continue; // gone, or another user's
        while (const dirent* fd = ::readdir(list)) {
            struct stat info {};
            if (fd->d_name[0] == '.' || ::stat((fds + "/" + fd->d_name).c_str(), &info) != 0)
                continue;
            // stat() followed the fd link, so st_rdev is the opened device's own number, whatever
            // path it was opened by.
            if (S_ISCHR(info.st_mode) && info.st_rdev == device) {
                holder = pid;
                break;
            }
        }
        ::closedir(list);
    }
    ::closedir(processes);
    return holder;
}

} // namespace serial::posix

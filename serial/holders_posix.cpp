/*
 * Answers who is using a serial device and whether a process sits at the other end of a
 * pseudo-terminal, by reading a lock table and the per-process folders under a given root.
 * deviceHolders does the descriptor walk and deviceHolder takes its first result. holdsFarEnd
 * examines one process that the caller already has a PID for, and processName turns a PID into a
 * name. Failed lookups give the same answer as no match: 0, false or an empty result.
 */
#include "serial/holders.h"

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
        // The PID is read as a number, so a line with fields missing or shifted fails here and is
        // skipped.
        if (!(fields >> number >> type >> mode >> access >> pid >> where) || type != "FLOCK")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        // 0 is the answer for no holder, so an entry without a positive PID cannot be reported as
        // one.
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
    // The whole process folder is walked even though one PID is wanted; which one comes first
    // depends on readdir's order.
    const std::vector<long> all = deviceHolders(procFolder, device);
    return all.empty() ? 0 : all.front();
}

std::vector<long> deviceHolders(const std::string& procFolder, dev_t device)
{
    std::vector<long> holders;
    DIR* processes = ::opendir(procFolder.c_str());
    if (processes == nullptr)
        return holders;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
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
            if (S_ISCHR(info.st_mode) && info.st_rdev == device) {
                holders.push_back(pid);
                // One match is enough: leaving here lists a process once, however many descriptors
                // it has on the device.
                break;
            }
        }
        ::closedir(list);
    }
    ::closedir(processes);
    return holders;
}

bool holdsFarEnd(const std::string& procFolder, long pid, dev_t device)
{
    // Must come before the index is worked out: a major below 136 would wrap the unsigned
    // subtraction. Major 137, minor 4 gives (137 - 136) * 256 + 4 = 260, that is /dev/pts/260.
    if (!isPseudoTerminal(device))
        return false;
    // /dev/pts/N: N counts on from major 136 in steps of 256 minors.
    const unsigned long index = (::major(device) - 136) * 256ul + ::minor(device);
    const std::string base = procFolder + "/" + std::to_string(pid);
    DIR* list = ::opendir((base + "/fd").c_str());
    if (list == nullptr)
        return false;
    bool found = false;
    while (!found) {
        const dirent* fd = ::readdir(list);
        if (fd == nullptr)
            break;
        if (fd->d_name[0] == '.')
            continue;
        std::ifstream info(base + "/fdinfo/" + fd->d_name);
        for (std::string line; std::getline(info, line);) {
            // "tty-index:\t3", on a /dev/ptmx descriptor only.
            if (line.rfind("tty-index:", 0) == 0) {
                // 10 is the length of "tty-index:", and strtoul skips the tab after it. A
                // different index ends only this descriptor's file; the outer loop goes on, as a
                // process may hold several masters.
                found = std::strtoul(line.c_str() + 10, nullptr, 10) == index;
                break;
            }
        }
    }
    ::closedir(list);
    return found;
}

std::string processName(const std::string& procFolder, long pid)
{
    // Lets a caller pass on the 0 that flockHolder and deviceHolder give for nobody.
    if (pid <= 0)
        return {};
    std::ifstream file(procFolder + "/" + std::to_string(pid) + "/comm");
    std::string name;
    // getline drops the newline that ends comm, and leaves the name empty when the file could not
    // be opened, as when the process has gone.
    std::getline(file, name);
    return name;
}

} // namespace serial::posix

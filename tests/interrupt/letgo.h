#pragma once

#include "serial/comport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

// What a program that let go of a pseudo-terminal's slave leaves behind:
// no lock file of its own in `locks`, no exclusive mode on the line, and a
// port that another ComPort (lock files in `ourLocks`) opens at once.
inline void expectLetGo(const std::string& slave, const std::string& lockFile, const std::string& ourLocks)
{
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << lockFile << " is left behind";

    // A fresh open, as another program would make it. Root is not kept out
    // by TIOCEXCL, so ask the line itself.
    const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << slave << " again: " << std::strerror(errno);
    } else {
        int exclusive = -1;
        if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0)
            ADD_FAILURE() << "TIOCGEXCL: " << std::strerror(errno);
        EXPECT_EQ(exclusive, 0) << slave << " is still in exclusive mode (TIOCEXCL)";
        ::close(fd);
    }

    serial::ComPort again(serial::Folders{"/dev", ourLocks, "/sys"});
    const serial::Status st = again.open(slave);
    EXPECT_TRUE(st.ok()) << "the port does not open again: " << st.what;
    again.close();
}

// The lock file a program makes for a pseudo-terminal, /dev/pts/N.
inline std::string lockFileFor(const std::string& locks, const std::string& slave)
{
    std::string name = slave.substr(std::strlen("/dev/"));
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return locks + "/LCK.." + name;
}

#pragma once

// A staged sysfs and /dev in a temporary folder, laid out as the kernel and
// udev lay them out, for port discovery (serial::listPorts) to look at.

#include "ptypair.h"
#include "serial/comport.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

class FakeSystem {
public:
    FakeSystem()
    {
        std::filesystem::create_directories(sys() + "/class/tty");
        std::filesystem::create_directories(sys() + "/bus");
        std::filesystem::create_directories(dev() + "/serial/by-id");
        // The per-user link folder: private, as discovery requires.
        std::filesystem::create_directories(links());
        std::filesystem::permissions(links(), std::filesystem::perms::owner_all);
    }

    std::string sys() const { return m_root.path() + "/sys"; }
    std::string dev() const { return m_root.path() + "/dev"; }
    std::string links() const { return m_root.path() + "/run/project1"; }
    serial::Folders folders() const { return {.devices = dev(), .locks = "", .sys = sys(), .links = links()}; }

    // <sys>/<path> holding `text`, folders made as needed.
    void write(const std::string& path, const std::string& text) const
    {
        const std::filesystem::path file = sys() + "/" + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }
    // <base>/<path> as a relative link to <base>/<target>, as sysfs and udev make them.
    static void link(const std::string& base, const std::string& path, const std::string& target)
    {
        const std::filesystem::path from = base + "/" + path;
        const std::filesystem::path to = base + "/" + target;
        std::filesystem::create_directories(from.parent_path());
        if (!std::filesystem::exists(std::filesystem::symlink_status(to)))
            std::filesystem::create_directories(to);
        std::filesystem::create_symlink(std::filesystem::relative(to, from.parent_path()), from);
    }
    // A tty registered under <sys>/class/tty whose device folder is `device`.
    void tty(const std::string& name, const std::string& device) const
    {
        const std::string ttyFolder = device + "/tty/" + name;
        link(sys(), "class/tty/" + name, "devices/" + ttyFolder);
        link(sys(), "devices/" + ttyFolder + "/device", "devices/" + device);
        write("devices/" + ttyFolder + "/dev", "188:0");
        // The node in /dev is a FIFO: opening it to read would block the test.
        ::mkfifo((dev() + "/" + name).c_str(), 0600);
    }
    void driver(const std::string& device, const std::string& bus, const std::string& name) const
    {
        link(sys(), "devices/" + device + "/driver", "bus/" + bus + "/drivers/" + name);
    }

private:
    TempDir m_root;
};


// Names that lead where they say: a link left by a simulated module that was
// killed is neither listed nor opened (its pseudo-terminal number may belong
// to someone's terminal by then); a client that was killed does not leave the
// module's port exclusive for good; a refusal names the program that holds
// the port, and says so when that is only the pseudo-terminal's far end.
#include "core/Messages.h"
#include "serial/comport.h"
#include "serial/discovery/linkfolder.h"
#include "serial/discovery/ports.h"

#include "moduleprocess.h"
#include "ptypair.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using serial::ComPort;
using serial::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The per-user link folder of a runtime folder of the test's own.
struct LinkFolder {
    TempDir runtime;
    std::string folder = runtime.path() + "/project1";
    serial::Folders folders{.devices = runtime.path() + "/dev", .locks = "", .sys = runtime.path() + "/sys", .links = folder};

    std::vector<std::string> listed() const
    {
        std::vector<std::string> links;
        for (const auto& port : serial::listPorts(folders)) {
            if (port.kind == serial::PortInfo::Kind::Virtual)
                links.push_back(port.typeText);
        }
        return links;
    }
};

// A pseudo-terminal held by the test, as a person's new terminal would be.
struct Terminal {
    int master = -1;
    int slave = -1;
    std::string path;
    Terminal()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = name;
    }
    ~Terminal()
    {
        ::close(master);
        ::close(slave);
    }
    std::string typed() const
    {
        char buffer[256];
        const int n = static_cast<int>(::read(master, buffer, sizeof buffer));
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

TEST(ModuleLink, AKilledModulesLinkIsNeitherListedNorOpenedAndTheNextModuleTakesItOver)
{
    LinkFolder f;
    const std::string link = f.folder + "/simmodule0";
    auto module = std::make_unique<ModuleProcess>(std::string(), f.runtime.path());
    ASSERT_TRUE(module->ready());
    ASSERT_EQ(f.listed(), std::vector<std::string>{link});
    const std::string device = module->device();
    module->kill(SIGKILL);
    ASSERT_EQ(serial::linkLockOf(link), serial::LinkLock::Free);

    // New terminals until one gets the module's old number (the lowest free
    // one is given, so that is nearly always the first).
    std::vector<std::unique_ptr<Terminal>> terminals;
    while (terminals.size() < 20 && (terminals.empty() || terminals.back()->path != device))
        terminals.push_back(std::make_unique<Terminal>());
    ASSERT_EQ(terminals.back()->path, device) << "no new pseudo-terminal got the number " << device;
    Terminal& terminal = *terminals.back();
    ::fcntl(terminal.master, F_SETFL, O_NONBLOCK);

    EXPECT_TRUE(f.listed().empty()) << "the killed module's link is listed, and leads to a terminal";
    ComPort port(f.folders);
    const auto st = port.open(link);
    EXPECT_EQ(st.kind, ErrorKind::NoDevice) << st.what;
    EXPECT_TRUE(st.staleLink);
    EXPECT_FALSE(port.isOpen());
    const std::string reason = reasonFor(st, port.devicePath(), port.portName());
    EXPECT_NE(reason.find("simulated module that has ended"), std::string::npos) << reason;
    EXPECT_EQ(userdata::setData(port, "hello").result, userdata::SetResult::WriteFailed);
    EXPECT_EQ(terminal.typed(), "") << "bytes were written into the terminal";

    // The next module replaces the link, and it is listed and opened again.
    ModuleProcess next(std::string(), f.runtime.path());
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(f.listed(), std::vector<std::string>{link});
    const auto reopened = port.open(link);
    EXPECT_TRUE(reopened.ok()) << reopened.what;
}

TEST(ModuleLink, AClientKilledWhileItHoldsThePortLeavesItUsable)
{
    TempDir dir;
    const std::string link = dir.path() + "/module";
    ModuleProcess module(link);
    ASSERT_TRUE(module.ready());
    // A client that opens the port (exclusive mode) and is killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    if (client == 0) {
        ComPort port(serial::Folders{"/nonexistent", ""});
        const char opened = port.open(link).ok() ? 1 : 0;
        static_cast<void>(::write(ready[1], &opened, 1));
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(opened, 1) << "the client could not open the port";
    ASSERT_EQ(::kill(client, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);

    ComPort port(serial::Folders{"/nonexistent", ""});
    serial::Status st;
    EXPECT_TRUE(eventually([&] {
        st = port.open(link);
        return st.ok();
    })) << "the port stays refused: " << st.what;
}

TEST(ModuleLink, ARefusalNamesTheHoldingProgram)
{
    PtyPair pty;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // A program of its own, not the far end: without the master side.
        ::close(pty.master());
        ComPort port(serial::Folders{"/nonexistent", ""});
        const char opened = port.open(pty.slavePath()).ok() ? 1 : 0;
        static_cast<void>(::write(ready[1], &opened, 1));
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(opened, 1);
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(holder) + "/comm"), name);

    ComPort port(serial::Folders{"/nonexistent", ""});
    const auto st = port.open(pty.slavePath());
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_EQ(st.holderPid, holder);
    EXPECT_EQ(st.holderName, name);
    const std::string reason = reasonFor(st, port.devicePath());
    EXPECT_NE(reason.find("(" + name + ", process " + std::to_string(holder) + ")"), std::string::npos) << reason;
}

TEST(ModuleLink, ARefusalWhoseOnlyHolderIsTheFarEndSaysSo)
{
    // The test holds both sides, as a module does; exclusive mode is left
    // behind as a killed client leaves it.
    PtyPair pty;
    ASSERT_EQ(::ioctl(pty.slave(), TIOCEXCL), 0);
    ComPort port(serial::Folders{"/nonexistent", ""});
    const auto st = port.open(pty.slavePath());
    ::ioctl(pty.slave(), TIOCNXCL);
    EXPECT_EQ(st.kind, ErrorKind::Busy) << st.what;
    EXPECT_TRUE(st.farEndOnly) << st.what;
    EXPECT_EQ(st.holderPid, ::getpid());
    const std::string reason = reasonFor(st, port.devicePath());
    EXPECT_NE(reason.find("only the program at its far end"), std::string::npos) << reason;
}

} // namespace

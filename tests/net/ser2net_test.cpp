// The program's port against the real ser2net, in front of a pseudo-terminal
// with the simulated module on its other side: Open, Set Data, Get Data, a
// second client turned away, the server gone during Get Data, a purge, and a
// value holding 0xFF bytes through the command-line program.
// Without ser2net the program says so and exits 77 (skipped in CTest).
#include "core/Messages.h"
#include "serial/comport.h"
#include "tools/simmodule.h"
#include "userdata/userdata.h"

#include "ptypair.h"
#include "ser2netrig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

void PrintTo(const Message& m, std::ostream* os)
{
    *os << (m.kind == MessageKind::Error ? "Error \"" : "Information \"") << m.text << "\" reason \"" << m.reason << '"';
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A module on a pseudo-terminal behind ser2net; the line starts at 19200
// bit/s, so that 9600 afterwards is the program's doing.
class Ser2net : public ::testing::Test {
protected:
    explicit Ser2net(Ser2netRig::Accepter accepter = Ser2netRig::Accepter::Rfc2217,
                     sim::ModuleOptions options = withData("hello"))
        : module(::dup(pair.master()), std::move(options))
        , rig(pair.slavePath(), accepter, "19200n81")
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(rig.running()) << rig.error();
        module.start();
    }
    static sim::ModuleOptions withData(std::string data)
    {
        sim::ModuleOptions o;
        o.initialData = std::move(data);
        return o;
    }
    // The module has seen a complete line holding `text`.
    bool moduleSaw(const std::string& text)
    {
        const std::string got = module.waitReceived([&](const std::string& r) { return r.find(text) != std::string::npos; }, 5000ms);
        return got.find(text) != std::string::npos;
    }

    PtyPair pair;
    sim::Module module;
    Ser2netRig rig;
    serial::ComPort port;
};

TEST_F(Ser2net, OpenSetsTheLineThenSetAndGetRoundTrip)
{
    const serial::Status opened = port.open(rig.url());
    ASSERT_TRUE(opened.ok()) << opened.what << "\n" << rig.log();
    EXPECT_EQ(port.dcb(), serial::kOpenLineSettings);
    EXPECT_EQ(port.devicePath(), rig.url());
    // ser2net set the pseudo-terminal to what the program asked for.
    termios line{};
    ASSERT_EQ(::tcgetattr(pair.slave(), &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), B9600);
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);

    EXPECT_EQ(setDataMessage(port, "world"), (Message{MessageKind::Information, Messages::kDataSent}));
    ASSERT_TRUE(moduleSaw("$KE,UD,SET,world\r\n"));
    EXPECT_EQ(module.storedData(), std::optional<std::string>("world"));
    EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Information, "world"}));
    EXPECT_TRUE(port.isOpen());
}

TEST_F(Ser2net, SecondClientIsTurnedAwayWithTheServerNamed)
{
    ASSERT_TRUE(port.open(rig.url()).ok());
    serial::ComPort second;
    const serial::Status st = second.open(rig.url());
    EXPECT_EQ(st.kind, serial::ErrorKind::Busy) << st.what;
    EXPECT_NE(st.what.find("Port already in use"), std::string::npos) << st.what;
    const Message m = openMessageFor(st, second);
    EXPECT_EQ(m.text, Messages::kCantOpenPort);
    EXPECT_NE(m.reason.find("127.0.0.1, port " + std::to_string(rig.port())), std::string::npos) << m.reason;
    EXPECT_NE(m.reason.find("another client"), std::string::npos) << m.reason;
    // The first client still has the module.
    EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Information, "hello"}));
}

TEST_F(Ser2net, NothingListeningIsRefused)
{
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(Ser2netRig::freePort());
    const serial::Status st = port.open(url);
    EXPECT_EQ(st.kind, serial::ErrorKind::Refused) << st.what;
    EXPECT_EQ(port.state(), serial::ComPort::State::Failed);
    EXPECT_NE(openMessageFor(st, port).reason.find("refused the connection"), std::string::npos);
}

// What arrived before Get Data (a reply nobody asked for) is thrown away.
TEST_F(Ser2net, GetDataPurgesWhatArrivedBefore)
{
    ASSERT_TRUE(port.open(rig.url()).ok());
    ASSERT_TRUE(pair.send("#UD,stale\r\n"));
    const auto end = Clock::now() + 5s;
    while (port.bytesWaiting() < 11 && Clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(port.bytesWaiting(), 11);
    EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Information, "hello"}));
}

class Ser2netSlowModule : public Ser2net {
protected:
    Ser2netSlowModule()
        : Ser2net(Ser2netRig::Accepter::Rfc2217, [] {
            sim::ModuleOptions o = withData("hello");
            o.replyDelay = 600ms;
            return o;
        }())
    {
    }
};

TEST_F(Ser2netSlowModule, ServerStoppedDuringGetDataIsAHangUp)
{
    ASSERT_TRUE(port.open(rig.url()).ok());
    auto get = std::async(std::launch::async, [this] { return userdata::getData(port); });
    ASSERT_TRUE(moduleSaw("$KE,UD,GET\r\n"));
    const auto stopped = Clock::now();
    rig.stop();
    const userdata::GetOutcome outcome = get.get();
    EXPECT_LT(Clock::now() - stopped, 500ms); // ends with the connection, not at the time-out
    EXPECT_EQ(outcome.reply.form, userdata::ReplyForm::NoReply);
    EXPECT_EQ(outcome.status.kind, serial::ErrorKind::HungUp) << outcome.status.what;
    EXPECT_EQ(port.state(), serial::ComPort::State::Failed);
    const Message m = getMessageFor(outcome, port);
    EXPECT_EQ(m.text, Messages::kReadDataFail1);
    EXPECT_NE(m.reason.find("closed the connection"), std::string::npos) << m.reason;
}

class Ser2netRaw : public Ser2net {
protected:
    Ser2netRaw()
        : Ser2net(Ser2netRig::Accepter::RawTcp)
    {
    }
};

TEST_F(Ser2netRaw, RawTcpLeavesTheLineToTheServerAndSaysSo)
{
    const serial::Status opened = port.open(rig.url());
    ASSERT_TRUE(opened.ok()) << opened.what;
    EXPECT_NE(opened.what.find("raw TCP"), std::string::npos) << opened.what;
    const Message m = openMessageFor(opened, port);
    EXPECT_EQ(m.text, Messages::kPortOpenOk);
    EXPECT_NE(m.reason.find("device server's own"), std::string::npos) << m.reason;
    termios line{};
    ASSERT_EQ(::tcgetattr(pair.slave(), &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), B19200); // as ser2net was told, untouched
    EXPECT_EQ(getDataMessage(port), (Message{MessageKind::Information, "hello"}));
}

// rfc2217:// typed for a raw port: the reason says tcp://, and the 9 bytes
// of telnet requests that reached the module's line are ended by a line end,
// so the next SET arrives whole instead of glued to them.
TEST_F(Ser2netRaw, RawPortOpenedAsRfc2217SaysTcpAndSpoilsNoCommand)
{
    const std::string typed = "rfc2217://127.0.0.1:" + std::to_string(rig.port());
    const auto start = Clock::now();
    const serial::Status st = port.open(typed);
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(st.kind, serial::ErrorKind::NotTelnet) << st.what;
    const Message m = openMessageFor(st, port);
    EXPECT_NE(m.reason.find(rig.url()), std::string::npos) << m.reason;
    for (const std::string value : {"first", "second"}) {
        // ser2net takes one client, and lets the last one go a moment after it left.
        serial::Status again = port.open(rig.url());
        for (const auto until = Clock::now() + 3s; again.kind == serial::ErrorKind::Busy && Clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            again = port.open(rig.url());
        }
        ASSERT_TRUE(again.ok()) << again.what;
        EXPECT_EQ(setDataMessage(port, value).text, Messages::kDataSent);
        port.close();
        const auto until = Clock::now() + 2s;
        while (module.storedData() != std::optional<std::string>(value) && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(module.storedData(), std::optional<std::string>(value));
    }
}

struct CliRun {
    int exitCode = -1;
    std::string out;
};

CliRun runCli(const std::vector<std::string>& args)
{
    CliRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{PROJECT1_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, PROJECT1_CLI, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                run.out.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out[0]);
    return run;
}

// Open's note reaches the command line: "note" in JSON.
TEST_F(Ser2netRaw, CliShowsOpensNote)
{
    const CliRun get = runCli({"--json", "get", rig.url()});
    EXPECT_EQ(get.exitCode, 0) << get.out;
    EXPECT_NE(get.out.find("\"note\":\"" + rig.url() + " is a raw TCP port"), std::string::npos) << get.out;
}

TEST_F(Ser2net, CliRoundTripsAValueHoldingFF)
{
    // 0xFF is telnet's IAC: doubled on the way out, undoubled on the way in.
    const std::string value = "a\xff\xff" "b\xff\xfd\x01z\xff";
    const CliRun set = runCli({"set", rig.url(), value});
    EXPECT_EQ(set.exitCode, 0);
    ASSERT_TRUE(moduleSaw("\r\n"));
    EXPECT_EQ(module.storedData(), std::optional<std::string>(value));
    const CliRun get = runCli({"get", rig.url()});
    EXPECT_EQ(get.exitCode, 0);
    EXPECT_EQ(get.out, value + "\n");
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (Ser2netRig::programPath().empty()) {
        std::fprintf(stderr, "SKIPPED: ser2net is not installed (Debian package ser2net; scripts/deps.sh installs it)\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}

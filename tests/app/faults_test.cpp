// Faults of the line and the module, each checked for what the person sees
// and for the program staying usable afterwards.
#include "app/qt/Operations.h"
#include "serial/comport.h"
#include "tools/simmodule.h"
#include "userdata/userdata.h"

#include "ptypair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline void PrintTo(const Outcome& outcome, std::ostream* os)
{
    *os << (outcome.kind == MessageKind::Error ? "Error \"" : "Information \"") << outcome.text.toStdString() << "\" reason \"" << outcome.reason.toStdString() << '"';
}

namespace {

Outcome error(const char* text, std::string reason = {})
{
    return {MessageKind::Error, QString::fromLatin1(text), QString::fromStdString(reason)};
}
// The reason the window gives for a failure of `kind` on `device`.
std::string because(serial::ErrorKind kind, const std::string& device)
{
    return reasonFor(serial::Status::failure(kind, {}), device);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Plays the module by hand on the master side: waits for the GET line, then
// does what the test says, on a thread of its own.
class Responder {
public:
    template <typename F>
    Responder(PtyPair& pty, F act)
        : m_thread([&pty, act] {
              if (pty.receive(12, 3000) == "$KE,UD,GET\r\n")
                  act(pty);
          })
    {
    }
    ~Responder() { m_thread.join(); }

private:
    std::thread m_thread;
};

struct Faults : ::testing::Test {
    PtyPair pty;
    serial::ComPort port{serial::Folders{"/nonexistent", ""}};

    void SetUp() override
    {
        const Outcome opened = openPortOperation(port, QString::fromStdString(pty.slavePath()));
        ASSERT_EQ(opened.text, QStringLiteral("Port Open Ok"));
    }

    // After a fault the same port object opens a healthy module and reads it.
    void expectUsableAfterwards()
    {
        PtyPair healthy;
        sim::ModuleOptions options;
        options.initialData = "still works";
        sim::Module module(::dup(healthy.master()), options);
        module.start();
        EXPECT_EQ(openPortOperation(port, QString::fromStdString(healthy.slavePath())).text, QStringLiteral("Port Open Ok"));
        EXPECT_EQ(getDataOperation(port), (Outcome{MessageKind::Information, QStringLiteral("still works")}));
    }
};

TEST_F(Faults, HangUpBeforeSetData)
{
    pty.hangUp();
    const auto start = Clock::now();
    EXPECT_EQ(setDataOperation(port, QStringLiteral("abc")),
              error("Write Data Fail", because(serial::ErrorKind::HungUp, pty.slavePath())));
    EXPECT_LT(secondsSince(start), 0.5);
    expectUsableAfterwards();
}

TEST_F(Faults, HangUpBeforeGetData)
{
    pty.hangUp();
    const auto start = Clock::now();
    EXPECT_EQ(getDataOperation(port), error("Read Data Fail #1", because(serial::ErrorKind::HungUp, pty.slavePath())));
    EXPECT_LT(secondsSince(start), 0.6) << "a hung-up line ends the read, it does not spin to the deadline";
    expectUsableAfterwards();
}

TEST_F(Faults, HangUpInTheMiddleOfAReply)
{
    Outcome outcome;
    double took = 0;
    {
        Responder module(pty, [](PtyPair& p) {
            p.send("#UD,hel");
            p.hangUp();
        });
        const auto start = Clock::now();
        outcome = getDataOperation(port);
        took = secondsSince(start);
    }
    EXPECT_EQ(outcome, error("Read Data Fail #1", because(serial::ErrorKind::HungUp, pty.slavePath())));
    EXPECT_LT(took, 0.6);
    expectUsableAfterwards();
}

TEST_F(Faults, EndlessFloodStillEndsInTime)
{
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // Never blocks in write() and waits for room with a time-out, so the
        // thread always sees `stop`.
        const int fd = pty.master();
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            return;
        const std::string chunk(256, 'x');
        while (!stop) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) == 1 && (p.revents & POLLOUT) && ::write(fd, chunk.data(), chunk.size()) < 0 && errno != EAGAIN)
                break;
        }
    });
    const auto start = Clock::now();
    const Outcome outcome = getDataOperation(port);
    const double took = secondsSince(start);
    stop = true;
    flood.join();
    EXPECT_EQ(outcome.kind, MessageKind::Information);
    EXPECT_LE(outcome.text.size(), 2048 - 4) << "one buffer's worth, never more";
    // No CR LF ended it: the window says the reply was cut, and how much came.
    EXPECT_TRUE(outcome.reason.startsWith("The reply was cut: ")) << outcome.reason.toStdString();
    EXPECT_LT(took, 1.8);
    expectUsableAfterwards();
}

TEST_F(Faults, TricklingReplyIsCollectedUntilTheTimeout)
{
    Outcome outcome;
    {
        Responder module(pty, [](PtyPair& p) {
            for (const char c : std::string("#UD,abc\r\n")) {
                p.send(std::string(1, c));
                std::this_thread::sleep_for(90ms);
            }
        });
        outcome = getDataOperation(port);
    }
    EXPECT_EQ(outcome, (Outcome{MessageKind::Information, QStringLiteral("abc")}));
}

TEST_F(Faults, GarbageRepliesNeverCrash)
{
    struct Row {
        const char* label;
        std::string reply;
        Outcome seen;
    };
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b)
        high += static_cast<char>(b);
    // Not UTF-8, so Windows-1252 byte for byte, the five undefined bytes as
    // squares and the soft hyphen as a hyphen.
    QString highShown = QString::fromStdU16String(u"\u20AC\u25A1\u201A\u0192\u201E\u2026\u2020\u2021"
                                                  u"\u02C6\u2030\u0160\u2039\u0152\u25A2\u017D\u25A3"
                                                  u"\u25A4\u2018\u2019\u201C\u201D\u2022\u2013\u2014"
                                                  u"\u02DC\u2122\u0161\u203A\u0153\u25A5\u017E\u0178");
    for (int b = 0xA0; b <= 0xFF; ++b)
        highShown += b == 0xAD ? QChar(0x2010) : QChar(b);
    const Row rows[] = {
        // Replies that no CR LF ended: all that came, said to be cut.
        {"zero bytes", std::string(8, '\0'), {MessageKind::Information, QString(), QString::fromStdString(Reasons::cutReply(8))}},
        {"lone CR", "\r", error("Read Data Fail #2", Reasons::kShortAnswer)},
        {"high bytes", "#UD," + high + "\r\n", {MessageKind::Information, highShown}},
        {"2000 bytes", std::string(2000, 'g'),
         {MessageKind::Information, QString(1996, QLatin1Char('g')), QString::fromStdString(Reasons::cutReply(2000))}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Outcome outcome;
        {
            Responder module(pty, [&row](PtyPair& p) { p.send(row.reply); });
            outcome = getDataOperation(port);
        }
        EXPECT_EQ(outcome, row.seen);
    }
    expectUsableAfterwards();
}

TEST_F(Faults, SetDataLongerThanTheLineCarriesInTimeIsRefusedUnsent)
{
    // At 9600 8N1 the line carries 960 bytes a second: a longer line could
    // not be sent within the write time-out, and its tail would be joined
    // to the next command.
    const auto tooLong = static_cast<qsizetype>(userdata::kMaxSetDataSize + 1);
    for (const qsizetype size : {tooLong, qsizetype{400 * 1024}}) {
        SCOPED_TRACE(size);
        const auto start = Clock::now();
        EXPECT_EQ(setDataOperation(port, QString(size, QLatin1Char('d'))), error("Data is too long", Reasons::tooLong(std::string(static_cast<std::size_t>(size), 'd'))));
        EXPECT_LT(secondsSince(start), 0.5) << "refused before writing";
    }
    EXPECT_EQ(pty.receive(1, 300), "") << "nothing is written";

    // The longest data that fits goes out whole.
    const std::string longest(userdata::kMaxSetDataSize, 'd');
    EXPECT_EQ(setDataOperation(port, QString::fromStdString(longest)),
              (Outcome{MessageKind::Information, QStringLiteral("Data has been sended to module")}));
    const std::string line = "$KE,UD,SET," + longest + "\r\n";
    EXPECT_EQ(pty.receive(line.size() + 1, 1000), line);
    expectUsableAfterwards();
}

// Exit code 0 when a user without access sees the usual error.
int openAsNobody(const std::string& path)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 3;
    serial::ComPort port{serial::Folders{"/nonexistent", ""}};
    const Outcome seen = openPortOperation(port, QString::fromStdString(path));
    const serial::Status st = port.open(path);
    return seen == error("Error. Can`t Open port", because(serial::ErrorKind::Permission, path)) && st.kind == serial::ErrorKind::Permission ? 0 : 1;
}

TEST(Permissions, PortWithoutAccessGivesTheUsualError)
{
    // Root opens anything, so the open is tried by a child that has given
    // up root, against a pseudo-terminal only its owner may use.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop privileges";
    PtyPair pty;
    ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0600), 0);
    EXPECT_EXIT(std::_Exit(openAsNobody(pty.slavePath())), ::testing::ExitedWithCode(0), "");
}

TEST(Console, TheSystemConsoleGivesTheUsualErrorAndStaysUntouched)
{
    // A staged sysfs names a pseudo-terminal as the active console.
    TempDir sys;
    PtyPair console;
    struct stat info {};
    ASSERT_EQ(::stat(console.slavePath().c_str(), &info), 0);
    std::filesystem::create_directories(sys.path() + "/class/tty/console");
    std::filesystem::create_directories(sys.path() + "/class/tty/ttyS0");
    std::ofstream(sys.path() + "/class/tty/console/active") << "ttyS0\n";
    std::ofstream(sys.path() + "/class/tty/ttyS0/dev") << major(info.st_rdev) << ':' << minor(info.st_rdev) << '\n';

    serial::ComPort port{serial::Folders{"/nonexistent", "", sys.path()}};
    EXPECT_EQ(openPortOperation(port, QString::fromStdString(console.slavePath())),
              error("Error. Can`t Open port", because(serial::ErrorKind::Console, console.slavePath())));
    EXPECT_EQ(port.open(console.slavePath()).kind, serial::ErrorKind::Console);
    EXPECT_EQ(setDataOperation(port, QStringLiteral("abc")), error("Write Data Fail", because(serial::ErrorKind::NotOpen, "")));
    EXPECT_EQ(console.receive(1, 200), "") << "nothing reaches the console";
}

} // namespace

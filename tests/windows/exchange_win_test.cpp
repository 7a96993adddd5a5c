// Set Data and Get Data of the Windows program under Wine, through the
// messages the window shows, against the simulated module on a
// pseudo-terminal behind a COM number (see winrig.cpp).
#include "core/Messages.h"
#include "serial/comport.h"
#include "userdata/userdata.h"

#include "rigclient.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <ostream>
#include <string>

using Clock = std::chrono::steady_clock;

void PrintTo(const Message& message, std::ostream* os)
{
    *os << (message.kind == MessageKind::Error ? "Error \"" : "Information \"") << message.text << "\" reason \"" << message.reason << '"';
}

namespace {

constexpr int kCom = 6;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Message error(const char* text, std::string reason = {}) { return {MessageKind::Error, text, std::move(reason)}; }
Message information(std::string text) { return {MessageKind::Information, std::move(text), {}}; }
// "Port Open Ok" with the device it opened beneath it.
Message opened(std::string device) { return {MessageKind::Information, Messages::kPortOpenOk, std::move(device)}; }
// Data from a reply that no CR LF ended, `received` bytes long.
Message cut(std::string text, std::size_t received)
{
    return {MessageKind::Information, std::move(text), Reasons::cutReply(received)};
}
// The reason a failure of `kind` on `port` is given.
std::string because(serial::ErrorKind kind, const serial::ComPort& port)
{
    return reasonFor(serial::Status::failure(kind, {}), port.devicePath());
}

void sleepWithSleep(std::chrono::milliseconds pause) { ::Sleep(static_cast<DWORD>(pause.count())); }

struct ModuleFixture : ::testing::Test {
    serial::ComPort port;

    void startModule(const std::string& options = "")
    {
        rig::module(kCom, options);
        ASSERT_EQ(openPortMessage(port, "6"), opened("\\\\.\\COM6"));
    }
};

TEST_F(ModuleFixture, SetThenGetGivesTheTextBackWithExactBytesOnTheWire)
{
    startModule();
    auto start = Clock::now();
    EXPECT_EQ(getDataMessage(port, sleepWithSleep), information(Messages::kModuleEmpty));
    EXPECT_GT(secondsSince(start), 0.07) << "the 80 ms pause";
    EXPECT_LT(secondsSince(start), 0.9) << "the read ends at the reply's CR LF, not at its time-out";

    const std::string text = "a,b $#\xE9\xFC" + std::string(200, 'x');
    EXPECT_EQ(setDataMessage(port, text), information(Messages::kDataSent));
    // In the program a message box stands between the two; here a purge
    // could still catch the line on its way to the module.
    ASSERT_TRUE(rig::waitForLines(kCom, 2, 3000));
    EXPECT_EQ(getDataMessage(port, sleepWithSleep), information(text))
        << "data longer than 59 characters comes back whole, its bytes unconverted";
    EXPECT_EQ(rig::received(kCom), "$KE,UD,GET\r\n$KE,UD,SET," + text + "\r\n$KE,UD,GET\r\n");
}

struct ReplyCase {
    const char* name;
    std::string module; // winrig's module options
    Message shown;
    double minSeconds;
    double maxSeconds;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyForms : public ModuleFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyForms, EachReplyGivesItsMessageInTime)
{
    const ReplyCase& c = GetParam();
    startModule(c.module);
    const auto start = Clock::now();
    const Message shown = getDataMessage(port, sleepWithSleep);
    const double took = secondsSince(start);
    EXPECT_EQ(shown, c.shown);
    EXPECT_GT(took, c.minSeconds);
    EXPECT_LT(took, c.maxSeconds);
    EXPECT_EQ(rig::received(kCom), "$KE,UD,GET\r\n") << "one GET line and nothing else";
}

const std::string kLong(2100 - 6, 'g');

INSTANTIATE_TEST_SUITE_P(
    , ReplyForms,
    ::testing::Values(
        // A reply that ends with CR LF ends the read (0.9 s: before its
        // 1000 ms time-out); anything else waits the time-out out, as before.
        ReplyCase{"NotSet", "", information(Messages::kModuleEmpty), 0.07, 0.9},
        ReplyCase{"Data", "data=" + rig::hex("hello"), information("hello"), 0.07, 0.9},
        ReplyCase{"HighBytesUnconverted", "reply=" + rig::hex("#UD,\xE9\xFC\x80\xFF\r\n"), information("\xE9\xFC\x80\xFF"), 0.07, 0.9},
        ReplyCase{"ZeroByteEndsTheData", "reply=" + rig::hex(std::string("#UD,ab\0cd\r\n", 11)), information("ab"), 0.07, 0.9},
        ReplyCase{"TooShort", "reply=" + rig::hex("#UD"), error(Messages::kReadDataFail2, Reasons::kShortAnswer), 1.0, 1.8},
        ReplyCase{"NoReply", "silent", error(Messages::kReadDataFail1, Reasons::kNoAnswer), 1.0, 1.8},
        ReplyCase{"LateReply", "data=" + rig::hex("late") + " delayms=500", information("late"), 0.5, 0.9},
        ReplyCase{"InPieces", "data=" + rig::hex("pieces") + " bytems=20", information("pieces"), 0.2, 0.9},
        // No CR LF at the end: all that came, and said to be cut.
        ReplyCase{"CrAloneIsNoLineEnd", "reply=" + rig::hex("#UD,a\rbc\n\r") + " bytems=20", cut("a\rbc\n\r", 10), 1.0, 1.8},
        ReplyCase{"NoCrLfWaitsTheTimeOut", "reply=" + rig::hex("#UD,hello"), cut("hello", 9), 1.0, 1.8},
        // 2100 bytes fill the 2048-byte buffer: the read returns at once.
        ReplyCase{"FullBufferAtOnce", "reply=" + rig::hex("#UD," + kLong + "\r\n"),
                  cut(std::string(2048 - 4, 'g'), 2048), 0.07, 0.6}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ModuleFixture, AnAnswerToSetIsPurgedBeforeTheGet)
{
    startModule("data=" + rig::hex("stored") + " setanswer=" + rig::hex("#UD,OK\r\n"));
    ASSERT_EQ(setDataMessage(port, "fresh"), information(Messages::kDataSent));
    ASSERT_TRUE(rig::waitForLines(kCom, 1, 3000));
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (port.bytesWaiting() < 8 && Clock::now() < deadline)
        ::Sleep(5);
    ASSERT_EQ(port.bytesWaiting(), 8) << "the answer to SET waits in the receive queue";
    EXPECT_EQ(getDataMessage(port, sleepWithSleep), information("fresh"));
}

// Get Data reads in passes with time-outs of its own; every later read has
// the port's again: a plain read that gets three bytes and no more waits the
// full 1000 ms, where the passes' time-outs would return at once.
TEST_F(ModuleFixture, GetDataGivesThePortItsTimeOutsBack)
{
    startModule("data=" + rig::hex("x") + " setanswer=" + rig::hex("abc"));
    EXPECT_EQ(getDataMessage(port, sleepWithSleep), information("x"));
    ASSERT_EQ(setDataMessage(port, "y"), information(Messages::kDataSent));
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (port.bytesWaiting() < 3 && Clock::now() < deadline)
        ::Sleep(5);
    ASSERT_EQ(port.bytesWaiting(), 3);
    char buffer[10];
    const auto start = Clock::now();
    const serial::IoResult got = port.read(buffer);
    const double took = secondsSince(start);
    EXPECT_TRUE(got.status.ok()) << got.status.what;
    EXPECT_EQ(std::string(buffer, got.count), "abc");
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.8);
}

TEST_F(ModuleFixture, SetDataRefusesEmptyDataAndLineBreaksBeforeWriting)
{
    startModule();
    struct Row {
        const char* label;
        std::string data;
        Message shown;
    };
    const Row rows[] = {
        {"empty", "", error(Messages::kNoDataToWrite, Reasons::empty())},
        {"CR LF", "a\r\nb", error(Messages::kLineBreaks, Reasons::lineBreak("a\r\nb"))},
        {"LF", "a\nGET", error(Messages::kLineBreaks, Reasons::lineBreak("a\nGET"))},
        {"sent", "abc", information(Messages::kDataSent)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(setDataMessage(port, row.data), row.shown);
    }
    ASSERT_TRUE(rig::waitForLines(kCom, 1, 3000));
    EXPECT_EQ(rig::received(kCom), "$KE,UD,SET,abc\r\n") << "only the good line reached the module";
}

TEST_F(ModuleFixture, ModuleThatHangsUpGivesReadDataFailThenWriteDataFail)
{
    startModule("hangup"); // it closes its side when the GET line arrives
    auto start = Clock::now();
    // ReadFile waits out its time-out and returns nothing, as with a pulled cable.
    EXPECT_EQ(getDataMessage(port, sleepWithSleep), error(Messages::kReadDataFail1, Reasons::kNoAnswer));
    EXPECT_LT(secondsSince(start), 1.8);
    // WriteFile on the dead line fails, and the failure is reported.
    start = Clock::now();
    EXPECT_EQ(setDataMessage(port, "abc"), error(Messages::kWriteDataFail, because(serial::ErrorKind::HungUp, port)));
    EXPECT_LT(secondsSince(start), 0.3);
    EXPECT_EQ(rig::received(kCom), "$KE,UD,GET\r\n");
}

TEST(LongData, MoreThanTheLineCarriesInTimeIsRefusedUnsent)
{
    rig::manual(kCom);
    serial::ComPort port;
    ASSERT_EQ(openPortMessage(port, "6"), opened("\\\\.\\COM6"));
    for (const std::size_t size : {userdata::kMaxSetDataSize + 1, std::size_t{400 * 1024}}) {
        SCOPED_TRACE(size);
        const auto start = Clock::now();
        EXPECT_EQ(setDataMessage(port, std::string(size, 'd')), error(Messages::kDataTooLong, Reasons::tooLong(std::string(size, 'd'))));
        EXPECT_LT(secondsSince(start), 0.5) << "refused before writing";
    }
    EXPECT_EQ(rig::receive(kCom, 1, 300), "") << "nothing is written";

    const std::string longest(userdata::kMaxSetDataSize, 'd');
    EXPECT_EQ(setDataMessage(port, longest), information(Messages::kDataSent));
    const std::string line = "$KE,UD,SET," + longest + "\r\n";
    EXPECT_EQ(rig::receive(kCom, line.size() + 1, 1000), line);
}

TEST(NoPortOpen, WriteDataFailAndReadDataFailAtOnce)
{
    serial::ComPort port;
    for (const bool failedOpen : {false, true}) {
        SCOPED_TRACE(failedOpen ? "failed handle: after a failed Open" : "no handle: before any Open");
        if (failedOpen) {
            const Message open = openPortMessage(port, "0");
            ASSERT_EQ(open.text, Messages::kCantOpenPort);
            EXPECT_EQ(open.reason, reasonFor(serial::Status::failure(serial::ErrorKind::NoDevice, {}), port.devicePath(), port.portName()));
            EXPECT_NE(open.reason.find("port numbers start at 1"), std::string::npos) << open.reason;
            ASSERT_EQ(port.state(), serial::ComPort::State::Failed);
        }
        const auto start = Clock::now();
        EXPECT_EQ(setDataMessage(port, "abc"), error(Messages::kWriteDataFail, because(serial::ErrorKind::NotOpen, port)));
        EXPECT_EQ(getDataMessage(port, sleepWithSleep), error(Messages::kReadDataFail1, because(serial::ErrorKind::NotOpen, port)));
        EXPECT_LT(secondsSince(start), 0.3);
    }
}

TEST(Titles, ErrorAndInformation)
{
    EXPECT_STREQ(dialogTitle(MessageKind::Error), "Error");
    EXPECT_STREQ(dialogTitle(MessageKind::Information), "Information");
}

} // namespace

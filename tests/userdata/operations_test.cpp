/*
 * Exercises setData and getData in two settings: against a FakePort that records its calls and
 * fails on demand, and against a real ComPort opened on a pseudo-terminal. On the pseudo-terminal
 * the other end is either the simulated module, which runs on its own descriptor, or a thread of
 * the test that sends a reply in timed pieces. The fake-port tests check the order of the calls
 * and the exact bytes; most pseudo-terminal tests also measure time, to tell a read that ended at
 * CR LF from one that ran into its time-out. The last test uses a port that never opened.
 */
#include "userdata/userdata.h"

#include "serial/comport.h"
#include "tools/simmodule.h"

#include "fakeport.h"
#include "ptypair.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using serial::ErrorKind;
using userdata::ReplyForm;
using userdata::SetResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Works on the steady clock, so a change of the system time during a test cannot upset the time
// bounds.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sum of the pauses passed to recordSleep. It is shared by the tests and only grows, so a test
// that checks it must set it to zero first.
std::chrono::milliseconds g_slept{0};
// Handed to getData in place of a real pause: the fake-port tests run without the 80 ms wait, yet
// its length can still be checked.
void recordSleep(std::chrono::milliseconds ms) { g_slept += ms; }

// --- Set Data and Get Data against a port that fails on demand ---------------

TEST(SetData, WritesTheWholeLineOnceOrReportsFailure)
{
    struct Row {
        const char* label;
        std::string data;
        serial::Status writeStatus;
        // How many bytes the fake port accepts, npos for no limit. With 5, the line for "abc" gets
        // no further than "$KE,U", although writeStatus reports no error.
        std::size_t writeLimit;
        SetResult result;
        // What must have reached the port, also after a failure. Refused data must leave it empty,
        // so the check has to come before the write.
        std::string written;
    };
    const auto broken = serial::Status::failure(ErrorKind::HungUp, "write: gone");
    // Data with a zero byte is built with an explicit length, because a string made from the bare
    // literal would stop at "ab" and the row would test ordinary data.
    const Row rows[] = {
        {"sent", "abc", {}, std::string::npos, SetResult::Sent, "$KE,UD,SET,abc\r\n"},
        {"spaces are data", "  ", {}, std::string::npos, SetResult::Sent, "$KE,UD,SET,  \r\n"},
        {"empty sends nothing", "", {}, std::string::npos, SetResult::Empty, ""},
        {"CR sends nothing", "a\rb", {}, std::string::npos, SetResult::LineBreak, ""},
        {"LF sends nothing", "a\nGET", {}, std::string::npos, SetResult::LineBreak, ""},
        {"zero byte sends nothing", std::string("ab\0cd", 5), {}, std::string::npos, SetResult::ZeroByte, ""},
        {"NOTSET first sends nothing", "NOTSET-serial-42", {}, std::string::npos, SetResult::BeginsNotSet, ""},
        {"failed write", "abc", broken, std::string::npos, SetResult::WriteFailed, ""},
        {"short write", "abc", {}, 5, SetResult::WriteFailed, "$KE,U"},
        {"longest data", std::string(userdata::kMaxSetDataSize, 'x'), {}, std::string::npos, SetResult::Sent,
         "$KE,UD,SET," + std::string(userdata::kMaxSetDataSize, 'x') + "\r\n"},
        {"one byte too long sends nothing", std::string(userdata::kMaxSetDataSize + 1, 'x'), {}, std::string::npos,
         SetResult::TooLong, ""},
        {"400 KB sends nothing", std::string(400 * 1024, 'x'), {}, std::string::npos, SetResult::TooLong, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        FakePort port;
        port.writeStatus = row.writeStatus;
        port.writeLimit = row.writeLimit;
        EXPECT_EQ(userdata::setData(port, row.data).result, row.result);
        EXPECT_EQ(port.written, row.written);
        // Refused data may make no call at all; a read after the write would make two calls and
        // fail here.
        EXPECT_LE(port.calls.size(), 1u) << "one write at most, no reply read";
    }
}

TEST(GetData, PurgesWritesPausesThenReadsOnce)
{
    FakePort port;
    port.reply = "#UD,hello\r\n";
    g_slept = 0ms;
    const auto outcome = userdata::getData(port, recordSleep);
    EXPECT_EQ(outcome.reply.form, ReplyForm::Data);
    EXPECT_EQ(outcome.reply.data, "hello");
    // Comparing the whole list fixes both order and number. The purge must come before the write:
    // done later, it could throw away the answer to this very request.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"purge", "write", "read"}));
    EXPECT_EQ(port.written, "$KE,UD,GET\r\n");
    EXPECT_EQ(g_slept, 80ms);
    // The read asks for the full buffer, not for an expected length, since the size of the reply
    // is not known beforehand.
    EXPECT_EQ(port.lastReadSize, userdata::kReplyBufferSize);
}

TEST(GetData, AFailingStepEndsWithNoReply)
{
    const auto broken = serial::Status::failure(ErrorKind::HungUp, "gone");
    struct Row {
        const char* label;
        // Each row owns its port, which is set up after the array is built and changed by getData;
        // that is why the rows are not const.
        FakePort port;
        std::vector<std::string> calls;
    };
    Row rows[] = {{"purge fails", {}, {"purge"}},
                  {"write fails", {}, {"purge", "write"}},
                  {"short write", {}, {"purge", "write"}},
                  {"read fails after some bytes", {}, {"purge", "write", "read"}}};
    // The faults are assigned by index, so these lines must stay in step with the order of the
    // rows above.
    rows[0].port.purgeStatus = broken;
    rows[1].port.writeStatus = broken;
    // Only three bytes of the twelve-byte line go out. The port reports no error of its own here,
    // so getData must itself turn the short count into a failed status.
    rows[2].port.writeLimit = 3;
    rows[3].port.readStatus = broken;
    // Taken alone, these bytes would count as Data "hel". The row expects NoReply, so a failed
    // read discards what had already come.
    rows[3].port.reply = "#UD,hel";
    for (auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto outcome = userdata::getData(row.port, recordSleep);
        EXPECT_EQ(outcome.reply.form, ReplyForm::NoReply);
        EXPECT_FALSE(outcome.status.ok());
        EXPECT_EQ(row.port.calls, row.calls);
    }
}

TEST(GetData, ReadsUntilTheRepliesCrLf)
{
    FakePort port;
    port.reply = "#UD,hello\r\n";
    EXPECT_EQ(userdata::getData(port, recordSleep).reply.data, "hello");
    // The terminator is what lets the port end the read early; without it each reply would last
    // until the time-out.
    EXPECT_EQ(port.lastTerminator, std::optional<std::string>("\r\n"));
}

TEST(GetData, TellsWhetherTheReplyIsWellFormed)
{
    struct Row {
        std::string reply;
        ReplyForm form;
        // Judged apart from the form: it needs the exact prefix "#UD," and a single CR LF at the
        // very end. "OK: hello\r\n" is therefore Data but not well formed, and "#UD,a\r\nb" fails
        // because a byte follows the CR LF.
        bool wellFormed;
    };
    const Row rows[] = {
        {"#UD,hello\r\n", ReplyForm::Data, true},
        {"#UD,\r\n", ReplyForm::Data, true},
        {"#UD,NOTSET\r\n", ReplyForm::NotSet, true},
        {"#UD,NOTSET", ReplyForm::NotSet, false},
        {"OK: hello\r\n", ReplyForm::Data, false},
        {"#UD,hello", ReplyForm::Data, false},
        {"#UD,hello\n\r", ReplyForm::Data, false},
        {"#ud,hello\r\n", ReplyForm::Data, false},
        {"#UD,a\r\nb", ReplyForm::Data, false},
        {"#UD", ReplyForm::TooShort, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        FakePort port;
        port.reply = row.reply;
        const auto outcome = userdata::getData(port, recordSleep);
        EXPECT_EQ(outcome.reply.form, row.form);
        EXPECT_EQ(outcome.reply.wellFormed, row.wellFormed);
    }
}

// --- against the simulated module on a pseudo-terminal -----------------------

struct ModuleFixture : ::testing::Test {
    PtyPair pty;
    serial::ComPort port;
    // Null until startModule has run; waitForLines uses it without a check, so startModule must
    // come first.
    std::unique_ptr<sim::Module> module;

    // Gives the module a duplicate of the master descriptor, starts it, drops the fixture's own
    // master side and only then opens the port. With the fixture's copy gone, the line hangs up as
    // soon as the module closes its descriptor, which the hang-up test relies on.
    void startModule(sim::ModuleOptions options = {})
    {
        const int fd = ::dup(pty.master());
        ASSERT_GE(fd, 0);
        module = std::make_unique<sim::Module>(fd, std::move(options));
        module->start();
        pty.hangUp(); // the module holds its own descriptor of the master side
        const auto st = port.open(pty.slavePath());
        ASSERT_TRUE(st.ok()) << st.what;
    }
    // Polls every 5 ms for at most 3 s, so a module that never gets the line fails the test
    // instead of blocking it. The count runs from the start of the module: after one GET and one
    // SET it is 2.
    bool waitForLines(std::size_t count)
    {
        const auto deadline = Clock::now() + 3s;
        while (module->linesSeen() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return module->linesSeen() >= count;
    }
    // Waits until `count` bytes wait in the port's receive queue.
    bool waitForBytes(int count)
    {
        // The same bounded polling as in waitForLines, but for bytes that have arrived on this
        // side and have not been read.
        const auto deadline = Clock::now() + 3s;
        while (port.bytesWaiting() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return port.bytesWaiting() >= count;
    }
};

TEST_F(ModuleFixture, SetThenGetGivesTheSameTextBackWithExactBytesOnTheWire)
{
    startModule();
    auto start = Clock::now();
    EXPECT_EQ(userdata::getData(port).reply.form, ReplyForm::NotSet);
    EXPECT_GT(secondsSince(start), 0.08) << "the 80 ms pause";
    EXPECT_LT(secondsSince(start), 0.9) << "the read ends at the reply's CR LF, not at its time-out";

    // 206 bytes, with a comma, a space and the "$" and "#" that begin the protocol's own lines, to
    // show that none of them is treated specially.
    const std::string text = "a,b $#" + std::string(200, 'x');
    EXPECT_EQ(userdata::setData(port, text).result, SetResult::Sent);
    // In the program a dialog stands between the two; on a pseudo-terminal a
    // purge can still catch the line on its way to the other side.
    ASSERT_TRUE(waitForLines(2));
    const auto outcome = userdata::getData(port);
    EXPECT_EQ(outcome.reply.form, ReplyForm::Data);
    EXPECT_EQ(outcome.reply.data, text) << "data longer than 59 characters comes back whole";
    // The module keeps all it has received since its start, so the two GET lines and the SET line
    // between them must appear in order with nothing added.
    EXPECT_EQ(module->received(), "$KE,UD,GET\r\n$KE,UD,SET," + text + "\r\n$KE,UD,GET\r\n");
}

TEST_F(ModuleFixture, SilentModuleGivesNoReplyAfterTheTimeout)
{
    sim::ModuleOptions options;
    options.mode = sim::ModuleOptions::Mode::Silent;
    startModule(options);
    const auto start = Clock::now();
    const auto outcome = userdata::getData(port);
    const double took = secondsSince(start);
    EXPECT_EQ(outcome.reply.form, ReplyForm::NoReply);
    EXPECT_TRUE(outcome.status.ok()) << "a time-out is not a failure of the port";
    // The 80 ms pause and the 1000 ms read time-out add up to about 1.08 s; the upper bound leaves
    // room for a slow machine but not for a second time-out.
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 1.8);
}

TEST_F(ModuleFixture, AnswerToSetIsPurgedBeforeTheGet)
{
    sim::ModuleOptions options;
    // Eight bytes, the number waited for below. The three texts differ on purpose: "OK" would mean
    // the purge missed this answer, "stored" that the SET had no effect, and only "fresh" is
    // right.
    options.setAnswer = "#UD,OK\r\n";
    options.initialData = "stored";
    startModule(options);
    ASSERT_EQ(userdata::setData(port, "fresh").result, SetResult::Sent);
    ASSERT_TRUE(waitForBytes(8)) << "the answer to SET is in the receive queue";
    const auto outcome = userdata::getData(port);
    EXPECT_EQ(outcome.reply.form, ReplyForm::Data);
    EXPECT_EQ(outcome.reply.data, "fresh");
}

TEST_F(ModuleFixture, HangUpBetweenOpenAndGetIsAnErrorAtOnce)
{
    sim::ModuleOptions options;
    options.mode = sim::ModuleOptions::Mode::HangUp;
    startModule(options);
    const auto start = Clock::now();
    const auto outcome = userdata::getData(port);
    EXPECT_EQ(outcome.reply.form, ReplyForm::NoReply);
    // A silent module also gives NoReply, but with an ok status; the status is what tells a dead
    // line from a quiet one.
    EXPECT_EQ(outcome.status.kind, ErrorKind::HungUp) << outcome.status.what;
    EXPECT_LT(secondsSince(start), 0.8) << "no waiting for the deadline on a dead line";
    EXPECT_EQ(userdata::setData(port, "abc").result, SetResult::WriteFailed);
}

// The test plays the module itself: once the GET line has come, it sends the
// reply in pieces, each after its pause.
struct Piece {
    // Counted from the previous piece, not from the request. Pauses of 0, 40, 40 and 40 ms put the
    // last piece at about 120 ms, hence the 0.12 s lower bound of that case.
    int afterMs;
    std::string bytes;
};

struct PiecesCase {
    const char* label;
    std::vector<Piece> pieces;
    ReplyForm form;
    std::string data;
    // Both bounds cover the whole getData call, including its 80 ms pause, so even an immediate
    // reply takes at least 0.08 s.
    double atLeast; // seconds
    double atMost;
};

// Found by gtest through the argument's type; it prints the label instead of the object's raw
// bytes.
void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.label; }

class ReplyArrival : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(ReplyArrival, GetDataEndsWhenTheLineIsComplete)
{
    const PiecesCase& c = GetParam();
    PtyPair pty;
    serial::ComPort port;
    ASSERT_TRUE(port.open(pty.slavePath()).ok());
    std::thread module([&] {
        // The reply must wait for the request: anything sent earlier could be removed by getData's
        // purge. The wait is limited to 3000 ms, so the thread ends and can be joined even if no
        // request comes.
        const std::string request = pty.receive(userdata::kGetLine.size(), 3000);
        if (request != userdata::kGetLine)
            return;
        for (const Piece& piece : c.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.afterMs));
            if (!pty.send(piece.bytes))
                return;
        }
    });
    const auto start = Clock::now();
    const auto outcome = userdata::getData(port);
    const double took = secondsSince(start);
    // The thread uses the local pty and case by reference, so it must end before they go out of
    // scope. The time is taken before the join, so it covers getData alone.
    module.join();
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.what;
    EXPECT_EQ(outcome.reply.form, c.form);
    EXPECT_EQ(outcome.reply.data, c.data);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atMost);
}

// Contains no CR LF, so only a full buffer can end the read early. The first four bytes are
// dropped as the prefix without being checked, which leaves kReplyBufferSize - 4 bytes of data.
const std::string kFlood(3000, 'f');

// atMost 0.9 s: the read ended before its 1000 ms time-out. The one reply
// without its CR LF waits that time-out out, as every reply did before.
INSTANTIATE_TEST_SUITE_P(
    , ReplyArrival,
    ::testing::Values(
        PiecesCase{"whole_line", {{0, "#UD,hello\r\n"}}, ReplyForm::Data, "hello", 0.08, 0.9},
        PiecesCase{"in_pieces_cr_and_lf_apart", {{0, "#U"}, {40, "D,hel"}, {40, "lo\r"}, {40, "\n"}}, ReplyForm::Data, "hello", 0.12, 0.9},
        PiecesCase{"late_reply", {{500, "#UD,late\r\n"}}, ReplyForm::Data, "late", 0.5, 0.9},
        PiecesCase{"not_set", {{0, "#UD,NOTSET\r\n"}}, ReplyForm::NotSet, "", 0.08, 0.9},
        PiecesCase{"a_cr_alone_is_no_line_end", {{0, "#UD,a\rb"}, {150, "\r\n"}}, ReplyForm::Data, "a\rb", 0.15, 0.9},
        PiecesCase{"zero_byte", {{0, std::string("#UD,ab\0cd\r\n", 11)}}, ReplyForm::Data, "ab", 0.08, 0.9},
        PiecesCase{"flood_fills_the_buffer", {{0, kFlood}}, ReplyForm::Data, std::string(userdata::kReplyBufferSize - 4, 'f'), 0.08, 0.9},
        // Without CR LF every byte that came is kept (the reply is cut).
        PiecesCase{"no_crlf_waits_the_time_out", {{0, "#UD,hello"}}, ReplyForm::Data, "hello", 1.0, 1.8},
        PiecesCase{"lf_cr_is_no_line_end", {{0, "#UD,hello\n\r"}}, ReplyForm::Data, "hello\n\r", 1.0, 1.8}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(NoPortOpen, GetFailsAtOnceAndSetWritesNothing)
{
    TempDir empty;
    // The folder is empty, so opening "0" finds no device and must fail.
    serial::ComPort port{serial::Folders{empty.path(), ""}};
    // Both rounds use the same port: a failed open must leave it behaving just as it did before
    // any open.
    for (const bool failedOpen : {false, true}) {
        SCOPED_TRACE(failedOpen ? "after a failed Open" : "before any Open");
        if (failedOpen) {
            ASSERT_FALSE(port.open("0").ok());
        }
        const auto start = Clock::now();
        const auto got = userdata::getData(port);
        EXPECT_EQ(got.reply.form, ReplyForm::NoReply);
        EXPECT_EQ(got.status.kind, ErrorKind::NotOpen);
        // Far below the 1000 ms read time-out, so a read that waited on a closed port would be
        // noticed.
        EXPECT_LT(secondsSince(start), 0.3);
        const auto set = userdata::setData(port, "abc");
        EXPECT_EQ(set.result, SetResult::WriteFailed);
        EXPECT_EQ(set.status.kind, ErrorKind::NotOpen);
    }
}

} // namespace

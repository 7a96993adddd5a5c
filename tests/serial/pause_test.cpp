// A far side that pauses (a module process that is stopped, a busy bridge,
// a paused virtual machine) while the port goes on: on a pseudo-terminal
// what it has not read yet waits in the kernel's buffers, and neither Get
// Data's purge, nor a failed write, nor close may throw it away. Every line
// reported sent arrives whole, never cut or glued to the next command.
#include "serial/comport.h"
#include "userdata/userdata.h"

#include "moduleprocess.h"
#include "ptypair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

using serial::ComPort;
using Clock = std::chrono::steady_clock;

namespace {

serial::Folders noLockFiles() { return {"/nonexistent", "", "/sys", "/proc", ""}; }

// 899 bytes, the longest data; a letter and the round in front, so that a
// line cut short or glued to another cannot pass for a whole one.
std::string dataFor(int round, int line)
{
    std::string data = std::to_string(round) + ":" + std::to_string(line) + ":";
    data.append(899 - data.size(), static_cast<char>('a' + (round * 7 + line) % 26));
    return data;
}
std::string lineFor(const std::string& data) { return std::string(userdata::kSetPrefix) + data + "\r\n"; }

userdata::GetOutcome getThrough(const std::string& link)
{
    ComPort port(noLockFiles());
    if (const auto st = port.open(link); !st.ok())
        return {{}, st};
    return userdata::getData(port);
}

TEST(PausedFarSide, LinesSetWhileTheModuleIsStoppedSurviveAGetAndArriveWhole)
{
    TempDir dir;
    const std::string link = dir.path() + "/module";
    ModuleProcess module(link);
    ASSERT_TRUE(module.ready()) << "the simulated module did not start";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(module.pause());
        // Six long lines: more than the module's 4 KB line buffer, so that
        // the last ones still wait in the pseudo-terminal's own buffers.
        std::string last;
        for (int line = 0; line < 6; ++line) {
            ComPort port(noLockFiles());
            const auto st = port.open(link);
            ASSERT_TRUE(st.ok()) << st.what;
            last = dataFor(round, line);
            const auto set = userdata::setData(port, last);
            ASSERT_EQ(set.result, userdata::SetResult::Sent) << set.status.what;
        }
        // The stopped module cannot answer; its purge must not cut the lines.
        const auto unanswered = getThrough(link);
        EXPECT_EQ(unanswered.reply.form, userdata::ReplyForm::NoReply);
        ASSERT_TRUE(module.resume());
        // The module answers the GET above late; that answer is read first,
        // so that the next Get Data's reply is its own.
        {
            ComPort port(noLockFiles());
            ASSERT_TRUE(port.open(link).ok());
            // Behind 5 KB of lines that a loaded machine may take more than
            // the port's 1 s read to get through: up to 10 s for the answer.
            std::string late;
            const auto end = Clock::now() + std::chrono::seconds(10);
            while (late.find(userdata::kReplyEnd) == std::string::npos && Clock::now() < end) {
                char piece[2048];
                const auto answer = port.readUntil(piece, userdata::kReplyEnd);
                ASSERT_TRUE(answer.status.ok()) << answer.status.what;
                late.append(piece, answer.count);
            }
            EXPECT_NE(late.find(userdata::kReplyEnd), std::string::npos)
                << "the module never answered the GET sent while it was stopped";
        }
        const auto got = getThrough(link);
        ASSERT_TRUE(got.status.ok()) << got.status.what;
        EXPECT_EQ(got.reply.form, userdata::ReplyForm::Data);
        EXPECT_TRUE(got.reply.data == last) << "the module holds " << got.reply.data.size() << " bytes \""
                                            << got.reply.data.substr(0, 40) << "...\" instead of the last line sent";
    }
}

// The far side of a pseudo-terminal that stops reading and, later, reads
// everything at once.
TEST(PausedFarSide, AFailedWriteKeepsTheLinesReportedSentBeforeIt)
{
    PtyPair pty;
    ComPort port(noLockFiles());
    const auto st = port.open(pty.slavePath());
    ASSERT_TRUE(st.ok()) << st.what;
    // Lines until the pseudo-terminal's buffers are full and a write fails
    // at its deadline (some 70 lines of 912 bytes).
    std::string sent;
    std::string failed;
    for (int line = 0; line < 400 && failed.empty(); ++line) {
        const std::string data = dataFor(9, line);
        const auto set = userdata::setData(port, data);
        if (set.result == userdata::SetResult::Sent)
            sent += lineFor(data);
        else
            failed = lineFor(data);
    }
    ASSERT_FALSE(failed.empty()) << "no write failed: the far side's buffers never filled";
    // A line sent whole after the failure is not thrown away at close either.
    port.close();
    const std::string received = pty.receive(sent.size() + failed.size() + 1, 5000);
    ASSERT_GE(received.size(), sent.size()) << "lines reported sent were thrown away";
    EXPECT_TRUE(received.compare(0, sent.size(), sent) == 0) << "the lines reported sent did not arrive whole and in order";
    // What the failed write had handed over cannot be taken back: at most its head.
    const std::string rest = received.substr(sent.size());
    EXPECT_TRUE(failed.compare(0, rest.size(), rest) == 0) << "after the lines sent came something else than the failed line's head";
}

TEST(PausedFarSide, GetDataPurgesTheInputOnly)
{
    PtyPair pty;
    ComPort port(noLockFiles());
    ASSERT_TRUE(port.open(pty.slavePath()).ok());
    // Bytes that arrived before the GET are no reply to it...
    ASSERT_TRUE(pty.send("#UD,stale\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // ...while lines sent before it, which the far side has not read, stay.
    std::string sent;
    for (int line = 0; line < 6; ++line) {
        const std::string data = dataFor(4, line);
        ASSERT_EQ(userdata::setData(port, data).result, userdata::SetResult::Sent);
        sent += lineFor(data);
    }
    std::thread module([&pty, &sent] {
        const std::string got = pty.receive(sent.size() + userdata::kGetLine.size(), 3000);
        if (got.size() == sent.size() + userdata::kGetLine.size())
            pty.send("#UD,fresh\r\n");
    });
    const auto got = userdata::getData(port);
    module.join();
    EXPECT_EQ(got.reply.form, userdata::ReplyForm::Data) << "the lines before the GET were cut: " << got.status.what;
    EXPECT_EQ(got.reply.data, "fresh");
}

} // namespace

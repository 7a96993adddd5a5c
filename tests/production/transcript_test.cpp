// The transcript of an exchange: every write and read noted with its
// direction, bytes, time and status, over any port; its text and hex forms.
#include "fakeport.h"

#include "serial/Transcript.h"
#include "userdata/userdata.h"

#include <gtest/gtest.h>

// The reply carries a control byte and a backslash because the text form must escape both: \x01
// and a doubled backslash, against 01 and 5C in hex. The searches start at " ms", since the
// elapsed time before it varies.
TEST(Transcript, NotesAGetDataExchangeInOrder)
{
    FakePort port;
    port.reply = "#UD,A\x01\\\r\n";
    serial::Transcript t(port);
    const auto got = userdata::getData(t, [](std::chrono::milliseconds) {});
    EXPECT_EQ(got.reply.data, "A\x01\\");
    ASSERT_EQ(t.entries().size(), 2u);
    EXPECT_EQ(t.entries()[0].direction, serial::TranscriptEntry::Direction::Sent);
    EXPECT_EQ(t.entries()[0].bytes, "$KE,UD,GET\r\n");
    EXPECT_EQ(t.entries()[1].direction, serial::TranscriptEntry::Direction::Received);
    EXPECT_EQ(t.entries()[1].bytes, "#UD,A\x01\\\r\n");
    const std::string text = t.text();
    EXPECT_NE(text.find(" ms > $KE,UD,GET\\r\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ms < #UD,A\\x01\\\\\\r\\n\n"), std::string::npos) << text;
    EXPECT_NE(t.hex().find(" ms < 23 55 44 2C 41 01 5C 0D 0A\n"), std::string::npos) << t.hex();
    EXPECT_EQ(t.both(), t.text() + t.hex());
    // The calls reached the port underneath unchanged.
    EXPECT_EQ(port.written, "$KE,UD,GET\r\n");
}

// The port takes 4 of the 14 bytes and reports success, so the entry must hold only "$KE,", what
// was really sent. The failed read brings no bytes but still gets an entry: its bytes are empty
// and the status follows in brackets.
TEST(Transcript, FailuresAndShortWritesAreNoted)
{
    FakePort port;
    port.writeLimit = 4;
    port.writeStatus = serial::Status::success();
    serial::Transcript t(port);
    t.write(std::string_view("$KE,UD,SET,X\r\n"));
    ASSERT_EQ(t.entries().size(), 1u);
    EXPECT_EQ(t.entries()[0].bytes, "$KE,");
    port.readStatus = serial::Status::failure(serial::ErrorKind::HungUp, "read: hung up");
    char buf[8];
    t.read(buf);
    EXPECT_NE(t.text().find("<  [read: hung up]"), std::string::npos) << t.text();
    // Empties the notes, so one transcript can serve the next exchange on the same port.
    t.restart();
    EXPECT_TRUE(t.entries().empty());
}

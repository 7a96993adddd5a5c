#include "userdata/userdata.h"

#include <gtest/gtest.h>

using userdata::ReplyForm;

namespace {

std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

struct ReplyCase {
    const char* name;
    std::string received;
    ReplyForm form;
    std::string data;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, ClassifiesAndExtracts)
{
    const ReplyCase& c = GetParam();
    const auto reply = userdata::classifyReply(c.received);
    EXPECT_EQ(reply.form, c.form);
    EXPECT_EQ(reply.data, c.data);
}

const std::string kLongData(300, 'L');

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"nothing", "", ReplyForm::NoReply, ""},
        ReplyCase{"hello", "#UD,hello\r\n", ReplyForm::Data, "hello"},
        ReplyCase{"hello_without_line_end_loses_two_bytes", "#UD,hello", ReplyForm::Data, "hel"},
        ReplyCase{"not_set", "#UD,NOTSET\r\n", ReplyForm::NotSet, ""},
        ReplyCase{"not_set_without_line_end", "#UD,NOTSET", ReplyForm::NotSet, ""},
        ReplyCase{"not_set_with_trailing_bytes", "#UD,NOTSET,whatever\r\n", ReplyForm::NotSet, ""},
        ReplyCase{"not_set_lower_case_is_data", "#ud,notset\r\n", ReplyForm::Data, "notset"},
        ReplyCase{"not_set_cut_short_is_data", "#UD,NOTSE", ReplyForm::Data, "NOT"},
        ReplyCase{"six_bytes_give_empty_data", "#UD,\r\n", ReplyForm::Data, ""},
        ReplyCase{"seven_bytes_without_prefix", "abcde\r\n", ReplyForm::Data, "e"},
        ReplyCase{"zero_byte_ends_data", std::string("#UD,ab\0cd\r\n", 11), ReplyForm::Data, "ab"},
        ReplyCase{"zero_byte_first", std::string("#UD,\0abc\r\n", 10), ReplyForm::Data, ""},
        ReplyCase{"one_byte", "#", ReplyForm::TooShort, ""},
        ReplyCase{"two_bytes_line_end", "\r\n", ReplyForm::TooShort, ""},
        ReplyCase{"three_bytes", "#UD", ReplyForm::TooShort, ""},
        ReplyCase{"four_bytes_prefix_only", "#UD,", ReplyForm::TooShort, ""},
        ReplyCase{"five_bytes", "#UD,N", ReplyForm::TooShort, ""},
        ReplyCase{"long_reply_read_whole", "#UD," + kLongData + "\r\n", ReplyForm::Data, kLongData},
        ReplyCase{"high_bytes_unchanged", bytes({'#', 'U', 'D', ',', 0xC3, 0xA9, 0xFF, 0x80, '\r', '\n'}),
                  ReplyForm::Data, bytes({0xC3, 0xA9, 0xFF, 0x80})},
        ReplyCase{"prefix_and_line_end_unchecked", "XXXXdataYY", ReplyForm::Data, "data"}),
    [](const auto& row) { return std::string(row.param.name); });

struct SetCase {
    const char* name;
    std::string data;
    std::string line;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetLineTable : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetLineTable, SendsTheDataUnchanged)
{
    const SetCase& c = GetParam();
    EXPECT_EQ(userdata::setLine(c.data), c.line);
    EXPECT_EQ(userdata::setLine(c.data).size(), 13 + c.data.size());
}

INSTANTIATE_TEST_SUITE_P(
    SetLines, SetLineTable,
    ::testing::Values(
        SetCase{"abc", "abc", "$KE,UD,SET,abc\r\n"},
        SetCase{"comma_not_escaped", "a,b", "$KE,UD,SET,a,b\r\n"},
        SetCase{"only_spaces", "   ", "$KE,UD,SET,   \r\n"},
        SetCase{"dollar_and_hash", "$#", "$KE,UD,SET,$#\r\n"},
        SetCase{"non_ascii_bytes", bytes({0xC3, 0xA9, 't', 0xC3, 0xA9}), "$KE,UD,SET," + bytes({0xC3, 0xA9, 't', 0xC3, 0xA9}) + "\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Protocol, GetLineIsAlwaysTheSameTwelveBytes)
{
    EXPECT_EQ(userdata::kGetLine, "$KE,UD,GET\r\n");
    EXPECT_EQ(userdata::kGetLine.size(), 12u);
}

TEST(Protocol, LineBreaksAreRecognised)
{
    EXPECT_TRUE(userdata::hasLineBreak("a\rb"));
    EXPECT_TRUE(userdata::hasLineBreak("a\nb"));
    EXPECT_TRUE(userdata::hasLineBreak("\r\n"));
    EXPECT_FALSE(userdata::hasLineBreak("a b,c\t"));
}

} // namespace

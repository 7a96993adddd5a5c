/*
 * Checks the rules of the protocol without any port: how received bytes are sorted into reply
 * forms and their data cut out, how the SET and GET lines are built, and which data is refused. It
 * then checks how long a line may be before the write time-out becomes too tight. Replies and SET
 * lines run as parameterised tables, one gtest case a row, while the other tests loop over rows or
 * compare constants. The final test ties the size limits to the settings with which the port is
 * opened.
 */
#include "userdata/userdata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

using userdata::ReplyForm;

namespace {

// Takes unsigned values because 0xC3 in a braced list of char would be a narrowing error where
// char is signed. It also avoids hex escapes in literals, which swallow any hex digits that
// follow.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

struct ReplyCase {
    // Becomes part of the gtest case name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string received;
    ReplyForm form;
    std::string data;
    // Stays false for the other forms even when the CR LF is missing: "#UD,NOTSET" is NotSet and
    // not cut.
    bool cut = false; // for Data: no CR LF ended it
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
    EXPECT_EQ(reply.cut, c.cut) << "whether the reply was cut";
    // Counts everything that came, prefix and line end included: 11 for "#UD,hello\r\n", though
    // its data has 5 bytes.
    EXPECT_EQ(reply.received, c.received.size());
}

const std::string kLongData(300, 'L');

// The rows fix these rules. Fewer than six bytes, the prefix plus CR LF, is TooShort, and nothing
// at all is NoReply. Otherwise four bytes are dropped unchecked and a final CR LF is removed:
// "abcde\r\n" loses "abcd" and CR LF and leaves "e". Data that then begins with upper-case NOTSET
// is NotSet whatever follows, and a zero byte ends the data.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"nothing", "", ReplyForm::NoReply, ""},
        ReplyCase{"hello", "#UD,hello\r\n", ReplyForm::Data, "hello"},
        // A reply without its CR LF keeps every byte that came, and is cut.
        ReplyCase{"hello_without_line_end_keeps_every_byte", "#UD,hello", ReplyForm::Data, "hello", true},
        ReplyCase{"abc_without_line_end", "#UD,abc", ReplyForm::Data, "abc", true},
        ReplyCase{"cut_after_cr", "#UD,abc\r", ReplyForm::Data, "abc\r", true},
        ReplyCase{"not_set", "#UD,NOTSET\r\n", ReplyForm::NotSet, ""},
        ReplyCase{"not_set_without_line_end", "#UD,NOTSET", ReplyForm::NotSet, ""},
        ReplyCase{"not_set_with_trailing_bytes", "#UD,NOTSET,whatever\r\n", ReplyForm::NotSet, ""},
        ReplyCase{"not_set_lower_case_is_data", "#ud,notset\r\n", ReplyForm::Data, "notset"},
        ReplyCase{"not_set_cut_short_is_data", "#UD,NOTSE", ReplyForm::Data, "NOTSE", true},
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
        ReplyCase{"prefix_unchecked", "XXXXdata\r\n", ReplyForm::Data, "data"},
        ReplyCase{"without_line_end_nothing_dropped_at_the_end", "XXXXdataYY", ReplyForm::Data, "dataYY", true}),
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
    // 13 is the 11 bytes of "$KE,UD,SET," plus CR LF; a larger sum would mean that something in
    // the data had been escaped.
    EXPECT_EQ(userdata::setLine(c.data).size(), 13 + c.data.size());
}

// Commas, spaces, "$", "#" and bytes above 0x7F must all pass through as they are.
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

TEST(Protocol, DataThatCouldNeverBeReadBackIsRefused)
{
    struct Row {
        std::string data;
        // No value means that the data is accepted.
        std::optional<userdata::SetResult> refusal;
    };
    // The last row holds both a line feed and a zero byte and expects LineBreak, so the line break
    // takes precedence. The explicit lengths keep the zero bytes in the strings.
    const Row rows[] = {
        {"NOTSET-serial-42", userdata::SetResult::BeginsNotSet},
        {"NOTSET", userdata::SetResult::BeginsNotSet},
        {"notset", std::nullopt},     // the module's answer is upper case
        {"x NOTSET", std::nullopt},   // only the start reads as empty
        {"NOTSE", std::nullopt},
        {std::string("ab\0cd", 5), userdata::SetResult::ZeroByte},
        {std::string("\0", 1), userdata::SetResult::ZeroByte},
        {std::string("a\nb\0", 4), userdata::SetResult::LineBreak},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        EXPECT_EQ(userdata::refusalOf(row.data), row.refusal);
    }
}

TEST(Protocol, LineBreaksAreRecognised)
{
    // Either character is enough by itself; a tab is ordinary data.
    EXPECT_TRUE(userdata::hasLineBreak("a\rb"));
    EXPECT_TRUE(userdata::hasLineBreak("a\nb"));
    EXPECT_TRUE(userdata::hasLineBreak("\r\n"));
    EXPECT_FALSE(userdata::hasLineBreak("a b,c\t"));
}

// --- how much data the line can carry -------------------------------------------

TEST(DataLength, TheLongestLineNeedsAtMost95PercentOfTheWriteTimeout)
{
    struct Row {
        const char* label;
        // Speed, data bits, then codes for parity and stop bits. As the labels show, parity 2 is
        // even, and stop bits 0, 1 and 2 mean one, one and a half, and two.
        serial::LineSettings line;
        serial::Timeouts timeouts;
        std::size_t maxLine; // worked out by hand
    };
    // The answer when no length is too long: either there is no write time-out, or the allowance
    // for each byte exceeds its time on the line. At 2 ms a byte, 95 percent is 1.9 ms against the
    // 1.0417 ms needed.
    constexpr auto unlimited = std::numeric_limits<std::size_t>::max();
    const Row rows[] = {
        // 10 bits a byte: 960 bytes/s, 950 ms allowed: 912 bytes.
        {"9600 8N1, 1000 ms", {9600, 8, 0, 0}, {0, 0, 1000, 0, 1000}, 912},
        {"19200 8N1, 1000 ms", {19200, 8, 0, 0}, {0, 0, 1000, 0, 1000}, 1824},
        {"9600 8N1, 500 ms", {9600, 8, 0, 0}, {0, 0, 1000, 0, 500}, 456},
        // 11 bits: 872.7 bytes/s, 829.1 in 950 ms.
        {"9600 7E2, 1000 ms", {9600, 7, 2, 2}, {0, 0, 1000, 0, 1000}, 829},
        // 10.5 bits: 914.3 bytes/s, 868.6 in 950 ms.
        {"9600 8N1.5, 1000 ms", {9600, 8, 0, 1}, {0, 0, 1000, 0, 1000}, 868},
        // 1.0417 ms a byte against 0.95 ms allowed for each: n * 0.0917 <= 950.
        {"9600 8N1, 1 ms a byte + 1000 ms", {9600, 8, 0, 0}, {0, 0, 0, 1, 1000}, 10363},
        {"9600 8N1, 2 ms a byte: never short", {9600, 8, 0, 0}, {0, 0, 0, 2, 1000}, unlimited},
        {"no write time-out", {9600, 8, 0, 0}, {0, 0, 1000, 0, 0}, unlimited},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::size_t n = userdata::maxLineBytes(row.line, row.timeouts);
        EXPECT_EQ(n, row.maxLine);
        // Skipped for unlimited, where n + 1 would wrap round to zero.
        if (n != unlimited) {
            // 950 is 95 percent of a millisecond in microseconds. At 9600 8N1 with 1000 ms, 912
            // bytes take 950,000 us, exactly the allowance, so the comparison must admit equality.
            const std::uint64_t allowedUs = 950ull * (row.timeouts.WriteTotalTimeoutMultiplier * n + row.timeouts.WriteTotalTimeoutConstant);
            EXPECT_LE(userdata::lineMicroseconds(row.line, n), allowedUs);
            // One byte more must exceed the allowance, which proves that n is the largest length
            // and not merely one that fits: 913 bytes take about 951,042 us.
            EXPECT_GT(userdata::lineMicroseconds(row.line, n + 1),
                      950ull * (row.timeouts.WriteTotalTimeoutMultiplier * (n + 1) + row.timeouts.WriteTotalTimeoutConstant));
        }
    }
}

TEST(DataLength, AsOpenSetsThePortAtMost899BytesOfDataAndTheirReplyFitsTheRead)
{
    EXPECT_EQ(userdata::kMaxSetLineSize, 912u);
    // The 912 bytes of the longest line less the 13 that setLine adds around the data.
    EXPECT_EQ(userdata::kMaxSetDataSize, 899u);
    EXPECT_EQ(userdata::setLine(std::string(userdata::kMaxSetDataSize, 'x')).size(), userdata::kMaxSetLineSize);

    // The reply to the longest data: "#UD," + data + CR LF, 905 bytes, takes
    // 942.7 ms: it fits the 1000 ms read even if the module begins it only
    // when the 80 ms pause has passed, and the buffer holds it.
    const std::size_t reply = 4 + userdata::kMaxSetDataSize + 2;
    EXPECT_LE(reply, userdata::kReplyBufferSize);
    // The time-out is in milliseconds, so it is multiplied by 1000; widening it first keeps the
    // product in 64 bits.
    EXPECT_LT(userdata::lineMicroseconds(serial::kOpenLineSettings, reply),
              std::uint64_t{serial::kOpenTimeouts.ReadTotalTimeoutConstant} * 1000);
}

} // namespace

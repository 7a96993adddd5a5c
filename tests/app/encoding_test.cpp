// How the Qt window turns the module's bytes into text and typed text into
// bytes: UTF-8 both ways, and replies that are not UTF-8 shown byte for byte
// as Windows-1252.
#include "app/qt/Operations.h"

#include "fakeport.h"
#include "renderings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Beside Outcome (the global namespace), where GoogleTest looks for it.
inline void PrintTo(const Outcome& outcome, std::ostream* os)
{
    *os << (outcome.kind == MessageKind::Error ? "Error \"" : "Information \"") << outcome.text.toStdString() << '"';
}

namespace {

struct ReplyCase {
    const char* name;
    std::string bytes;
    std::u16string shown;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Character by character: QString::fromStdU16String would drop a leading U+FEFF.
QString qstring(const std::u16string& text)
{
    QString out;
    for (const char16_t c : text)
        out += QChar(c);
    return out;
}

class ReplyText : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyText, IsShownAs)
{
    const QString text = textFromModule(GetParam().bytes);
    EXPECT_EQ(text, qstring(GetParam().shown)) << text.toStdString();
    EXPECT_FALSE(text.contains(QChar::ReplacementCharacter));
}

INSTANTIATE_TEST_SUITE_P(
    , ReplyText,
    ::testing::Values(
        ReplyCase{"Ascii", "SN-0042,ok", u"SN-0042,ok"},
        ReplyCase{"Empty", "", u""},
        ReplyCase{"Utf8TwoBytes", "caf\xC3\xA9", u"caf\u00E9"},
        ReplyCase{"Utf8ThreeBytes", "\xE2\x82\xAC" "5 \xE6\x97\xA5", u"\u20AC5 \u65E5"},
        ReplyCase{"Utf8FourBytes", "\xF0\x9F\x93\x9F", u"\U0001F4DF"},
        ReplyCase{"Utf8ByteOrderMarkKept", "\xEF\xBB\xBFx", u"\uFEFFx"},
        ReplyCase{"Cp1252Latin1Range", "caf\xE9 \xFC\xDF", u"caf\u00E9 \u00FC\u00DF"},
        ReplyCase{"Cp1252Punctuation", "\x80 \x93q\x94 \x85 \x99", u"\u20AC \u201Cq\u201D \u2026 \u2122"},
        ReplyCase{"Cp1252UndefinedBytes", "\x81\x8D\x8F\x90\x9D", u"\u25A1\u25A2\u25A3\u25A4\u25A5"},
        ReplyCase{"Cp1252SoftHyphenDrawn", "a\xAD" "b", u"a\u2010b"},
        // One byte that is not UTF-8 makes the whole reply Windows-1252,
        // valid-looking sequences included: a byte is never half one, half the other.
        ReplyCase{"MixUtf8AndCp1252", "\xC3\xA9 \xE9", u"\u00C3\u00A9 \u00E9"},
        ReplyCase{"TruncatedUtf8", "ab\xE2\x82", u"ab\u00E2\u201A"},
        ReplyCase{"OverlongUtf8", "\xC0\xAF", u"\u00C0\u00AF"},
        ReplyCase{"Utf16Surrogate", "\xED\xA0\x80", u"\u00ED\u00A0\u20AC"}),
    [](const auto& p) { return std::string(p.param.name); });

// One module, one rendering: the window shows what `get` on a terminal and
// `--json get` show (tests/cli/cli_test.cpp), and what the Windows program
// shows (tests/windows/).
TEST(Renderings, TheWindowShowsTheOneRule)
{
    for (const renderings::Row& row : renderings::kRows)
        EXPECT_EQ(textFromModule(row.bytes).toStdString(), row.shown) << row.label;
}

// Every byte that is not UTF-8 on its own is one visible character, a
// different one for each byte, so nothing the module sent is lost.
TEST(ReplyTextBytes, EveryHighByteIsOneDistinctVisibleCharacter)
{
    std::set<char16_t> seen;
    for (int b = 0x80; b <= 0xFF; ++b) {
        SCOPED_TRACE(b);
        const QString text = textFromModule(std::string(1, static_cast<char>(b)));
        ASSERT_EQ(text.size(), 1);
        const QChar c = text.front();
        EXPECT_NE(c, QChar::ReplacementCharacter);
        const int code = c.unicode();
        EXPECT_TRUE(c.isPrint()) << "U+" << std::hex << code;
        EXPECT_TRUE(seen.insert(c.unicode()).second) << "U+" << std::hex << code << " twice";
    }
}

struct TypedCase {
    const char* name;
    std::u16string typed;
    std::string sent;
};

void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedText : public ::testing::TestWithParam<TypedCase> {};

// What goes on the wire for what was typed: the SET line carries UTF-8,
// whatever the locale.
TEST_P(TypedText, GoesToTheModuleAsUtf8)
{
    FakePort port;
    const Outcome outcome = setDataOperation(port, QString::fromStdU16String(GetParam().typed));
    EXPECT_EQ(outcome.text, QStringLiteral("Data has been sended to module"));
    EXPECT_EQ(port.written, "$KE,UD,SET," + GetParam().sent + "\r\n");
    EXPECT_EQ(bytesForModule(QString::fromStdU16String(GetParam().typed)).toStdString(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(, TypedText,
                         ::testing::Values(TypedCase{"Ascii", u"abc", "abc"},
                                           TypedCase{"Latin1", u"caf\u00E9", "caf\xC3\xA9"},
                                           TypedCase{"Euro", u"\u20AC", "\xE2\x82\xAC"},
                                           TypedCase{"OutsideTheBmp", u"\U0001F4DF", "\xF0\x9F\x93\x9F"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A round through the module gives back what was typed.
TEST(TypedTextRound, ComesBackAsTyped)
{
    const QString typed = QString::fromStdU16String(u"caf\u00E9 \u20AC \U0001F4DF");
    FakePort port;
    ASSERT_EQ(setDataOperation(port, typed).kind, MessageKind::Information);
    const std::string stored = port.written.substr(11, port.written.size() - 13);
    port.reply = "#UD," + stored + "\r\n";
    EXPECT_EQ(getDataOperation(port), (Outcome{MessageKind::Information, typed}));
}

} // namespace

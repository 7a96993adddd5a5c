#include "app/Operations.h"

#include <QByteArray>
#include <QStringDecoder>

#include <array>
#include <string_view>

namespace {

std::string_view bytesOf(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Windows-1252's bytes 0x80-0x9F; 0xA0-0xFF are Latin-1's. The five bytes
// Windows-1252 leaves undefined get five visible squares of their own, and
// the soft hyphen 0xAD, drawn only where a line breaks, a plain hyphen: no
// byte vanishes or looks like another.
constexpr std::array<char16_t, 32> kCp1252High = {
    u'\u20AC', u'\u25A1', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021', // 80-87
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u25A2', u'\u017D', u'\u25A3', // 88-8F
    u'\u25A4', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014', // 90-97
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u25A5', u'\u017E', u'\u0178', // 98-9F
};

Outcome outcomeOf(const Message& message)
{
    return {message.kind, textFromModule(message.text)};
}

} // namespace

QString textFromModule(std::string_view bytes)
{
    // A byte order mark stays in the text: nothing the module sent is dropped.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError())
        return text;
    text.clear();
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && byte < 0xA0)
            text += QChar(kCp1252High[byte - 0x80]);
        else if (byte == 0xAD)
            text += QChar(u'\u2010');
        else
            text += QChar(char16_t{byte});
    }
    return text;
}

QByteArray bytesForModule(const QString& text)
{
    return text.toUtf8();
}

Outcome openPortOperation(serial::ComPort& port, const QString& typedPort)
{
    // A path, which Linux also takes as UTF-8.
    return outcomeOf(openPortMessage(port, bytesOf(bytesForModule(typedPort))));
}

Outcome setDataOperation(serial::Port& port, const QString& typedData)
{
    return outcomeOf(setDataMessage(port, bytesOf(bytesForModule(typedData))));
}

Outcome getDataOperation(serial::Port& port)
{
    return outcomeOf(getDataMessage(port));
}

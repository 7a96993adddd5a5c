#include "core/WinText.h"

#include <windows.h>

namespace core::win {

namespace {

std::wstring wideIn(UINT codePage, std::string_view bytes)
{
    if (bytes.empty())
        return {};
    const int size = static_cast<int>(bytes.size());
    const int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data(), size, text.data(), n);
    return text;
}

// The bytes of `text` in `codePage`, or nothing when a character has none:
// no best fit, no default character, and the round trip must give `text`
// back (a code page may map a character to a byte that reads back as another).
std::optional<std::string> exactly(UINT codePage, std::wstring_view text)
{
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    const bool utf = codePage == CP_UTF8 || codePage == CP_UTF7;
    const DWORD flags = utf ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    BOOL* usedDefault = utf ? nullptr : &defaulted;
    const int n = ::WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, nullptr, usedDefault);
    if (n <= 0 || defaulted)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(codePage, flags, text.data(), size, bytes.data(), n, nullptr, usedDefault) != n || defaulted)
        return std::nullopt;
    if (wideIn(codePage, bytes) != text)
        return std::nullopt;
    return bytes;
}

bool highSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool lowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

AnsiText ansiFromWide(std::wstring_view text, unsigned codePage)
{
    const UINT page = codePage != 0 ? codePage : ::GetACP();
    AnsiText out;
    if (auto bytes = exactly(page, text)) {
        out.bytes = std::move(*bytes);
        return out;
    }
    // Which character it was: one at a time, a surrogate pair as one, counted
    // as the person counts them.
    std::size_t position = 0;
    for (std::size_t i = 0; i < text.size(); ++position) {
        std::size_t length = 1;
        if (highSurrogate(text[i]) && i + 1 < text.size() && lowSurrogate(text[i + 1]))
            length = 2;
        const std::wstring_view one = text.substr(i, length);
        if (!exactly(page, one)) {
            NoByte missing;
            const char32_t c = length == 2 ? 0x10000 + ((char32_t(one[0]) - 0xD800) << 10) + (char32_t(one[1]) - 0xDC00)
                                           : char32_t(one[0]);
            // A lone surrogate is no character: it is named by its number.
            if (c < 0xD800 || c > 0xDFFF)
                appendUtf8(missing.character, c);
            missing.codePoint = c;
            missing.position = position + 1;
            missing.codePage = page;
            out.missing = std::move(missing);
            return out;
        }
        i += length;
    }
    // Each alone has a byte, together they do not (a code page with shift
    // states): the text as a whole is refused at its first character.
    out.missing = NoByte{{}, text.empty() ? 0 : char32_t(text[0]), 1, page};
    if (!highSurrogate(text[0]) && !lowSurrogate(text[0]))
        appendUtf8(out.missing->character, char32_t(text[0]));
    return out;
}

std::wstring wideFromUtf8(std::string_view utf8) { return wideIn(CP_UTF8, utf8); }

std::wstring shownWide(std::string_view bytes)
{
    // On Windows-1252 the Linux rule itself, so both systems show the same
    // characters for the same bytes (its five undefined bytes included).
    if (isUtf8(bytes) || ::GetACP() == 1252)
        return wideIn(CP_UTF8, textFromModule(bytes));
    return wideIn(CP_ACP, bytes);
}

} // namespace core::win

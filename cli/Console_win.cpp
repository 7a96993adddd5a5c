#include "cli/Console.h"
#include "core/WinText.h"
#include "serial/comport_win.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace cli {

namespace {

std::FILE* fileOf(Stream stream) { return stream == Stream::Out ? stdout : stderr; }

HANDLE handleOf(DWORD which)
{
    const HANDLE h = ::GetStdHandle(which);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

HANDLE handleOf(Stream stream) { return handleOf(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

bool isConsole(HANDLE h)
{
    DWORD mode = 0;
    return h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}


// The first failure on each stream, for the line that reports it.
std::string g_why[2];

void note(Stream stream, std::string why)
{
    std::string& kept = g_why[stream == Stream::Out ? 0 : 1];
    if (kept.empty())
        kept = why.empty() ? "write failed" : std::move(why);
}

// A console's lines end in CR LF.
std::wstring withCrLf(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r'))
            out += L'\r';
        out += text[i];
    }
    return out;
}

} // namespace

std::vector<Argument> arguments(int argc, ArgumentChar* argv[])
{
    // As typed (wmain), then into the ANSI code page as the window does:
    // main()'s char* arguments would arrive best-fitted ("Łódź" as "Lodz").
    std::vector<Argument> out;
    for (int i = 1; i < argc; ++i) {
        core::win::AnsiText text = core::win::ansiFromWide(argv[i]);
        out.push_back({std::move(text.bytes), std::move(text.missing)});
    }
    return out;
}

void prepareStreams()
{
    // The data's bytes go out as they came: no CR added before an LF in them.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

bool writeStream(Stream stream, std::string_view bytes, Encoding encoding)
{
    std::FILE* f = fileOf(stream);
    const HANDLE h = handleOf(stream);
    if (!isConsole(h)) {
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size())
            return true;
        note(stream, errno != 0 ? std::strerror(errno) : "");
        return false;
    }
    // The console shows characters in its own code page (OEM, 437 or 850
    // in the West): the bytes are text shown by the window's rule, or UTF-8
    // for JSON, and are given to it as UTF-16 so that it shows what the
    // window shows.
    std::fflush(f);
    const std::wstring text = withCrLf(encoding == Encoding::Utf8 ? core::win::wideFromUtf8(bytes)
                                                                  : core::win::shownWide(bytes));
    for (std::size_t done = 0; done < text.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
        if (!::WriteConsoleW(h, text.data() + done, chunk, &written, nullptr) || written == 0) {
            note(stream, serial::win::systemText(::GetLastError()));
            return false;
        }
        done += written;
    }
    return true;
}

bool flushStream(Stream stream, std::string& why)
{
    std::FILE* f = fileOf(stream);
    errno = 0;
    if (std::fflush(f) != 0)
        note(stream, errno != 0 ? std::strerror(errno) : "");
    if (std::ferror(f))
        note(stream, "");
    const std::string& kept = g_why[stream == Stream::Out ? 0 : 1];
    if (kept.empty())
        return true;
    why = kept;
    return false;
}

Input readInput()
{
    Input in;
    const HANDLE h = handleOf(STD_INPUT_HANDLE);
    if (!isConsole(h))
        return detail::readStream(stdin);
    // A person types one line: it ends at Enter (Ctrl+Z at its start: none).
    std::wstring line;
    for (;;) {
        wchar_t buffer[512];
        DWORD got = 0;
        if (!::ReadConsoleW(h, buffer, 512, &got, nullptr)) {
            in.why = serial::win::systemText(::GetLastError());
            return in;
        }
        line.append(buffer, got);
        if (got == 0 || line.find(L'\n') != std::wstring::npos)
            break;
    }
    if (!line.empty() && line.front() == L'\x1A')
        line.clear();
    if (const auto end = line.find(L'\n'); end != std::wstring::npos)
        line.resize(end + 1);
    // The same bytes as the data given as an argument or typed in the
    // window: the ANSI code page, with nothing put in for a character it lacks.
    core::win::AnsiText text = core::win::ansiFromWide(line);
    if (text.missing) {
        in.why = core::noByteText(*text.missing);
        in.missing = std::move(text.missing);
        return in;
    }
    in.bytes = std::move(text.bytes);
    return in;
}

} // namespace cli

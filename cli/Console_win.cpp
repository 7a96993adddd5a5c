#include "cli/Console.h"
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

std::wstring wide(std::string_view bytes, UINT codePage)
{
    if (bytes.empty())
        return {};
    const int size = static_cast<int>(bytes.size());
    const int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(codePage, 0, bytes.data(), size, text.data(), n);
    return text;
}

} // namespace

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
    // in the West): the bytes are ANSI text, or UTF-8 for JSON, and are
    // given to it as UTF-16 so that it shows what the window shows.
    std::fflush(f);
    const std::wstring text = wide(bytes, encoding == Encoding::Utf8 ? CP_UTF8 : CP_ACP);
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
    const UINT codePage = ::GetACP();
    const bool utf = codePage == CP_UTF8 || codePage == CP_UTF7;
    BOOL defaulted = FALSE;
    std::string bytes;
    if (!line.empty()) {
        const int size = static_cast<int>(line.size());
        const DWORD flags = utf ? 0 : WC_NO_BEST_FIT_CHARS;
        const int n = ::WideCharToMultiByte(codePage, flags, line.data(), size, nullptr, 0, nullptr, utf ? nullptr : &defaulted);
        bytes.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0)
            ::WideCharToMultiByte(codePage, flags, line.data(), size, bytes.data(), n, nullptr, utf ? nullptr : &defaulted);
    }
    if (defaulted) {
        in.why = "a character typed has no byte in the ANSI code page (" + std::to_string(codePage) + ")";
        return in;
    }
    in.bytes = std::move(bytes);
    return in;
}

} // namespace cli

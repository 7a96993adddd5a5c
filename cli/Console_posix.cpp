#include "cli/Console.h"

#include "core/TextRules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace cli {

namespace {

std::FILE* fileOf(Stream stream) { return stream == Stream::Out ? stdout : stderr; }

// The first error seen on each stream, kept for the line that reports it.
int g_errno[2] = {0, 0};

void note(Stream stream, int error)
{
    int& kept = g_errno[stream == Stream::Out ? 0 : 1];
    if (kept == 0)
        kept = error != 0 ? error : EIO;
}

} // namespace

void prepareStreams() {}

std::vector<Argument> arguments(int argc, ArgumentChar* argv[])
{
    std::vector<Argument> out;
    for (int i = 1; i < argc; ++i)
        out.push_back({argv[i], std::nullopt});
    return out;
}

bool writeStream(Stream stream, std::string_view bytes, Encoding encoding)
{
    std::FILE* f = fileOf(stream);
    // A terminal shows text as the window does; pipes and files get the bytes.
    std::string shown;
    if (encoding == Encoding::Text && ::isatty(::fileno(f)) && !core::isUtf8(bytes)) {
        shown = core::textFromModule(bytes);
        bytes = shown;
    }
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        note(stream, errno);
        return false;
    }
    return true;
}

bool flushStream(Stream stream, std::string& why)
{
    std::FILE* f = fileOf(stream);
    errno = 0;
    if (std::fflush(f) != 0)
        note(stream, errno);
    if (!std::ferror(f))
        return true;
    note(stream, 0);
    why = std::strerror(g_errno[stream == Stream::Out ? 0 : 1]);
    return false;
}

Input readInput()
{
    // A person at a terminal types one line: it ends at Enter, not at Ctrl+D.
    if (::isatty(STDIN_FILENO))
        return detail::readStream(stdin, [](const std::string& bytes) { return bytes.find('\n') != std::string::npos; });
    return detail::readStream(stdin);
}

} // namespace cli

#include "cli/Console.h"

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

bool writeStream(Stream stream, std::string_view bytes, Encoding)
{
    std::FILE* f = fileOf(stream);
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

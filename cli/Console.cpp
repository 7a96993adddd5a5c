#include "cli/Console.h"

#include <cerrno>
#include <cstring>

namespace cli::detail {

Input readStream(std::FILE* stream, bool (*done)(const std::string& bytes))
{
    Input in;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        // A line at a time while `done` may end it early, so that nothing
        // past the end it asks for is waited on.
        const std::size_t n = done != nullptr ? (std::fgets(buffer, sizeof buffer, stream) ? std::strlen(buffer) : 0)
                                              : std::fread(buffer, 1, sizeof buffer, stream);
        bytes.append(buffer, n);
        if ((done != nullptr && (n == 0 || done(bytes))) || (done == nullptr && n < sizeof buffer))
            break;
    }
    if (std::ferror(stream)) {
        in.why = std::strerror(errno != 0 ? errno : EIO);
        return in;
    }
    in.bytes = std::move(bytes);
    return in;
}

} // namespace cli::detail

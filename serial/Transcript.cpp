/*
 * Reads and writes go to the wrapped port first and are recorded once they return, so an entry
 * holds the final byte count and status, and the caller gets the same result back. Entries gather
 * in one list, in call order, until restart() empties it. The renderers walk that list and differ
 * only in the function that turns an entry's bytes into text.
 */
#include "serial/Transcript.h"

#include <algorithm>
#include <cstdio>

namespace serial {

Transcript::Transcript(Port& inner) : m_inner(inner), m_start(Clock::now()) {}

void Transcript::restart()
{
    m_entries.clear();
    m_start = Clock::now();
}

void Transcript::note(TranscriptEntry::Direction direction, std::string_view bytes, const Status& status)
{
    const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
    // The bytes are copied because the view points into the caller's buffer, which may be reused
    // for the next call.
    m_entries.push_back({direction, static_cast<std::int64_t>(offset), std::string(bytes), status});
}

Status Transcript::purge()
{
    // Passed on without an entry, so a purge leaves no trace in the rendered text.
    return m_inner.purge();
}

IoResult Transcript::write(std::span<const char> bytes)
{
    IoResult r = m_inner.write(bytes);
    note(TranscriptEntry::Direction::Sent, std::string_view(bytes.data(), std::min(r.count, bytes.size())), r.status);
    return r;
}

IoResult Transcript::read(std::span<char> buffer)
{
    IoResult r = m_inner.read(buffer);
    // Only the filled part of the buffer is noted, also when the read failed midway; the min()
    // keeps the view inside the buffer whatever count the inner port reports.
    note(TranscriptEntry::Direction::Received, std::string_view(buffer.data(), std::min(r.count, buffer.size())), r.status);
    return r;
}

IoResult Transcript::readUntil(std::span<char> buffer, std::string_view terminator)
{
    IoResult r = m_inner.readUntil(buffer, terminator);
    note(TranscriptEntry::Direction::Received, std::string_view(buffer.data(), std::min(r.count, buffer.size())), r.status);
    return r;
}

std::string Transcript::escaped(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, 0xE9 would be negative and print sign-extended; as unsigned it
        // gives \xE9.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (u < 0x20 || u >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", u);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string Transcript::hexOf(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
        if (!out.empty())
            out += ' ';
        out += buf;
    }
    return out;
}

namespace {
template <class Render>
std::string lines(const std::vector<TranscriptEntry>& entries, Render render)
{
    std::string out;
    for (const auto& e : entries) {
        out += '+' + std::to_string(e.offsetMs) + " ms ";
        out += e.direction == TranscriptEntry::Direction::Sent ? '>' : '<';
        // An entry without bytes gets no trailing space: a read that timed out is just "+500 ms
        // <".
        const std::string body = render(e.bytes);
        if (!body.empty())
            out += ' ' + body;
        if (!e.status.ok())
            out += "  [" + e.status.what + ']';
        out += '\n';
    }
    return out;
}
} // namespace

std::string Transcript::text() const
{
    return lines(m_entries, escaped);
}

std::string Transcript::hex() const
{
    return lines(m_entries, hexOf);
}

std::string Transcript::both() const
{
    return text() + hex();
}

} // namespace serial

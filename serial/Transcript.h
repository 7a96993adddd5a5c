#pragma once

// A record of an exchange: a Port that passes every call on to another port
// and notes each write and read (the bytes, the direction, the milliseconds
// since the transcript began). Works over any port: a local one, a network
// port, a fake. The production record's `exchange` column, --trace and the
// message boxes' details all come from here.

#include "serial/port.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace serial {

struct TranscriptEntry {
    enum class Direction { Sent, Received };
    Direction direction = Direction::Sent;
    std::int64_t offsetMs = 0; // when the call returned, since the start
    std::string bytes;         // what went out or came in (may be empty: a read that timed out)
    Status status;             // the call's status (a failure is noted too)

    bool operator==(const TranscriptEntry&) const = default;
};

class Transcript final : public Port {
public:
    using Clock = std::chrono::steady_clock;

    // `inner` must outlive the transcript.
    explicit Transcript(Port& inner);

    Status purge() override;
    IoResult write(std::span<const char> bytes) override;
    IoResult read(std::span<char> buffer) override;
    IoResult readUntil(std::span<char> buffer, std::string_view terminator) override;
    std::string device() const override { return m_inner.device(); }

    const std::vector<TranscriptEntry>& entries() const { return m_entries; }
    // Forgets what was noted; offsets count from now.
    void restart();

    // One line per entry: "+12 ms > $KE,UD,GET\r\n" (">" sent, "<" received;
    // CR, LF, TAB, backslash and bytes outside printable ASCII escaped as \r
    // \n \t \\ \xHH; a failed call ends with "  [what failed: why]").
    std::string text() const;
    // The same lines with the bytes in hex: "+12 ms > 24 4B 45 ...".
    std::string hex() const;
    // text(), then hex(): what the record's exchange column holds.
    std::string both() const;

    // The escaping text() uses, for one piece of bytes.
    static std::string escaped(std::string_view bytes);
    static std::string hexOf(std::string_view bytes);

private:
    void note(TranscriptEntry::Direction direction, std::string_view bytes, const Status& status);

    Port& m_inner;
    Clock::time_point m_start;
    std::vector<TranscriptEntry> m_entries;
};

} // namespace serial

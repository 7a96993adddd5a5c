#pragma once

#include "serial/port.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// An in-memory port for failures a pseudo-terminal cannot produce. It records
// every call in order and answers reads from `reply`.
class FakePort : public serial::Port {
public:
    serial::Status purgeStatus;
    serial::Status writeStatus;
    std::size_t writeLimit = std::string::npos; // bytes taken per write at most
    serial::Status readStatus;
    std::string reply;

    std::vector<std::string> calls; // "purge", "write", "read" (read or readUntil)
    std::string written;
    std::size_t lastReadSize = 0;
    std::optional<std::string> lastTerminator; // the last readUntil's; none after read()

    serial::Status purge() override
    {
        calls.push_back("purge");
        return purgeStatus;
    }
    serial::IoResult write(std::span<const char> bytes) override
    {
        calls.push_back("write");
        const std::size_t n = writeStatus.ok() ? std::min(bytes.size(), writeLimit) : 0;
        written.append(bytes.data(), n);
        return {writeStatus, n};
    }
    serial::IoResult read(std::span<char> buffer) override
    {
        calls.push_back("read");
        lastReadSize = buffer.size();
        lastTerminator.reset();
        const std::size_t n = std::min(buffer.size(), reply.size());
        std::copy_n(reply.begin(), n, buffer.begin());
        return {readStatus, n};
    }
    // The whole reply arrives as one piece: it is returned whole, terminator or not.
    serial::IoResult readUntil(std::span<char> buffer, std::string_view terminator) override
    {
        serial::IoResult r = read(buffer);
        lastTerminator = std::string(terminator);
        return r;
    }
};

// Get Data and Set Data over an in-memory port. The first bytes of the input
// choose how the port behaves, the rest is what the module sends back (and,
// for Set Data, the text to store).
#include "fuzz/check.h"
#include "serial/port.h"
#include "userdata/userdata.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using serial::ErrorKind;
using serial::IoResult;
using serial::Status;
using userdata::ReplyForm;

constexpr std::string_view kExpectedGetLine = "$KE,UD,GET\r\n";
constexpr std::string_view kExpectedSetPrefix = "$KE,UD,SET,";
constexpr std::size_t kExpectedReadSize = 2048;
constexpr std::size_t kExpectedMaxSetData = 899; // 9600 8N1 in 95 % of 1000 ms, less the line's 13 bytes
constexpr std::size_t kHeaderSize = 4;

// Bits of the first input byte.
enum : std::uint8_t {
    kPurgeFails = 1U << 0,
    kWriteFails = 1U << 1,  // failed status; byte 1 says how much got out
    kWriteShort = 1U << 2,  // ok status but fewer bytes than offered
    kReadFails = 1U << 3,   // hang-up after about byte 2 * 8 bytes
    kPoisonBuffer = 1U << 4, // stale bytes in the caller's buffer
    kOverReport = 1U << 5,  // count beyond the buffer when it is full
    kUnevenChunks = 1U << 6,
};

struct Behaviour {
    std::uint8_t flags = 0;
    std::uint8_t writeCount = 0;
    std::size_t readFailAfter = 0;
    std::size_t chunkBase = 1;

    bool has(std::uint8_t bit) const { return (flags & bit) != 0; }
    bool writeOk() const { return !has(kWriteFails) && !has(kWriteShort); }
};

// The port as the module would look through it: bytes arrive in chunks, and
// one read gathers chunks until the buffer is full or no more come (the read
// time-out), or the line drops.
class ChunkedPort : public serial::Port {
public:
    ChunkedPort(const Behaviour& behaviour, std::string_view incoming, std::vector<std::string>& log)
        : b_(behaviour), incoming_(incoming), log_(log)
    {
    }

    std::vector<std::string> offered; // every write's bytes, as offered
    std::string written;              // what the port took
    std::size_t delivered = 0;        // bytes the last read put in the buffer
    std::size_t readSize = 0;
    std::vector<std::size_t> pieceEnds; // where each chunk of the last read ended
    std::string terminator_;            // what the last read waited for

    Status purge() override
    {
        log_.push_back("purge");
        if (b_.has(kPurgeFails))
            return Status::failure(ErrorKind::Io, "purge: fuzz");
        return {};
    }

    IoResult write(std::span<const char> bytes) override
    {
        log_.push_back("write");
        offered.emplace_back(bytes.data(), bytes.size());
        if (b_.has(kWriteFails)) {
            const std::size_t n = b_.writeCount % (bytes.size() + 1);
            written.append(bytes.data(), n);
            return {Status::failure(ErrorKind::TimedOut, "write: fuzz"), n};
        }
        if (b_.has(kWriteShort) && !bytes.empty()) {
            const std::size_t n = b_.writeCount % bytes.size();
            written.append(bytes.data(), n);
            return {{}, n};
        }
        written.append(bytes.data(), bytes.size());
        return {{}, bytes.size()};
    }

    IoResult read(std::span<char> buffer) override { return readUntil(buffer, {}); }

    // Chunks are gathered until the buffer is full, no more come, or a chunk
    // completes the terminator.
    IoResult readUntil(std::span<char> buffer, std::string_view terminator) override
    {
        log_.push_back("read");
        terminator_ = std::string(terminator);
        pieceEnds.clear();
        readSize = buffer.size();
        if (b_.has(kPoisonBuffer)) {
            // Whatever an earlier exchange left there must not count.
            constexpr std::string_view stale = "#UD,NOTSET\r\n";
            for (std::size_t i = 0; i < buffer.size(); ++i)
                buffer[i] = stale[i % stale.size()];
        }
        std::size_t filled = 0;
        for (std::size_t chunk = 0; filled < buffer.size() && pos_ < incoming_.size(); ++chunk) {
            if (b_.has(kReadFails) && filled >= b_.readFailAfter)
                break;
            const std::size_t want = chunkSize(chunk);
            const std::size_t n = std::min({want, buffer.size() - filled, incoming_.size() - pos_});
            std::copy_n(incoming_.data() + pos_, n, buffer.data() + filled);
            pos_ += n;
            filled += n;
            pieceEnds.push_back(filled);
            if (!terminator.empty() && std::string_view(buffer.data(), filled).find(terminator) != std::string_view::npos)
                break;
        }
        delivered = filled;
        if (b_.has(kReadFails))
            return {Status::failure(ErrorKind::HungUp, "read: fuzz"), filled};
        if (b_.has(kOverReport) && filled == buffer.size())
            return {{}, filled + 1 + b_.writeCount};
        return {{}, filled};
    }

private:
    std::size_t chunkSize(std::size_t chunk) const
    {
        if (!b_.has(kUnevenChunks))
            return b_.chunkBase;
        // A long burst now and then between single bytes, as a UART with a
        // FIFO delivers them.
        return chunk % 3 == 2 ? b_.chunkBase * 5 : 1 + chunk % 2;
    }

    Behaviour b_;
    std::string_view incoming_;
    std::vector<std::string>& log_;
    std::size_t pos_ = 0;
};

void checkGetData(const Behaviour& b, std::string_view incoming)
{
    std::vector<std::string> log;
    ChunkedPort port(b, incoming, log);
    std::vector<std::chrono::milliseconds> pauses;
    const userdata::Sleeper sleeper = [&](std::chrono::milliseconds ms) {
        log.push_back("sleep");
        pauses.push_back(ms);
    };

    const userdata::GetOutcome out = userdata::getData(port, sleeper);

    std::vector<std::string> expectedLog{"purge"};
    if (!b.has(kPurgeFails)) {
        expectedLog.push_back("write");
        if (b.writeOk()) {
            expectedLog.push_back("sleep");
            expectedLog.push_back("read");
        }
    }
    FUZZ_CHECK(log == expectedLog);

    if (!b.has(kPurgeFails)) {
        FUZZ_CHECK(port.offered.size() == 1);
        FUZZ_CHECK(port.offered[0] == kExpectedGetLine);
    }
    if (b.has(kPurgeFails) || !b.writeOk()) {
        FUZZ_CHECK(pauses.empty());
        FUZZ_CHECK(out.reply.form == ReplyForm::NoReply);
        FUZZ_CHECK(out.reply.data.empty());
        FUZZ_CHECK(!out.status.ok());
        if (b.has(kPurgeFails))
            FUZZ_CHECK(out.status.what == "purge: fuzz");
        else if (b.has(kWriteFails))
            FUZZ_CHECK(out.status.kind == ErrorKind::TimedOut);
        return;
    }

    FUZZ_CHECK(port.written == kExpectedGetLine);
    FUZZ_CHECK(pauses.size() == 1 && pauses[0] == std::chrono::milliseconds(80));
    FUZZ_CHECK(port.readSize == kExpectedReadSize);

    if (b.has(kReadFails)) {
        FUZZ_CHECK(out.reply.form == ReplyForm::NoReply);
        FUZZ_CHECK(out.reply.data.empty());
        FUZZ_CHECK(out.status.kind == ErrorKind::HungUp);
        return;
    }

    // The read ends with the piece that completes the first CR LF, else as
    // a plain read: everything up to the buffer's size.
    FUZZ_CHECK(port.terminator_ == "\r\n");
    const std::size_t n = std::min(incoming.size(), kExpectedReadSize);
    const std::size_t crlf = incoming.substr(0, n).find("\r\n");
    if (crlf == std::string_view::npos) {
        FUZZ_CHECK(port.delivered == n);
    } else {
        const auto end = std::find_if(port.pieceEnds.begin(), port.pieceEnds.end(),
                                      [&](std::size_t e) { return e >= crlf + 2; });
        FUZZ_CHECK(end != port.pieceEnds.end() && port.delivered == *end);
    }
    const userdata::Reply expected = userdata::classifyReply(std::span<const char>(incoming.data(), port.delivered));
    FUZZ_CHECK(out.status.ok());
    FUZZ_CHECK(out.reply.form == expected.form);
    FUZZ_CHECK(out.reply.data == expected.data);
    FUZZ_CHECK(out.reply.data.size() <= kExpectedReadSize);
}

void checkSetData(const Behaviour& b, std::string_view data)
{
    std::vector<std::string> log;
    ChunkedPort port(b, {}, log);

    const userdata::SetOutcome out = userdata::setData(port, data);

    const bool lineBreak = data.find_first_of("\r\n") != std::string_view::npos;
    const bool zeroByte = data.find('\0') != std::string_view::npos;
    const bool notSet = data.substr(0, 6) == "NOTSET";
    if (data.empty() || lineBreak || zeroByte || notSet) {
        FUZZ_CHECK(log.empty());
        FUZZ_CHECK(port.written.empty());
        FUZZ_CHECK(out.result == (data.empty() ? userdata::SetResult::Empty
                                  : lineBreak  ? userdata::SetResult::LineBreak
                                  : zeroByte   ? userdata::SetResult::ZeroByte
                                               : userdata::SetResult::BeginsNotSet));
        return;
    }
    if (data.size() > kExpectedMaxSetData) {
        FUZZ_CHECK(log.empty());
        FUZZ_CHECK(port.written.empty());
        FUZZ_CHECK(out.result == userdata::SetResult::TooLong);
        return;
    }

    std::string line(kExpectedSetPrefix);
    line.append(data).append("\r\n");
    FUZZ_CHECK(log == std::vector<std::string>{"write"});
    FUZZ_CHECK(port.offered.size() == 1 && port.offered[0] == line);
    if (b.writeOk()) {
        FUZZ_CHECK(port.written == line);
        FUZZ_CHECK(out.result == userdata::SetResult::Sent);
        FUZZ_CHECK(out.status.ok());
    } else {
        FUZZ_CHECK(out.result == userdata::SetResult::WriteFailed);
        FUZZ_CHECK(!out.status.ok());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < kHeaderSize)
        return 0;
    Behaviour b;
    b.flags = data[0];
    b.writeCount = data[1];
    b.readFailAfter = std::size_t{data[2]} * 8;
    b.chunkBase = 1 + std::size_t{data[3]};

    const std::string_view rest(reinterpret_cast<const char*>(data) + kHeaderSize, size - kHeaderSize);
    checkGetData(b, rest);
    checkSetData(b, rest);
    return 0;
}

#include "userdata/userdata.h"

#include <algorithm>
#include <array>
#include <thread>

namespace userdata {

std::string setLine(std::string_view data)
{
    std::string line;
    line.reserve(kSetPrefix.size() + data.size() + 2);
    line.append(kSetPrefix).append(data).append("\r\n");
    return line;
}

bool hasLineBreak(std::string_view data)
{
    return data.find_first_of("\r\n") != std::string_view::npos;
}

bool hasZeroByte(std::string_view data)
{
    return data.find('\0') != std::string_view::npos;
}

bool beginsAsNotSet(std::string_view data)
{
    return data.starts_with(kNotSetReply.substr(kReplyPrefix.size()));
}

Reply classifyReply(std::span<const char> received)
{
    const std::string_view bytes(received.data(), received.size());
    if (bytes.empty())
        return {ReplyForm::NoReply, {}};
    const bool wellFormed = bytes.size() >= kReplyPrefix.size() + kReplyEnd.size() && bytes.starts_with(kReplyPrefix)
                         && bytes.ends_with(kReplyEnd);
    // Decided on the bytes received only: a short reply is never compared
    // against whatever the buffer held beyond it.
    if (bytes.starts_with(kNotSetReply))
        return {ReplyForm::NotSet, {}, wellFormed, false, bytes.size()};
    if (bytes.size() < 6)
        return {ReplyForm::TooShort, {}, wellFormed, false, bytes.size()};
    // The first four bytes ("#UD,") are dropped unchecked, the last two when
    // they are the CR LF that ends the line. Without it the reply was cut:
    // all that came is kept, and said to be cut.
    const bool cut = !bytes.ends_with(kReplyEnd);
    std::string_view data = bytes.substr(4, bytes.size() - 4 - (cut ? 0 : kReplyEnd.size()));
    data = data.substr(0, data.find('\0'));
    return {ReplyForm::Data, std::string(data), wellFormed, cut, bytes.size()};
}

std::optional<SetResult> refusalOf(std::string_view data)
{
    if (data.empty())
        return SetResult::Empty;
    // A line break would end the command early and send the rest as a
    // command line of its own.
    if (hasLineBreak(data))
        return SetResult::LineBreak;
    // A zero byte would end the data in the module's reply.
    if (hasZeroByte(data))
        return SetResult::ZeroByte;
    // It could never be read back: the reply would read as an empty module.
    if (beginsAsNotSet(data))
        return SetResult::BeginsNotSet;
    if (data.size() > kMaxSetDataSize)
        return SetResult::TooLong;
    return std::nullopt;
}

SetOutcome setData(serial::Port& port, std::string_view data)
{
    if (const auto refused = refusalOf(data))
        return {*refused, {}};
    const std::string line = setLine(data);
    const serial::IoResult written = port.write(line);
    if (!written.status.ok())
        return {SetResult::WriteFailed, written.status, written.count};
    if (written.count != line.size())
        return {SetResult::WriteFailed, serial::Status::failure(serial::ErrorKind::Io, "write: short write"), written.count};
    return {SetResult::Sent, {}};
}

GetOutcome getData(serial::Port& port, const Sleeper& sleep)
{
    // Bytes left from an earlier exchange (an answer to SET, say) must never
    // be taken for the reply to this GET.
    if (serial::Status st = port.purge(); !st.ok())
        return {{ReplyForm::NoReply, {}}, st};
    const serial::IoResult written = port.write(kGetLine);
    if (!written.status.ok())
        return {{ReplyForm::NoReply, {}}, written.status};
    if (written.count != kGetLine.size())
        return {{ReplyForm::NoReply, {}}, serial::Status::failure(serial::ErrorKind::Io, "write: short write")};

    if (sleep)
        sleep(kReplyPause);
    else
        std::this_thread::sleep_for(kReplyPause);

    std::array<char, kReplyBufferSize> ReplyBuffer; // NOLINT: filled by the read, only `count` bytes used
    // The module's reply is one line: once its CR LF is in, nothing more is
    // coming, and waiting out the rest of the time-out would only cost time.
    const serial::IoResult received = port.readUntil(ReplyBuffer, kReplyEnd);
    if (!received.status.ok())
        return {{ReplyForm::NoReply, {}}, received.status};
    const std::size_t count = std::min(received.count, ReplyBuffer.size());
    return {classifyReply(std::span<const char>(ReplyBuffer.data(), count)), {}};
}

} // namespace userdata

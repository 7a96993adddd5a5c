// classifyReply on arbitrary bytes, checked against the reply forms written
// out again in the plainest possible way.
#include "fuzz/check.h"
#include "userdata/userdata.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

using userdata::ReplyForm;

void checkReply(std::string_view bytes)
{
    const userdata::Reply reply = userdata::classifyReply(std::span<const char>(bytes.data(), bytes.size()));
    const std::size_t size = bytes.size();

    const bool notSet = size >= 10 && bytes.substr(0, 10) == "#UD,NOTSET";
    FUZZ_CHECK((reply.form == ReplyForm::NoReply) == (size == 0));
    FUZZ_CHECK((reply.form == ReplyForm::NotSet) == notSet);
    FUZZ_CHECK((reply.form == ReplyForm::TooShort) == (size >= 1 && size <= 5 && !notSet));
    FUZZ_CHECK((reply.form == ReplyForm::Data) == (size >= 6 && !notSet));
    const bool framed = size >= 6 && bytes[0] == '#' && bytes[1] == 'U' && bytes[2] == 'D' && bytes[3] == ','
                     && bytes[size - 2] == '\r' && bytes[size - 1] == '\n';
    FUZZ_CHECK(reply.wellFormed == framed);

    if (reply.form != ReplyForm::Data) {
        FUZZ_CHECK(reply.data.empty());
        return;
    }
    // The last two bytes go only when they are CR LF; else all is kept.
    const bool endsLine = bytes[size - 2] == '\r' && bytes[size - 1] == '\n';
    FUZZ_CHECK(reply.cut == !endsLine);
    FUZZ_CHECK(reply.received == size);
    std::string expected;
    for (std::size_t i = 4; i < (endsLine ? size - 2 : size) && bytes[i] != '\0'; ++i)
        expected.push_back(bytes[i]);
    FUZZ_CHECK(reply.data == expected);
    FUZZ_CHECK(reply.data.size() <= size - 4);
    FUZZ_CHECK(reply.data.find('\0') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // libFuzzer's own buffer is exactly `size` bytes: a read past the reply
    // is caught there, not in a copy with room to spare.
    checkReply(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

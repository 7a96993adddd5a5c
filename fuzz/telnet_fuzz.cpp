// The telnet client's parser on arbitrary server bytes: the same input fed
// whole and cut into pieces (the cuts taken from the input) must give the
// same data, answers and acknowledgements, and both must agree with a plain
// decoder written out again from the rules below.
#include "fuzz/check.h"
#include "serial/net/netport.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using serial::telnet::Client;
constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

struct Ack {
    unsigned char command;
    std::string value;
    std::size_t dataOffset;
    bool operator==(const Ack&) const = default;
};

struct Decoded {
    std::string data;
    std::vector<Ack> acks;
};

// The rules: IAC IAC is a data 0xFF; IAC and a verb (WILL, WONT, DO, DONT)
// take one option byte; IAC SB opens a subnegotiation that IAC SE ends, in
// which IAC IAC is a 0xFF and IAC with anything else ends it and is read
// again as a command; any other IAC command carries nothing. A
// subnegotiation of more than 64 bytes is dropped; one for the COM-PORT-
// OPTION (44) whose code is a server's answer (100 + 1..5 or 12) is an
// acknowledgement, placed at the data received so far.
Decoded reference(std::span<const unsigned char> in)
{
    Decoded out;
    std::size_t i = 0;
    auto finishSub = [&](const std::string& sub) {
        if (sub.size() > Client::kSubLimit || sub.size() < 2 || static_cast<unsigned char>(sub[0]) != 44)
            return;
        const auto code = static_cast<unsigned char>(sub[1]);
        if (code <= 100)
            return;
        const auto command = static_cast<unsigned char>(code - 100);
        if ((command >= 1 && command <= 5) || command == 12)
            out.acks.push_back({command, sub.substr(2), out.data.size()});
    };
    bool pendingIac = false; // an IAC that ended a subnegotiation, to read again
    while (i < in.size() || pendingIac) {
        unsigned char c;
        if (pendingIac) {
            c = IAC;
            pendingIac = false;
        } else {
            c = in[i++];
        }
        if (c != IAC) {
            out.data += static_cast<char>(c);
            continue;
        }
        if (i >= in.size())
            break;
        const unsigned char verb = in[i++];
        if (verb == IAC) {
            out.data += static_cast<char>(IAC);
        } else if (verb == WILL || verb == WONT || verb == DO || verb == DONT) {
            if (i < in.size())
                ++i;
        } else if (verb == SB) {
            std::string sub;
            bool ended = false;
            while (i < in.size() && !ended) {
                const unsigned char b = in[i++];
                if (b != IAC) {
                    sub += static_cast<char>(b);
                    continue;
                }
                if (i >= in.size())
                    break;
                const unsigned char next = in[i++];
                if (next == IAC) {
                    sub += static_cast<char>(IAC);
                    continue;
                }
                ended = true;
                finishSub(sub);
                if (next != SE) {
                    pendingIac = true;
                    --i; // the command after IAC is read again
                }
            }
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks where the pieces end; the rest is the server's.
    const unsigned seed = bytes[0];
    const std::span<const unsigned char> input(bytes + 1, size - 1);
    const std::span<const char> chars(reinterpret_cast<const char*>(input.data()), input.size());

    Client whole;
    std::string wholeData, wholeAnswers;
    (void)whole.openingRequests();
    whole.receive(chars, wholeData, wholeAnswers);
    const auto wholeAcks = whole.takeAcks();

    Client pieces;
    std::string pieceData, pieceAnswers;
    (void)pieces.openingRequests();
    std::vector<Client::Ack> pieceAcks;
    for (std::size_t at = 0, n = 0; at < chars.size(); ++n) {
        const std::size_t len = std::min<std::size_t>(chars.size() - at, 1 + ((seed >> (n % 8)) & 3) + (n % 3));
        pieces.receive(chars.subspan(at, len), pieceData, pieceAnswers);
        for (auto& a : pieces.takeAcks())
            pieceAcks.push_back(std::move(a));
        at += len;
    }

    const Decoded ref = reference(input);
    FUZZ_CHECK(wholeData == pieceData);
    FUZZ_CHECK(wholeAnswers == pieceAnswers);
    FUZZ_CHECK(wholeData == ref.data);
    FUZZ_CHECK(pieceAcks.size() == ref.acks.size());
    FUZZ_CHECK(wholeAcks.size() == std::min(ref.acks.size(), Client::kAckLimit));
    for (std::size_t k = 0; k < pieceAcks.size(); ++k) {
        const Ack got{pieceAcks[k].command, pieceAcks[k].value, pieceAcks[k].dataOffset};
        FUZZ_CHECK(got == ref.acks[k]);
        if (k < wholeAcks.size()) {
            FUZZ_CHECK(wholeAcks[k].command == got.command && wholeAcks[k].value == got.value
                       && wholeAcks[k].dataOffset == got.dataOffset);
        }
        FUZZ_CHECK(got.value.size() <= Client::kSubLimit);
    }
    // Every answer is a whole three-byte command.
    FUZZ_CHECK(wholeAnswers.size() % 3 == 0);
    return 0;
}

#include "core/ExchangeDetails.h"

#include "serial/Transcript.h"

namespace core {

std::string exchangeDetails(const std::vector<serial::TranscriptEntry>& entries, std::string_view text,
                            std::string_view hex)
{
    if (entries.empty())
        return kNothingExchanged;
    std::string out = "Sent (>) and received (<), in ms from the start:\n";
    out += text;
    out += "\nThe same in hex:\n";
    out += hex;
    return out;
}

std::string exchangeDetails(const serial::Transcript& transcript)
{
    return exchangeDetails(transcript.entries(), transcript.text(), transcript.hex());
}

} // namespace core

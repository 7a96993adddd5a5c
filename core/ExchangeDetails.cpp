/*
 * Lays one transcript out twice, first as text and then as hex, unless it has no entries.
 */
#include "core/ExchangeDetails.h"

#include "serial/Transcript.h"

namespace core {

std::string exchangeDetails(const serial::Transcript& transcript)
{
    if (transcript.entries().empty())
        return kNothingExchanged;
    return "Sent (>) and received (<), in ms from the start:\n" + transcript.text() + "\nThe same in hex:\n" + transcript.hex();
}

} // namespace core

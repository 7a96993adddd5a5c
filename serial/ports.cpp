// The platform-neutral half of port discovery: how an entry reads and sorts.
#include "serial/ports.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace serial {

// The product name leads where a USB or virtual port has one, a generic phrase otherwise; what
// else is known follows in brackets. A UART whose driver is serial reads "serial port (serial)".
std::string PortInfo::description() const
{
    std::string text;
    switch (kind) {
    case Kind::Uart: text = "serial port"; break;
    case Kind::UsbSerial:
    case Kind::UsbAcm: text = product.empty() ? "USB serial adapter" : product; break;
    case Kind::Virtual: text = product.empty() ? "pseudo-terminal" : product; break;
    }
    std::string details;
    // Empty parts are dropped here, so a missing attribute leaves no stray comma.
    auto add = [&details](const std::string& part) {
        if (part.empty())
            return;
        if (!details.empty())
            details += ", ";
        details += part;
    };
    // The product is already the leading text of USB and virtual ports, so an equal manufacturer
    // would only repeat it.
    if (manufacturer != product)
        add(manufacturer);
    add(usbId);
    add(driver);
    if (console)
        add("system console");
    if (!details.empty())
        text += " (" + details + ")";
    return text;
}

const char* toString(PortInfo::Kind kind)
{
    switch (kind) {
    case PortInfo::Kind::Uart: return "uart";
    case PortInfo::Kind::UsbSerial: return "usb-serial";
    case PortInfo::Kind::UsbAcm: return "usb-acm";
    case PortInfo::Kind::Virtual: return "virtual";
    }
    return "?";
}

namespace {

// USB adapters first: on a desktop they are what people are looking for.
int rank(PortInfo::Kind kind)
{
    // The order differs from the enum's, where Uart comes first, so the kinds can't be compared
    // directly.
    switch (kind) {
    case PortInfo::Kind::UsbSerial: return 0;
    case PortInfo::Kind::UsbAcm: return 1;
    case PortInfo::Kind::Uart: return 2;
    case PortInfo::Kind::Virtual: return 3;
    }
    return 4;
}

} // namespace

namespace detail {

// ttyS2 before ttyS10, COM2 before COM10: digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b)
{
    // Each name has its own position, because equal numbers can differ in length: 007 and 7.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            // Without leading zeros the longer number is the larger one.
            std::string_view na(a.data() + i, ei - i);
            std::string_view nb(b.data() + j, ej - j);
            // One digit stays in any case, so 0 and 00 compare as equal.
            while (na.size() > 1 && na.front() == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            // At equal length, text order is number order; nothing is converted, so a long run of
            // digits can't overflow.
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // At least one name is used up here: the one with less left goes first, COM before COM1. Equal
    // names give false, as a sort's ordering must.
    return a.size() - i < b.size() - j;
}

} // namespace detail

void sortPorts(std::vector<PortInfo>& ports)
{
    // Stable, because names such as ttyS02 and ttyS2 count as equal and keep the order they came
    // in.
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        if (a.kind != b.kind)
            return rank(a.kind) < rank(b.kind);
        return detail::naturalLess(a.name, b.name);
    });
}

} // namespace serial

// The platform-neutral half of port discovery: how an entry reads and sorts.
#include "serial/discovery/ports.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace serial {

// Builds "what (details)": the device's own product name, or plain words for its kind when it gave
// none, then whatever else is known in brackets.
std::string PortInfo::description() const
{
    std::string text;
    switch (kind) {
    case Kind::Uart:
    case Kind::Platform: text = product.empty() ? "serial port" : product; break;
    case Kind::UsbSerial:
    case Kind::UsbAcm: text = product.empty() ? "USB serial adapter" : product; break;
    case Kind::Bluetooth: text = product.empty() ? "Bluetooth serial port" : product; break;
    case Kind::Virtual: text = product.empty() ? "pseudo-terminal" : product; break;
    }
    std::string details;
    // Appends one detail and skips empty ones, so a port with no maker or USB ID leaves no stray
    // comma behind.
    auto add = [&details](const std::string& part) {
        if (part.empty())
            return;
        if (!details.empty())
            details += ", ";
        details += part;
    };
    // A maker that only repeats the product name would be read twice, so it is left out.
    if (manufacturer != product)
        add(manufacturer);
    add(usbId);
    add(address);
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
    case PortInfo::Kind::Bluetooth: return "bluetooth";
    case PortInfo::Kind::Platform: return "platform";
    }
    // Reached only by a value outside the enumerators. With no default case above, the compiler
    // can warn when a new Kind is left out.
    return "?";
}

namespace {

// USB adapters first: on a desktop they are what people are looking for.
int rank(PortInfo::Kind kind)
{
    switch (kind) {
    case PortInfo::Kind::UsbSerial: return 0;
    case PortInfo::Kind::UsbAcm: return 1;
    case PortInfo::Kind::Platform: return 2;
    case PortInfo::Kind::Uart: return 3;
    case PortInfo::Kind::Bluetooth: return 4;
    case PortInfo::Kind::Virtual: return 5;
    }
    return 6;
}

// Changes ASCII letters only, whatever the locale; bytes of other characters pass through
// unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Position of `word` in `text` at or after `from`, or npos. `from` must be a real position: npos
// would wrap around in the loop's sum, so callers stop at the first miss.
std::size_t findNoCase(std::string_view text, std::string_view word, std::size_t from = 0)
{
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        if (equalNoCase(text.substr(i, word.size()), word))
            return i;
    }
    return std::string_view::npos;
}

// Four hex digits after `key` ("VID_"), lower case; empty when not there.
std::string hexAfter(std::string_view text, std::string_view key, std::size_t& at)
{
    // `at` goes in as the place to start and comes out just past the digits, so the next key is
    // looked for behind this one. In "USB\VID_0403&PID_6001" the key VID_ is at 4, its digits at 8
    // to 11, and `at` becomes 12.
    at = findNoCase(text, key, at);
    if (at == std::string_view::npos || at + key.size() + 4 > text.size())
        return {};
    std::string digits;
    for (const char c : text.substr(at + key.size(), 4)) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        digits += lower(c);
    }
    at += key.size() + 4;
    return digits;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept and there is at
// least one part, so callers can rely on the count.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return parts;
        text.remove_prefix(end + 1);
    }
}

} // namespace

namespace detail {

std::string usbIdFromDeviceId(std::string_view id)
{
    std::size_t at = 0;
    const std::string vendor = hexAfter(id, "VID_", at);
    if (vendor.empty())
        return {};
    // Searched from behind the vendor digits: an ID with PID_ only before VID_ gives an empty
    // result, as half an ID is not reported.
    const std::string product = hexAfter(id, "PID_", at);
    return product.empty() ? std::string() : vendor + ":" + product;
}

std::string serialFromInstanceId(std::string_view id)
{
    const std::vector<std::string_view> parts = split(id, '\\');
    if (parts.size() != 3)
        return {};
    // FTDI's own bus: FTDIBUS\VID_0403+PID_6001+<serial><port letter>\0000.
    if (equalNoCase(parts[0], "FTDIBUS")) {
        // The serial is the third field: "VID_0403+PID_6001+A10K3XYZA" gives "A10K3XYZA", port
        // letter included. With two fields there is none.
        const std::vector<std::string_view> fields = split(parts[1], '+');
        return fields.size() == 3 ? std::string(fields[2]) : std::string();
    }
    // USB\VID_x&PID_y\<serial>; Windows makes up one with '&' in it when
    // the device has none (and for each interface of a composite device).
    if (equalNoCase(parts[0], "USB") && !parts[2].empty() && parts[2].find('&') == std::string_view::npos)
        return std::string(parts[2]);
    return {};
}

std::string withoutPortName(std::string_view friendlyName, std::string_view portName)
{
    // The name must be longer than the suffix: this keeps the subtraction below from wrapping, and
    // a name that is nothing but " (COM3)" stays as it is instead of becoming empty.
    const std::string suffix = " (" + std::string(portName) + ")";
    if (friendlyName.size() > suffix.size()
        && equalNoCase(friendlyName.substr(friendlyName.size() - suffix.size()), suffix))
        friendlyName.remove_suffix(suffix.size());
    return std::string(friendlyName);
}

PortInfo::Kind kindFromInstanceId(std::string_view id, std::string_view service)
{
    // Without a backslash find() gives npos and the whole ID counts as the bus.
    const std::string_view bus = id.substr(0, id.find('\\'));
    if (equalNoCase(bus, "BTHENUM"))
        return PortInfo::Kind::Bluetooth;
    // The last test catches adapters listed under another bus name whose ID still carries VID_ and
    // PID_.
    if (equalNoCase(bus, "USB") || equalNoCase(bus, "FTDIBUS") || !usbIdFromDeviceId(id).empty())
        return equalNoCase(service, "usbser") ? PortInfo::Kind::UsbAcm : PortInfo::Kind::UsbSerial;
    return PortInfo::Kind::Uart;
}

std::string makerName(std::string_view mfg)
{
    // Trailing blanks go first, or "(Standard port types) " would slip past the bracket test.
    while (!mfg.empty() && mfg.back() == ' ')
        mfg.remove_suffix(1);
    if (mfg.size() >= 2 && mfg.front() == '(' && mfg.back() == ')')
        return {};
    return std::string(mfg);
}

// ttyS2 before ttyS10, COM2 before COM10: digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b)
{
    // Two positions, because equal numbers can differ in length: after "02" and "2" the names go
    // on at different places.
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
            // One digit is left standing, so "0" and "00" both become "0" and compare equal.
            while (na.size() > 1 && na.front() == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            // At equal length the order of the characters is the order of the numbers. Nothing is
            // converted to an integer, so a long run of digits cannot overflow.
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
    // One name has run out: the one with less left comes first, "COM" before "COM1". "COM01" and
    // "COM1" both have nothing left, so neither is less.
    return a.size() - i < b.size() - j;
}

} // namespace detail

void sortPorts(std::vector<PortInfo>& ports)
{
    // Stable, so ports whose kind and name compare equal keep the order they were found in.
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        if (a.kind != b.kind)
            return rank(a.kind) < rank(b.kind);
        return detail::naturalLess(a.name, b.name);
    });
}

} // namespace serial

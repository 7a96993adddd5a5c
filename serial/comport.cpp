// The platform-neutral half of the port: naming, state and the order of the
// Open steps. The system calls live in comport_<platform>.cpp.
#include "serial/comport.h"

#include "serial/net/netport.h"

namespace serial {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if ((text[i] | 0x20) != (prefix[i] | 0x20))
            return false;
    return true;
}

// The digits of a COM number as people type it: "3", " 3 ", "03", "COM3",
// "com3", "COM3:" (as the DOS device), "\\.\COM3" (as Windows names the
// device); empty for anything else. Leading zeros go: "03" is port 3.
std::string_view comNumberIn(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    if (startsWithNoCase(text, "\\\\.\\com") && text.size() > 7)
        text.remove_prefix(4);
    if (startsWithNoCase(text, "com") && text.size() > 3) {
        text.remove_prefix(3);
        if (text.size() > 1 && text.back() == ':')
            text.remove_suffix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    return text;
}

} // namespace

std::string portNameFor(std::string_view typedText)
{
    // The Device Manager says "COM3": that, the device's own names and
    // spaces around a number are the number.
    const std::string_view number = comNumberIn(typedText);
    std::string name(kPortPrefix);
    name.append(number.empty() ? typedText : number);
    return name;
}

ComPort::ComPort(Folders folders)
    : m_folders(std::move(folders))
{
}

ComPort::~ComPort()
{
    release();
}

Status ComPort::open(std::string_view typedText)
{
    // A text that names no device is refused before anything is touched; a
    // port that is open stays open then, so that a typing slip (0, abc)
    // does not take away the port that works.
    if (m_state == State::Open && !isNetworkPortName(typedText)
        && !devicePathFor(portNameFor(typedText), m_folders.devices))
        return Status::failure(ErrorKind::NoDevice, "port name: \"" + portNameFor(typedText) + "\" names no device");
    // An earlier port is released first, so the same port can be opened again
    // and switching ports does not keep the old one held.
    release();
    m_state = State::Failed;
    m_portName = portNameFor(typedText);
    m_devicePath.clear();
    m_dcb = {};
    m_timeouts = {};
    if (isNetworkPortName(typedText))
        return openNetwork(typedText);

    const auto path = devicePathFor(m_portName, m_folders.devices);
    if (!path)
        return Status::failure(ErrorKind::NoDevice, "port name: \"" + m_portName + "\" names no device");
    m_devicePath = *path;

    if (Status st = openDevice(m_devicePath); !st.ok())
        return st;
    if (Status st = applySettings(kOpenLineSettings, kOpenTimeouts); !st.ok()) {
        closeDevice();
        return st;
    }
    m_state = State::Open;
    return Status::success();
}

void ComPort::close()
{
    release();
    m_state = State::None;
}

Status ComPort::closedIfHungUp(Status st)
{
    if (st.kind == ErrorKind::HungUp && m_state == State::Open) {
        release();
        m_state = State::Failed;
    }
    return st;
}

void ComPort::release()
{
    if (m_net) {
        m_net->close();
        m_net.reset();
    }
    closeDevice();
}

Status ComPort::openNetwork(std::string_view typedText)
{
    // The name is kept as typed: it is what messages show and what the
    // reasons tell a network port by.
    m_portName = std::string(typedText);
    m_devicePath = m_portName;
    const auto address = parseNetworkPortName(typedText);
    if (!address)
        return Status::failure(ErrorKind::NoDevice, "port name: \"" + m_portName + "\" is no network port name "
                                                    "(rfc2217://HOST:PORT or tcp://HOST:PORT)");
    auto net = std::make_unique<NetPort>();
    Status st = net->open(*address, kOpenLineSettings);
    if (!st.ok())
        return st;
    m_net = std::move(net);
    m_dcb = m_net->settings();
    m_timeouts = kOpenTimeouts;
    m_state = State::Open;
    st.what = m_net->note();
    return st;
}

IoResult ComPort::netRead(std::span<char> buffer, std::string_view terminator)
{
    IoResult r = m_net->readUntil(buffer, terminator, m_timeouts);
    r.status = closedIfHungUp(std::move(r.status));
    return r;
}

IoResult ComPort::netWrite(std::span<const char> bytes)
{
    IoResult r = m_net->write(bytes, m_timeouts);
    r.status = closedIfHungUp(std::move(r.status));
    return r;
}

Status ComPort::netPurge()
{
    return closedIfHungUp(m_net->purge(m_timeouts));
}

int ComPort::netBytesWaiting() const
{
    return m_net->bytesWaiting();
}

const char* toString(ComPort::State state)
{
    switch (state) {
    case ComPort::State::None: return "none";
    case ComPort::State::Open: return "open";
    case ComPort::State::Failed: return "failed";
    }
    return "?";
}

} // namespace serial

// The platform-neutral half of the port: naming, state and the order of the
// Open steps. The system calls live in comport_<platform>.cpp.
#include "serial/comport.h"

#include "serial/netport.h"

namespace serial {

std::string portNameFor(std::string_view typedText)
{
    std::string name(kPortPrefix);
    name.append(typedText);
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

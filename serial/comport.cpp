// The platform-neutral half of the port: naming, state and the order of the
// Open steps. The system calls live in comport_<platform>.cpp.
#include "serial/comport.h"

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
    closeDevice();
}

Status ComPort::open(std::string_view typedText)
{
    // An earlier port is released first, so the same port can be opened again
    // and switching ports does not keep the old one held.
    closeDevice();
    m_state = State::Failed;
    m_portName = portNameFor(typedText);
    m_devicePath.clear();
    m_dcb = {};
    m_timeouts = {};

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
    closeDevice();
    m_state = State::None;
}

Status ComPort::closedIfHungUp(Status st)
{
    if (st.kind == ErrorKind::HungUp && m_state == State::Open) {
        closeDevice();
        m_state = State::Failed;
    }
    return st;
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

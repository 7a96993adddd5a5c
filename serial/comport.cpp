// The platform-neutral half of the port: naming, state and the order of the
// Open steps. The system calls live in comport_<platform>.cpp.
#include "serial/comport.h"

#include <charconv>

namespace serial {

namespace {
constexpr std::string_view kPortPrefix = "\\\\.\\COM";
} // namespace

std::string portNameFor(std::string_view typedText)
{
    std::string name(kPortPrefix);
    name.append(typedText);
    return name;
}

std::optional<std::string> devicePathFor(std::string_view portName, std::string_view deviceFolder)
{
    if (!portName.starts_with(kPortPrefix))
        return std::nullopt;
    const std::string_view rest = portName.substr(kPortPrefix.size());
    // A zero byte would silently cut the path short at the system call.
    if (rest.empty() || rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (rest.front() == '/')
        return std::string(rest);
    if (rest.front() < '1' || rest.front() > '9')
        return std::nullopt;
    unsigned long long number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (ec != std::errc{} || end != rest.data() + rest.size())
        return std::nullopt;
    std::string path(deviceFolder);
    path += "/ttyS";
    path += std::to_string(number - 1);
    return path;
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
    if (Status st = applyLineSettings(); !st.ok()) {
        closeDevice();
        return st;
    }
    m_state = State::Open;
    if (Status st = setTimeouts(kOpenTimeouts); !st.ok()) {
        closeDevice();
        m_state = State::Failed;
        return st;
    }
    return Status::success();
}

void ComPort::close()
{
    closeDevice();
    m_state = State::None;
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

#include "serial/net/netport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

namespace serial {

namespace {

using net::Clock;

constexpr std::string_view kRfc2217Scheme = "rfc2217://";
constexpr std::string_view kTcpScheme = "tcp://";
constexpr auto kConnectTime = std::chrono::milliseconds(1000);
constexpr auto kNegotiationTime = std::chrono::milliseconds(1000);
// A raw TCP server that turns a second client away does so at once
// (ser2net: a line of text, then the connection closes).
constexpr auto kRawGrace = std::chrono::milliseconds(100);

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char t) { return p == std::tolower(static_cast<unsigned char>(t)); });
}

bool hostCharOk(char c, bool bracketed)
{
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_')
        return true;
    return bracketed && (c == ':' || c == '%');
}

bool passed(const net::Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Answers to the server's requests go out by the caller's deadline; a call
// without one (time-outs of zero) still gives them no more than a second.
net::Deadline answerDeadline(const net::Deadline& deadline)
{
    return deadline ? deadline : net::Deadline(Clock::now() + std::chrono::milliseconds(1000));
}

// A raw port, emptied by a purge: never more than this is read off.
constexpr std::size_t kPurgeLimit = 64 * 1024;

net::Deadline deadlineAfter(std::uint32_t multiplier, std::uint32_t constant, std::size_t count)
{
    if (multiplier == 0 && constant == 0)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(static_cast<std::uint64_t>(multiplier) * count + constant);
}

std::string nameOf(const NetAddress& a)
{
    std::string name = a.protocol == NetAddress::Protocol::Rfc2217 ? std::string(kRfc2217Scheme) : std::string(kTcpScheme);
    const bool v6 = a.host.find(':') != std::string::npos;
    name += v6 ? "[" + a.host + "]" : a.host;
    return name + ":" + std::to_string(a.port);
}

Status prefixed(const std::string& name, Status st)
{
    if (!st.ok())
        st.what = name + ": " + st.what;
    return st;
}

std::uint32_t bigEndian(std::string_view v)
{
    std::uint32_t n = 0;
    for (const char c : v)
        n = (n << 8) | static_cast<unsigned char>(c);
    return n;
}

std::string bigEndian4(std::uint32_t n)
{
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// DCB values to RFC 2217's codes: parity NONE=1 ODD=2 EVEN=3 MARK=4 SPACE=5;
// stop bits 1=one, 2=two, 3=one and a half.
unsigned char parityCode(std::uint8_t dcbParity) { return static_cast<unsigned char>(dcbParity + 1); }
unsigned char stopCode(std::uint8_t dcbStopBits)
{
    switch (dcbStopBits) {
    case 0: return 1;
    case 1: return 3;
    default: return 2;
    }
}

// What a server said before it closed the connection, fit for a message.
std::string saidText(std::string_view data)
{
    std::string out;
    for (const char c : data) {
        if (out.size() >= 80)
            break;
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

} // namespace

bool isNetworkPortName(std::string_view typedText)
{
    return startsWithNoCase(typedText, kRfc2217Scheme) || startsWithNoCase(typedText, kTcpScheme);
}

std::optional<NetAddress> parseNetworkPortName(std::string_view text)
{
    NetAddress a;
    if (startsWithNoCase(text, kRfc2217Scheme)) {
        text.remove_prefix(kRfc2217Scheme.size());
    } else if (startsWithNoCase(text, kTcpScheme)) {
        a.protocol = NetAddress::Protocol::RawTcp;
        text.remove_prefix(kTcpScheme.size());
    } else {
        return std::nullopt;
    }
    std::string_view host;
    bool bracketed = false;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
        bracketed = true;
        if (host.find(':') == std::string_view::npos)
            return std::nullopt; // brackets are for IPv6 addresses only
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        text.remove_prefix(colon);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [&](char c) { return hostCharOk(c, bracketed); }))
        return std::nullopt;
    if (!text.starts_with(':'))
        return std::nullopt;
    text.remove_prefix(1);
    if (text.empty() || text.size() > 5 || text.front() == '0'
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long port = 0;
    for (const char c : text)
        port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535)
        return std::nullopt;
    a.host = std::string(host);
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

namespace telnet {

std::string escaped(std::span<const char> bytes)
{
    std::string out;
    out.reserve(bytes.size() + 8);
    for (const char c : bytes) {
        out += c;
        if (static_cast<unsigned char>(c) == IAC)
            out += c;
    }
    return out;
}

std::string comPortCommand(unsigned char command, std::string_view value)
{
    std::string out{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(COM_PORT_OPTION),
                    static_cast<char>(command)};
    out += escaped(value);
    out += static_cast<char>(IAC);
    out += static_cast<char>(SE);
    return out;
}

namespace {

bool weSupport(unsigned char opt) { return opt == BINARY || opt == SGA || opt == COM_PORT_OPTION; }
bool theySupport(unsigned char opt) { return opt == BINARY || opt == SGA; }

void put(std::string& out, unsigned char verb, unsigned char opt)
{
    out += static_cast<char>(IAC);
    out += static_cast<char>(verb);
    out += static_cast<char>(opt);
}

} // namespace

std::string Client::openingRequests()
{
    std::string out;
    m_us[BINARY] = Option::WantYes;
    put(out, WILL, BINARY);
    m_him[BINARY] = Option::WantYes;
    put(out, DO, BINARY);
    m_us[COM_PORT_OPTION] = Option::WantYes;
    put(out, WILL, COM_PORT_OPTION);
    return out;
}

// Each side answers a request only when it changes that option's state, so
// two sides asking at once settle without a loop (RFC 854's rule, kept as
// in RFC 1143).
void Client::option(unsigned char verb, unsigned char opt, std::string& answers)
{
    Option& him = m_him[opt];
    Option& us = m_us[opt];
    switch (verb) {
    case WILL:
        if (him == Option::WantYes) {
            him = Option::Yes;
        } else if (him == Option::No) {
            if (theySupport(opt)) {
                him = Option::Yes;
                put(answers, DO, opt);
            } else {
                put(answers, DONT, opt);
            }
        }
        break;
    case WONT:
        if (him == Option::WantYes)
            m_refused = true;
        else if (him == Option::Yes)
            put(answers, DONT, opt);
        him = Option::No;
        break;
    case DO:
        if (us == Option::WantYes) {
            us = Option::Yes;
        } else if (us == Option::No) {
            if (weSupport(opt)) {
                us = Option::Yes;
                put(answers, WILL, opt);
            } else {
                put(answers, WONT, opt);
            }
        }
        break;
    case DONT:
        if (us == Option::WantYes)
            m_refused = true;
        else if (us == Option::Yes)
            put(answers, WONT, opt);
        us = Option::No;
        break;
    default:
        break;
    }
}

void Client::subnegotiation(const std::string& data, std::size_t dataOffset)
{
    if (m_subOverflow || data.size() < 2 || static_cast<unsigned char>(data[0]) != COM_PORT_OPTION)
        return;
    const auto code = static_cast<unsigned char>(data[1]);
    if (code <= kServerOffset)
        return; // not an answer: server-side notifications we did not ask about are dropped too
    const auto command = static_cast<unsigned char>(code - kServerOffset);
    const bool ours = (command >= SET_BAUDRATE && command <= SET_CONTROL) || command == PURGE_DATA;
    if (ours && m_acks.size() < kAckLimit)
        m_acks.push_back({command, data.substr(2), dataOffset});
}

void Client::receive(std::span<const char> bytes, std::string& data, std::string& answers)
{
    // A subnegotiation longer than any we understand is skipped, not stored.
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (m_state) {
        case State::Data:
            if (c == IAC) {
                m_state = State::Iac;
                m_sawCommand = true;
            } else {
                data += ch;
            }
            break;
        case State::Iac:
            if (c == IAC) {
                data += ch;
                m_state = State::Data;
            } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                m_verb = c;
                m_state = State::Verb;
            } else if (c == SB) {
                m_sub.clear();
                m_subOverflow = false;
                m_state = State::Sub;
            } else {
                m_state = State::Data; // NOP, GA, DM and the like carry nothing for us
            }
            break;
        case State::Verb:
            option(m_verb, c, answers);
            m_state = State::Data;
            break;
        case State::Sub:
            if (c == IAC) {
                m_state = State::SubIac;
            } else if (m_sub.size() < kSubLimit) {
                m_sub += ch;
            } else {
                m_subOverflow = true;
            }
            break;
        case State::SubIac:
            if (c == IAC) {
                if (m_sub.size() < kSubLimit)
                    m_sub += ch;
                else
                    m_subOverflow = true;
                m_state = State::Sub;
            } else {
                subnegotiation(m_sub, data.size());
                // IAC SE ends it; any other command after IAC ends it too
                // (a server that forgot the SE) and is then taken as such.
                m_state = State::Data;
                if (c != SE) {
                    const char again[] = {static_cast<char>(IAC), ch};
                    receive(again, data, answers);
                }
            }
            break;
        }
    }
}

} // namespace telnet

Status NetPort::open(const NetAddress& address, const LineSettings& line)
{
    close();
    m_name = nameOf(address);
    net::Socket socket;
    if (Status st = net::Socket::connect(address.host, address.port, Clock::now() + kConnectTime, socket); !st.ok())
        return prefixed(m_name, st);
    return openOn(std::move(socket), address, line);
}

Status NetPort::openOn(net::Socket socket, const NetAddress& address, const LineSettings& line)
{
    m_socket = std::move(socket);
    m_address = address;
    m_name = nameOf(address);
    m_telnet = {};
    m_pending.clear();
    m_overrun = 0;
    m_received = 0;
    m_settings = {};
    m_note.clear();
    Status st;
    if (address.protocol == NetAddress::Protocol::RawTcp) {
        st = checkClosedAtOnce(Clock::now() + kRawGrace);
        m_note = m_name + " is a raw TCP port: the line settings are the device server's own, not set "
                          "by this program. The server's port must be set to 9600 bit/s, 8 data bits, "
                          "no parity, one stop bit, no flow control.";
    } else {
        st = negotiate(line, Clock::now() + kNegotiationTime);
    }
    if (!st.ok()) {
        m_note.clear();
        return fail(st);
    }
    return st;
}

Status NetPort::fail(Status st)
{
    m_socket.close();
    m_pending.clear();
    return prefixed(m_name, std::move(st));
}

void NetPort::close()
{
    m_socket.close();
    m_pending.clear();
}

Status NetPort::pump(const net::Deadline& deadline, bool& timedOut)
{
    timedOut = false;
    char raw[4096];
    const IoResult got = m_socket.receive(raw, deadline);
    if (!got.status.ok())
        return got.status;
    if (got.count == 0) {
        timedOut = true;
        return Status::success();
    }
    m_received += got.count;
    const std::span<const char> bytes(raw, got.count);
    std::string answers;
    if (m_address.protocol == NetAddress::Protocol::RawTcp)
        m_pending.append(bytes.begin(), bytes.end());
    else
        m_telnet.receive(bytes, m_pending, answers);
    // What the reader has not taken is kept up to the limit; the rest is
    // lost, as a UART loses what overruns its buffer. An acknowledgement's
    // place beyond the limit then points at the end.
    if (m_pending.size() > kPendingLimit) {
        m_overrun += m_pending.size() - kPendingLimit;
        m_pending.resize(kPendingLimit);
    }
    if (!answers.empty())
        return m_socket.send(answers, answerDeadline(deadline)).status;
    return Status::success();
}

Status NetPort::checkClosedAtOnce(const net::Deadline& deadline)
{
    for (;;) {
        bool timedOut = false;
        const Status st = pump(deadline, timedOut);
        if (st.kind == ErrorKind::HungUp) {
            const std::string said = saidText(m_pending);
            return Status::failure(ErrorKind::Busy, "the server closed the connection at once"
                                                        + (said.empty() ? std::string() : " (it said \"" + said + "\")"));
        }
        if (!st.ok() || timedOut || passed(deadline))
            return st;
    }
}

// The server took the connection and our 9 bytes of telnet requests, but
// answered without telnet or not at all: a raw TCP port, whose serial line
// now holds those bytes. A line end makes them a line of their own, which a
// module ignores, so that the next command arrives whole.
Status NetPort::notTelnet(const net::Deadline& deadline, bool silent)
{
    const std::string_view lineEnd = "\r\n";
    const auto start = Clock::now();
    const IoResult sent = m_socket.send(lineEnd, Clock::now() + std::chrono::milliseconds(100));
    if (sent.status.ok()) {
        // The server writes it out before the connection goes (ser2net drops
        // what it has not written when its client leaves): 11 bytes at 9600
        // bit/s, and a little more.
        auto until = start + std::chrono::milliseconds(20);
        if (deadline && *deadline < until)
            until = *deadline;
        std::this_thread::sleep_until(until);
    }
    const std::string said = saidText(m_pending);
    if (silent)
        return Status::failure(ErrorKind::NotTelnet, "the server took the connection but answered nothing to the "
                                                     "telnet negotiation",
                               ETIMEDOUT);
    return Status::failure(ErrorKind::NotTelnet, "the server answered without any telnet command, " + std::to_string(m_received)
                                                     + " bytes" + (said.empty() ? std::string() : " (\"" + said + "\")"));
}

Status NetPort::negotiate(const LineSettings& line, const net::Deadline& deadline)
{
    using telnet::Client;
    auto closedAtOnce = [this](const Status& hungUp) {
        const std::string said = saidText(m_pending);
        if (said.empty() && hungUp.sysError == ECONNRESET)
            return Status::failure(ErrorKind::HungUp, "the server reset the connection during the telnet negotiation", ECONNRESET);
        return Status::failure(ErrorKind::Busy, "the server closed the connection at once"
                                                    + (said.empty() ? std::string() : " (it said \"" + said + "\")"));
    };
    // A server that turns us away may close before our requests are sent:
    // what it said before closing is still to be read.
    auto sent = [&](const std::string& requests) -> Status {
        Status st = m_socket.send(requests, deadline).status;
        if (st.kind != ErrorKind::HungUp)
            return st;
        const auto drainEnd = std::min(*deadline, Clock::now() + kRawGrace);
        for (;;) {
            bool timedOut = false;
            const Status got = pump(drainEnd, timedOut);
            if (!got.ok() || timedOut || passed(drainEnd))
                break;
        }
        return closedAtOnce(st);
    };
    // One receive; the wait ends at the deadline also while the server keeps
    // sending what does not complete the step.
    auto step = [&](const char* waitingFor) -> Status {
        bool timedOut = false;
        Status st = pump(deadline, timedOut);
        if (st.kind == ErrorKind::HungUp)
            return closedAtOnce(st);
        if (st.ok() && (timedOut || passed(deadline)))
            return Status::failure(ErrorKind::TimedOut, std::string("no answer in time to ") + waitingFor, 0);
        return st;
    };

    if (Status st = sent(m_telnet.openingRequests()); !st.ok())
        return st;
    for (;;) {
        if (m_telnet.ours(telnet::COM_PORT_OPTION) == Client::Option::No)
            return Status::failure(ErrorKind::Settings, "the server refused the COM-PORT-OPTION (no RFC 2217 server)");
        if (m_telnet.ours(telnet::BINARY) == Client::Option::No || m_telnet.theirs(telnet::BINARY) == Client::Option::No)
            return Status::failure(ErrorKind::Settings, "the server refused binary transmission");
        if (m_telnet.ours(telnet::COM_PORT_OPTION) == Client::Option::Yes
            && m_telnet.ours(telnet::BINARY) == Client::Option::Yes
            && m_telnet.theirs(telnet::BINARY) == Client::Option::Yes)
            break;
        Status st = step("the telnet negotiation");
        if (st.kind == ErrorKind::TimedOut && m_received == 0)
            return notTelnet(deadline, true);
        if (!st.ok())
            return st;
        if (m_received > 0 && !m_telnet.sawCommand()) {
            // A raw server's first answer is the line's data, or its text
            // before it turns a second client away: a close soon after
            // says which.
            const auto graceEnd = std::min(*deadline, Clock::now() + kRawGrace);
            for (;;) {
                bool timedOut = false;
                const Status got = pump(graceEnd, timedOut);
                if (got.kind == ErrorKind::HungUp)
                    return closedAtOnce(got);
                if (!got.ok() || timedOut || passed(graceEnd))
                    break;
            }
            if (!m_telnet.sawCommand())
                return notTelnet(deadline, false);
        }
    }

    // The settings, then a query of the speed (value 0). A server answers in
    // order, so once the query is answered, an acknowledgement not yet seen
    // will not come: ser2net leaves SET-CONTROL unanswered on a port that has
    // no flow control to set (a pseudo-terminal), and so do other servers.
    using namespace telnet;
    std::string requests = comPortCommand(SET_BAUDRATE, bigEndian4(line.BaudRate));
    requests += comPortCommand(SET_DATASIZE, std::string(1, static_cast<char>(line.ByteSize)));
    requests += comPortCommand(SET_PARITY, std::string(1, static_cast<char>(parityCode(line.Parity))));
    requests += comPortCommand(SET_STOPSIZE, std::string(1, static_cast<char>(stopCode(line.StopBits))));
    requests += comPortCommand(SET_CONTROL, std::string(1, '\x01')); // no flow control
    requests += comPortCommand(SET_BAUDRATE, bigEndian4(0));
    if (Status st = sent(requests); !st.ok())
        return st;

    // Each answer is taken once, in the order the server sent them, up to
    // the query's: what follows it (a server's own SET-BAUDRATE answer, a
    // repeat) is the line's time, not Open's, however TCP cut the stream.
    std::optional<std::string> baud, query, size, parity, stop, control;
    std::size_t settled = 0; // where in the data the last answer came
    while (!(query && baud && size && parity && stop)) {
        if (Status st = step("the line settings"); !st.ok())
            return st;
        for (Client::Ack& ack : m_telnet.takeAcks()) {
            if (query)
                break;
            settled = ack.dataOffset;
            auto first = [&](std::optional<std::string>& slot) {
                if (!slot)
                    slot = std::move(ack.value);
            };
            switch (ack.command) {
            case SET_BAUDRATE: first(baud ? query : baud); break;
            case SET_DATASIZE: first(size); break;
            case SET_PARITY: first(parity); break;
            case SET_STOPSIZE: first(stop); break;
            case SET_CONTROL: first(control); break;
            default: break;
            }
        }
    }
    // Data received while opening is older than the port: dropped. What
    // came after the last answer is the line's.
    m_pending.erase(0, settled);

    auto refused = [](const std::string& what) { return Status::failure(ErrorKind::Settings, what); };
    auto byteOf = [](const std::string& v) { return v.size() == 1 ? static_cast<unsigned char>(v[0]) : -1; };
    auto lengthOf = [](const std::string& v) { return std::to_string(v.size()) + (v.size() == 1 ? " byte" : " bytes"); };
    if (baud->size() != 4)
        return refused("the server answered the speed with " + lengthOf(*baud) + " instead of 4");
    if (bigEndian(*baud) != line.BaudRate)
        return refused("the server set " + std::to_string(bigEndian(*baud)) + " bit/s instead of " + std::to_string(line.BaudRate));
    if (query->size() != 4)
        return refused("the server answered the speed query with " + lengthOf(*query) + " instead of 4");
    if (bigEndian(*query) != line.BaudRate)
        return refused("the server reported " + std::to_string(bigEndian(*query)) + " bit/s instead of " + std::to_string(line.BaudRate));
    if (byteOf(*size) != line.ByteSize)
        return refused("the server set " + std::to_string(byteOf(*size)) + " data bits instead of " + std::to_string(line.ByteSize));
    if (byteOf(*parity) != parityCode(line.Parity))
        return refused("the server set parity code " + std::to_string(byteOf(*parity)) + " instead of " + std::to_string(parityCode(line.Parity)));
    if (byteOf(*stop) != stopCode(line.StopBits))
        return refused("the server set stop-bit code " + std::to_string(byteOf(*stop)) + " instead of " + std::to_string(stopCode(line.StopBits)));
    if (control && byteOf(*control) != 1)
        return refused("the server set flow-control code " + std::to_string(byteOf(*control)) + " instead of 1 (none)");
    if (!control)
        m_note = m_name + ": the server set 9600 bit/s, 8 data bits, no parity, one stop bit, but did not "
                          "acknowledge turning flow control off (SET-CONTROL): the flow control of the "
                          "server's port is as it was.";
    m_settings = line;
    return Status::success();
}

Status NetPort::purge(const Timeouts& timeouts)
{
    if (!m_socket.valid())
        return Status::failure(ErrorKind::NotOpen, m_name + ": not connected");
    const std::uint32_t wait = timeouts.WriteTotalTimeoutConstant != 0 ? timeouts.WriteTotalTimeoutConstant : 1000;
    const net::Deadline deadline = Clock::now() + std::chrono::milliseconds(wait);
    if (m_address.protocol == NetAddress::Protocol::RawTcp) {
        // What has arrived is all a raw connection can throw away; a server
        // that keeps sending is read no further than kPurgeLimit.
        const std::size_t before = m_received;
        for (;;) {
            bool timedOut = false;
            const Status st = pump(Clock::now(), timedOut);
            if (!st.ok())
                return prefixed(m_name, st);
            if (timedOut || passed(deadline) || m_received - before >= kPurgeLimit)
                break;
            m_pending.clear();
        }
        m_pending.clear();
        return Status::success();
    }
    m_telnet.takeAcks();
    const std::string request = telnet::comPortCommand(telnet::PURGE_DATA, std::string(1, '\x03')); // both buffers
    if (Status st = m_socket.send(request, deadline).status; !st.ok())
        return prefixed(m_name, st);
    // Everything the server sent before its answer was on its way before
    // the purge: it goes; what follows the answer is new.
    for (;;) {
        bool timedOut = false;
        if (Status st = pump(deadline, timedOut); !st.ok())
            return prefixed(m_name, st);
        std::size_t upTo = std::string::npos;
        for (const auto& ack : m_telnet.takeAcks()) {
            if (ack.command == telnet::PURGE_DATA && upTo == std::string::npos)
                upTo = ack.dataOffset;
        }
        if (upTo != std::string::npos) {
            m_pending.erase(0, upTo);
            return Status::success();
        }
        if (timedOut || passed(deadline)) {
            m_pending.clear();
            return Status::success();
        }
    }
}

IoResult NetPort::write(std::span<const char> bytes, const Timeouts& timeouts)
{
    if (!m_socket.valid())
        return {Status::failure(ErrorKind::NotOpen, m_name + ": not connected"), 0};
    const auto deadline = deadlineAfter(timeouts.WriteTotalTimeoutMultiplier, timeouts.WriteTotalTimeoutConstant, bytes.size());
    const bool rfc = m_address.protocol == NetAddress::Protocol::Rfc2217;
    const std::string wire = rfc ? telnet::escaped(bytes) : std::string(bytes.begin(), bytes.end());
    const auto start = Clock::now();
    IoResult sent = m_socket.send(wire, deadline);
    if (sent.status.ok())
        sent.status = waitSent(bytes.size(), start, deadline);
    if (sent.status.ok())
        return {Status::success(), bytes.size()};
    // How many of the caller's bytes went out whole.
    std::size_t wireCount = 0;
    std::size_t count = 0;
    for (const char c : bytes) {
        const std::size_t w = rfc && static_cast<unsigned char>(c) == telnet::IAC ? 2 : 1;
        if (wireCount + w > sent.count)
            break;
        wireCount += w;
        ++count;
    }
    return {prefixed(m_name, sent.status), count};
}

// A local write returns once its bytes have left the line; a port given
// back right after (Set Data from the command line) must not cut them off,
// and ser2net drops what it has not yet written out when its client goes.
// So the write ends when the server has taken everything (RFC 2217: its
// answer to a query sent behind the data) and the line has had the time to
// send it at the port's speed.
Status NetPort::waitSent(std::size_t count, Clock::time_point start, const net::Deadline& deadline)
{
    const bool rfc = m_address.protocol == NetAddress::Protocol::Rfc2217;
    if (rfc) {
        m_telnet.takeAcks();
        if (Status st = m_socket.send(telnet::comPortCommand(telnet::SET_BAUDRATE, bigEndian4(0)), deadline).status; !st.ok())
            return st;
        for (bool answered = false; !answered;) {
            bool timedOut = false;
            if (Status st = pump(deadline, timedOut); !st.ok())
                return st;
            for (const auto& ack : m_telnet.takeAcks())
                answered = answered || ack.command == telnet::SET_BAUDRATE;
            if (!answered && (timedOut || passed(deadline)))
                return Status::failure(ErrorKind::TimedOut, "write: the server did not take the data in time");
        }
    }
    // 10 bits a byte (start, 8 data, stop) at the speed Open set; a raw TCP
    // server's own speed is unknown: taken to be the one it must be set to.
    const std::uint32_t baud = m_settings.BaudRate != 0 ? m_settings.BaudRate : kOpenLineSettings.BaudRate;
    const auto lineTime = std::chrono::microseconds(static_cast<std::uint64_t>(count) * 10 * 1000000 / baud);
    auto until = start + lineTime;
    if (deadline && *deadline < until)
        until = *deadline;
    std::this_thread::sleep_until(until);
    if (!rfc) {
        // Raw TCP has no answer to wait for: a server that went during the
        // wait has not written the line out, and that is a failed write.
        bool timedOut = false;
        if (Status st = pump(Clock::now(), timedOut); !st.ok())
            return st;
    }
    return Status::success();
}

IoResult NetPort::readUntil(std::span<char> buffer, std::string_view terminator, const Timeouts& timeouts)
{
    if (!m_socket.valid())
        return {Status::failure(ErrorKind::NotOpen, m_name + ": not connected"), 0};
    const auto deadline = deadlineAfter(timeouts.ReadTotalTimeoutMultiplier, timeouts.ReadTotalTimeoutConstant, buffer.size());
    const std::uint32_t interval = timeouts.ReadIntervalTimeout;
    net::Deadline intervalEnd;
    std::size_t done = 0;
    for (;;) {
        const std::size_t n = std::min(m_pending.size(), buffer.size() - done);
        if (n > 0) {
            std::copy_n(m_pending.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(done));
            m_pending.erase(0, n);
            // The terminator may straddle what was there and what came.
            const std::size_t from = done >= terminator.size() ? done - terminator.size() + 1 : 0;
            done += n;
            if (!terminator.empty() && std::string_view(buffer.data(), done).find(terminator, from) != std::string_view::npos)
                return {Status::success(), done};
            if (interval != 0)
                intervalEnd = Clock::now() + std::chrono::milliseconds(interval);
        }
        if (done == buffer.size())
            return {Status::success(), done};
        net::Deadline wait = deadline;
        if (intervalEnd)
            wait = wait ? std::min(*wait, *intervalEnd) : intervalEnd;
        if (passed(wait))
            return {Status::success(), done};
        bool timedOut = false;
        const Status st = pump(wait, timedOut);
        m_telnet.takeAcks(); // late answers (SET-CONTROL, a purge given up on) carry nothing now
        if (!st.ok())
            return {prefixed(m_name, st), done};
        if (timedOut)
            return {Status::success(), done};
    }
}

int NetPort::bytesWaiting()
{
    if (!m_socket.valid())
        return -1;
    // What is there now, up to what is kept: a server that keeps sending
    // does not hold the caller.
    for (std::size_t round = 0; round <= kPendingLimit / 1024; ++round) {
        bool timedOut = false;
        if (!pump(Clock::now(), timedOut).ok())
            return -1;
        m_telnet.takeAcks();
        if (timedOut || m_pending.size() >= kPendingLimit)
            break;
    }
    return static_cast<int>(m_pending.size());
}

} // namespace serial

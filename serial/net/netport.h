#pragma once

// Ports behind serial device servers: "rfc2217://HOST:PORT" (telnet with the
// COM-PORT-OPTION, RFC 854/855/856/2217) and "tcp://HOST:PORT" (raw TCP, the
// server's own line settings hold). ComPort hands a network name to NetPort;
// nothing here runs for any other port.

#include "serial/comport.h"
#include "serial/net/netsocket.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serial {

struct NetAddress {
    enum class Protocol { Rfc2217, RawTcp };
    Protocol protocol = Protocol::Rfc2217;
    std::string host; // without the brackets of an IPv6 address
    std::uint16_t port = 0;

    bool operator==(const NetAddress&) const = default;
};

// Whether the typed text means a network port: it begins with "rfc2217://"
// or "tcp://" (in any case).
bool isNetworkPortName(std::string_view typedText);
// The address in a network port name, or nothing when it is malformed: no
// host, a port that is not a number from 1 to 65535, an IPv6 address without
// brackets, anything after the port.
std::optional<NetAddress> parseNetworkPortName(std::string_view typedText);

namespace telnet {

inline constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
inline constexpr unsigned char BINARY = 0, ECHO = 1, SGA = 3, COM_PORT_OPTION = 44;
// COM-PORT-OPTION commands, client to server; the server answers with 100 + the command.
inline constexpr unsigned char SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                               SET_CONTROL = 5, PURGE_DATA = 12;
inline constexpr unsigned char kServerOffset = 100;

// The client side of a telnet connection: separates the data from the
// commands in what the server sends, answers its option requests, and keeps
// the COM-PORT-OPTION acknowledgements. Knows nothing of sockets.
class Client {
public:
    enum class Option { No, WantYes, Yes };
    struct Ack {
        unsigned char command = 0; // the client command acknowledged (the server's code - 100)
        std::string value;         // its value, IAC undoubled
        std::size_t dataOffset = 0; // how much of the data came before it
    };

    // The requests that open the connection: WILL BINARY, DO BINARY and
    // WILL COM-PORT-OPTION.
    std::string openingRequests();
    // Feeds received bytes: data goes to `data` (0xFF 0xFF undoubled, every
    // command left out), answers to send back go to `answers`. A command may
    // be split across calls.
    void receive(std::span<const char> bytes, std::string& data, std::string& answers);

    Option ours(unsigned char option) const { return m_us[option]; }   // what we do (WILL)
    Option theirs(unsigned char option) const { return m_him[option]; } // what the server does (DO)
    // Whether the server refused an option we asked for.
    bool refused() const { return m_refused; }

    // Acknowledgements received since the last call, oldest first: answers
    // to the commands this client sends, at most kAckLimit of them (a
    // server's notifications, and answers beyond the limit, are dropped).
    std::vector<Ack> takeAcks() { return std::exchange(m_acks, {}); }
    // Whether any telnet command (IAC) has arrived yet.
    bool sawCommand() const { return m_sawCommand; }

    static constexpr std::size_t kSubLimit = 64;
    static constexpr std::size_t kAckLimit = 32;

private:
    enum class State { Data, Iac, Verb, Sub, SubIac };
    void option(unsigned char verb, unsigned char opt, std::string& answers);
    void subnegotiation(const std::string& data, std::size_t dataOffset);

    State m_state = State::Data;
    unsigned char m_verb = 0;
    std::string m_sub;
    bool m_subOverflow = false;
    Option m_us[256]{};
    Option m_him[256]{};
    bool m_refused = false;
    bool m_sawCommand = false;
    std::vector<Ack> m_acks;
};

// Data for the wire: every 0xFF doubled.
std::string escaped(std::span<const char> bytes);
// IAC SB COM-PORT-OPTION command value IAC SE, the value escaped.
std::string comPortCommand(unsigned char command, std::string_view value);

} // namespace telnet

// One connection to a device server, used by ComPort for a network name.
// Read and write follow the port's time-outs as a local port does; a closed
// connection is a hang-up.
class NetPort {
public:
    // Connects within 1000 ms. RFC 2217: negotiates binary transmission both
    // ways and the COM-PORT-OPTION, sets `line` with no flow control and
    // checks what the server acknowledges, within another 1000 ms; a server
    // that answers without telnet, or not at all, is NotTelnet (its stray
    // bytes are ended with a line end). Raw TCP: connects only. On success
    // note() says what was not checked.
    Status open(const NetAddress& address, const LineSettings& line);
    // The same over a socket that is already connected (tests).
    Status openOn(net::Socket socket, const NetAddress& address, const LineSettings& line);
    void close();

    // RFC 2217: PURGE-DATA for both directions; what arrived before the
    // server's acknowledgement is thrown away. Raw TCP: what has arrived.
    Status purge(const Timeouts& timeouts);
    IoResult write(std::span<const char> bytes, const Timeouts& timeouts);
    // ReadFile, ending also once the data received holds `terminator`
    // (empty: never early).
    IoResult readUntil(std::span<char> buffer, std::string_view terminator, const Timeouts& timeouts);
    // Data received and not yet read.
    int bytesWaiting();
    // Bytes the server sent beyond what is kept between reads, dropped as a
    // UART drops what overruns its buffer.
    std::size_t overrun() const { return m_overrun; }

    // What is kept of the data between reads: a reply needs about 2 KiB.
    static constexpr std::size_t kPendingLimit = 4096;

    // The line settings the server acknowledged (raw TCP: none known).
    const LineSettings& settings() const { return m_settings; }
    // What Open did not check or had to tolerate, in words; empty if nothing.
    const std::string& note() const { return m_note; }
    // "rfc2217://host:port", for messages.
    const std::string& name() const { return m_name; }

private:
    Status negotiate(const LineSettings& line, const net::Deadline& deadline);
    Status notTelnet(const net::Deadline& deadline, bool silent);
    Status checkClosedAtOnce(const net::Deadline& deadline);
    Status waitSent(std::size_t count, net::Clock::time_point start, const net::Deadline& deadline);
    // Receives once (up to `deadline`) and decodes; answers to the server's
    // requests are sent at once, by the same deadline.
    Status pump(const net::Deadline& deadline, bool& timedOut);
    Status fail(Status st);

    net::Socket m_socket;
    NetAddress m_address;
    std::string m_name;
    telnet::Client m_telnet;
    std::string m_pending; // data received and not yet read, at most kPendingLimit
    std::size_t m_overrun = 0;
    std::size_t m_received = 0; // bytes the server sent since Open
    LineSettings m_settings;
    std::string m_note;
};

} // namespace serial

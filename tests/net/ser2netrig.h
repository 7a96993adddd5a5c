#pragma once

// The real ser2net, run in the foreground for a test in front of one
// pseudo-terminal, on a loopback port picked for it, stopped by its PID.

#include "ptypair.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

class Ser2netRig {
public:
    enum class Accepter { Rfc2217, RawTcp };

    // Where ser2net is installed (or PROJECT1_SER2NET); empty when it is not.
    static std::string programPath();
    // A loopback TCP port that nothing listens on just now.
    static std::uint16_t freePort();

    // Starts ser2net for the device `devicePath` with the line at `lineSpec`
    // ("19200n81"), one client at a time; error() says why if it did not start.
    // SER2NET_EXTRA in the environment is added to the connection's options
    // (net_bench: "    chardelay: false\n").
    Ser2netRig(const std::string& devicePath, Accepter accepter, const std::string& lineSpec = "9600n81");
    ~Ser2netRig();
    Ser2netRig(const Ser2netRig&) = delete;
    Ser2netRig& operator=(const Ser2netRig&) = delete;

    bool running() const { return m_pid > 0; }
    const std::string& error() const { return m_error; }
    std::uint16_t port() const { return m_port; }
    // What to type: "rfc2217://127.0.0.1:PORT" or "tcp://127.0.0.1:PORT".
    std::string url() const;
    // SIGTERM by PID and wait for it (SIGKILL after 3 s); idempotent.
    void stop();
    // What ser2net wrote to its standard output and error.
    std::string log() const;

private:
    enum class Started { Listening, PortTaken, Failed };
    // Starts ser2net on m_port and waits until it listens there (m_error
    // says why when it does not).
    Started start(const std::string& program, const std::string& devicePath, Accepter accepter,
                  const std::string& lineSpec);

    TempDir m_dir;
    Accepter m_accepter;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
    std::string m_error;
};

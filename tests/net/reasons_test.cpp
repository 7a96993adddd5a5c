// The reasons given for a network port: each names the server by host and
// port, in plain words.
#include "core/Messages.h"
#include "serial/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using K = serial::ErrorKind;

// Each case feeds a kind and a low-level text through reasonFor and checks only fragments, so the
// wording between them can change freely. The local port at the end is compared whole and breaks
// on any change of wording.
TEST(NetworkReasons, NameTheServerAndSayWhatHappened)
{
    struct Case {
        K kind;
        const char* device;
        const char* what;
        std::vector<const char*> holds;
    };
    const Case cases[] = {
        {K::NoDevice, "rfc2217://box.invalid:2000", "getaddrinfo", {"host box.invalid", "port 2000", "not found"}},
        {K::Refused, "rfc2217://127.0.0.1:2000", "connect: connection refused", {"127.0.0.1, port 2000", "refused the connection"}},
        {K::TimedOut, "tcp://[::1]:4001", "connect: no answer in time", {"::1, port 4001", "did not answer within 1 second"}},
        {K::Busy, "rfc2217://127.0.0.1:2000", "the server closed the connection at once", {"127.0.0.1, port 2000", "another client"}},
        {K::Settings, "rfc2217://127.0.0.1:2000", "rfc2217://127.0.0.1:2000: the server set 19200 bit/s instead of 9600",
         {"127.0.0.1, port 2000", "refused the settings", "the server set 19200 bit/s instead of 9600"}},
        {K::HungUp, "rfc2217://127.0.0.1:2000", "recv: the server closed the connection", {"127.0.0.1, port 2000", "closed the connection"}},
        {K::NoDevice, "rfc2217://127.0.0.1", "port name", {"rfc2217://127.0.0.1 is not a network port", "rfc2217://HOST:PORT"}},
    };
    for (const Case& c : cases) {
        // Several cases share one device name, so the trace alone does not tell them apart; the
        // printed reason does.
        SCOPED_TRACE(c.device);
        const std::string reason = reasonFor(serial::Status::failure(c.kind, c.what), c.device);
        for (const char* part : c.holds)
            EXPECT_NE(reason.find(part), std::string::npos) << part << " not in: " << reason;
    }
    // A local port's reasons are as they were.
    EXPECT_EQ(reasonFor(serial::Status::failure(K::Busy, "flock"), "/dev/ttyUSB0"),
              "/dev/ttyUSB0 is in use by another program. Close that program, then press Open again.");
}

} // namespace

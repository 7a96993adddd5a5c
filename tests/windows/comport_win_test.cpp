// The Win32 port under Wine, against pseudo-terminals that winrig puts behind
// COM numbers. Wine lets a second CreateFileA on an open COM port through,
// where Windows refuses it: the exclusive hold (share mode 0) is stated in
// the code and the README, not tested here.
#include "serial/comport.h"
#include "serial/comport_win.h"

#include "rigclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using serial::ComPort;
using serial::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock cannot jump when the system time is set, so the bounds on waits below stay
// meaningful. The result is a double, so a 250 ms wait gives about 0.25 and is not cut to whole
// seconds.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Matches whole words only, by padding both the text and the word with a space at each end.
// "baud=9600" is thus found as the first or last word, but not inside "baud=96000". Words parted
// by something other than a space are not found.
bool has(const std::string& text, const std::string& word)
{
    return (" " + text + " ").find(" " + word + " ") != std::string::npos;
}

// --- what goes into the Win32 calls ----------------------------------------

// The byte ranges of the four line fields and of the word of flag bits.
struct Field {
    std::size_t offset;
    std::size_t size;
};
// The flags are bit-fields, to which offsetof cannot be applied, so their place is worked out from
// the neighbours: DCBlength and BaudRate take 4 bytes each, which puts the flag word at 8 and
// wReserved at 12. The assertion below stops the build if that layout does not hold.
constexpr std::size_t kFlagsOffset = offsetof(DCB, BaudRate) + sizeof(DCB::BaudRate);
static_assert(offsetof(DCB, wReserved) == kFlagsOffset + sizeof(DWORD), "the flag bits fill one DWORD");
// The flag word is listed whole, since a byte comparison cannot tell its bits apart. The flag bits
// that must survive are therefore compared by name in the test.
const Field kSetFields[] = {
    {offsetof(DCB, BaudRate), sizeof(DCB::BaudRate)},
    {kFlagsOffset, sizeof(DWORD)},
    {offsetof(DCB, ByteSize), sizeof(DCB::ByteSize)},
    {offsetof(DCB, Parity), sizeof(DCB::Parity)},
    {offsetof(DCB, StopBits), sizeof(DCB::StopBits)},
};

// The ranges are half open: with the flags at offset 8 and size 4, bytes 8 to 11 match and byte 12
// does not.
bool inSetFields(std::size_t byte)
{
    for (const Field& f : kSetFields)
        if (byte >= f.offset && byte < f.offset + f.size)
            return true;
    return false;
}

TEST(Dcb, LineFieldsAndHandshakeAreSetAndNothingElseChanges)
{
    // 0x00 and 0xFF, like the complementary pair 0x5A and 0xA5, show each bit once clear and once
    // set. A field that is left alone, or a bit that is forced, cannot pass by happening to hold
    // the right value already.
    for (const int fill : {0x00, 0xFF, 0x5A, 0xA5}) {
        SCOPED_TRACE(fill);
        DCB reported;
        // DCBlength is overwritten too, so the byte loop below also checks that withLineSettings
        // leaves the length as it was reported.
        std::memset(&reported, fill, sizeof reported);
        const DCB set = serial::win::withLineSettings(reported, serial::kOpenLineSettings);
        EXPECT_EQ(set.BaudRate, 9600u);
        EXPECT_EQ(set.ByteSize, 8);
        EXPECT_EQ(set.Parity, NOPARITY);
        EXPECT_EQ(set.StopBits, ONESTOPBIT);
        // The way back: lineSettingsOf must read the same settings out of the DCB that
        // withLineSettings put in.
        EXPECT_EQ(serial::win::lineSettingsOf(set), serial::kOpenLineSettings);
        // No flow control of any kind, whatever the port reported.
        EXPECT_EQ(set.fBinary, 1u);
        EXPECT_EQ(set.fOutxCtsFlow, 0u);
        EXPECT_EQ(set.fOutxDsrFlow, 0u);
        EXPECT_EQ(set.fDsrSensitivity, 0u);
        EXPECT_EQ(set.fOutX, 0u);
        EXPECT_EQ(set.fInX, 0u);
        EXPECT_EQ(set.fNull, 0u);
        EXPECT_EQ(set.fAbortOnError, 0u);
        // ENABLE holds DTR and RTS on, while the HANDSHAKE values would hand them to the driver as
        // flow control. The casts keep the comparison unsigned on both sides, because the macros
        // are plain int constants.
        EXPECT_EQ(set.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
        EXPECT_EQ(set.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
        // The other flag bits and every other byte stay as reported.
        EXPECT_EQ(set.fParity, reported.fParity);
        EXPECT_EQ(set.fTXContinueOnXoff, reported.fTXContinueOnXoff);
        EXPECT_EQ(set.fErrorChar, reported.fErrorChar);
        EXPECT_EQ(set.fDummy2, reported.fDummy2);
        // Reading an object through unsigned char is allowed for any type, so the two structures
        // can be compared byte by byte.
        const auto* before = reinterpret_cast<const unsigned char*>(&reported);
        const auto* after = reinterpret_cast<const unsigned char*>(&set);
        for (std::size_t i = 0; i < sizeof(DCB); ++i) {
            if (!inSetFields(i)) {
                EXPECT_EQ(after[i], before[i]) << "byte " << i << " of the DCB changed";
            }
        }
        // The accepting case for settingsTook, which the next test does not cover: a DCB read back
        // unchanged counts as taken, whatever the fill left in the other fields.
        EXPECT_TRUE(serial::win::settingsTook(set, set));
    }
}

TEST(Dcb, ReadBackMismatchIsCaught)
{
    DCB reported{};
    // The wanted DCB is the one an open would ask for; each row below then spoils a single field
    // of it.
    const DCB wanted = serial::win::withLineSettings(reported, serial::kOpenLineSettings);
    // What a driver that quietly keeps its own value would report back.
    const std::pair<const char*, void (*)(DCB&)> changes[] = {
        {"baud", [](DCB& d) { d.BaudRate = 19200; }},
        {"byte size", [](DCB& d) { d.ByteSize = 7; }},
        {"parity", [](DCB& d) { d.Parity = EVENPARITY; }},
        {"stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }},
        {"fBinary", [](DCB& d) { d.fBinary = 0; }},
        {"fOutxCtsFlow", [](DCB& d) { d.fOutxCtsFlow = 1; }},
        {"fOutxDsrFlow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
        {"fDsrSensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }},
        {"fOutX", [](DCB& d) { d.fOutX = 1; }},
        {"fInX", [](DCB& d) { d.fInX = 1; }},
        {"fNull", [](DCB& d) { d.fNull = 1; }},
        {"fAbortOnError", [](DCB& d) { d.fAbortOnError = 1; }},
        {"fDtrControl", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
        {"fRtsControl", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
    };
    for (const auto& [label, change] : changes) {
        SCOPED_TRACE(label);
        // A fresh copy for each row keeps the changes from adding up. If they did, a field that
        // settingsTook forgot to compare would be hidden by the mismatch of an earlier row.
        DCB got = wanted;
        change(got);
        EXPECT_FALSE(serial::win::settingsTook(wanted, got));
    }
}

TEST(CommTimeouts, FiveValuesFieldForField)
{
    // The second row has five different values so that two swapped fields show. kOpenTimeouts,
    // made of repeated 0 and 1000, would let such a swap through.
    const serial::Timeouts rows[] = {serial::kOpenTimeouts, {1, 2, 3, 4, 5}};
    for (const auto& t : rows) {
        const COMMTIMEOUTS c = serial::win::commTimeoutsOf(t);
        EXPECT_EQ(c.ReadIntervalTimeout, t.ReadIntervalTimeout);
        EXPECT_EQ(c.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutMultiplier);
        EXPECT_EQ(c.ReadTotalTimeoutConstant, t.ReadTotalTimeoutConstant);
        EXPECT_EQ(c.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutMultiplier);
        EXPECT_EQ(c.WriteTotalTimeoutConstant, t.WriteTotalTimeoutConstant);
    }
    const COMMTIMEOUTS open = serial::win::commTimeoutsOf(serial::kOpenTimeouts);
    EXPECT_EQ(open.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(open.WriteTotalTimeoutConstant, 1000u);
    // One sum checks three zeros. With no interval and no per-byte part, a read or write is
    // limited by its constant alone, however many bytes it asks for.
    EXPECT_EQ(open.ReadIntervalTimeout + open.ReadTotalTimeoutMultiplier + open.WriteTotalTimeoutMultiplier, 0u);
}

TEST(PurgeComm, InputOnly)
{
    // Output purged would cut lines reported sent that a virtual port's far
    // side has not read yet.
    EXPECT_EQ(serial::win::kPurgeInput, DWORD{PURGE_RXABORT | PURGE_RXCLEAR});
    EXPECT_EQ(serial::win::kPurgeInput & (PURGE_TXABORT | PURGE_TXCLEAR), 0u);
}

TEST(Win32Errors, MapToTheirKinds)
{
    struct Row {
        DWORD error;
        // The kind to fall back on when the error code has no meaning of its own.
        // ERROR_GEN_FAILURE shows it in the last two rows, giving Settings or Io as the caller
        // asked.
        ErrorKind otherwise;
        ErrorKind kind;
    };
    // In the rows with a mapped error the fallback differs from the expected kind, so the fallback
    // cannot make them pass.
    const Row rows[] = {
        {ERROR_FILE_NOT_FOUND, ErrorKind::Io, ErrorKind::NoDevice},
        {ERROR_PATH_NOT_FOUND, ErrorKind::Io, ErrorKind::NoDevice},
        {ERROR_ACCESS_DENIED, ErrorKind::Io, ErrorKind::Busy},
        {ERROR_SHARING_VIOLATION, ErrorKind::Io, ErrorKind::Busy},
        {ERROR_INVALID_FUNCTION, ErrorKind::Settings, ErrorKind::NotATerminal},
        {ERROR_NOT_SUPPORTED, ErrorKind::Settings, ErrorKind::NotATerminal},
        {ERROR_INVALID_HANDLE, ErrorKind::Io, ErrorKind::NotOpen},
        {ERROR_BROKEN_PIPE, ErrorKind::Io, ErrorKind::HungUp},
        {ERROR_SEM_TIMEOUT, ErrorKind::Io, ErrorKind::TimedOut},
        {ERROR_GEN_FAILURE, ErrorKind::Settings, ErrorKind::Settings},
        {ERROR_GEN_FAILURE, ErrorKind::Io, ErrorKind::Io},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        const auto st = serial::win::statusFromError("SetCommState \\\\.\\COM3", row.error, row.otherwise);
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(st.kind, row.kind);
        EXPECT_EQ(st.sysError, static_cast<int>(row.error));
        // rfind with position 0 looks at the start only, which makes this a prefix check: the call
        // and the port name come first, then the reason.
        EXPECT_EQ(st.what.rfind("SetCommState \\\\.\\COM3: ", 0), 0u) << st.what;
        EXPECT_GT(st.what.size(), std::strlen("SetCommState \\\\.\\COM3: ")) << "a reason follows";
    }
}

TEST(Win32Errors, AnUnpluggedAdapterIsAHangUpOnAnOpenHandle)
{
    struct Row {
        DWORD error;
        ErrorKind kind;
    };
    // There is no fallback column, since ioStatusFromError takes none: ERROR_INVALID_PARAMETER
    // shows a code without a mapping becoming Io. ERROR_GEN_FAILURE is a hang-up here but follows
    // the fallback in statusFromError, so the two functions cannot be exchanged.
    const Row rows[] = {
        {ERROR_BAD_COMMAND, ErrorKind::HungUp},
        {ERROR_ACCESS_DENIED, ErrorKind::HungUp}, // Busy at CreateFileA, a vanished device here
        {ERROR_OPERATION_ABORTED, ErrorKind::HungUp},
        {ERROR_DEVICE_NOT_CONNECTED, ErrorKind::HungUp},
        {ERROR_GEN_FAILURE, ErrorKind::HungUp},
        {ERROR_BROKEN_PIPE, ErrorKind::HungUp},
        {ERROR_NOT_READY, ErrorKind::HungUp},
        // The device gone from under the handle, as drivers of USB adapters say it.
        {1617 /* ERROR_DEVICE_REMOVED */, ErrorKind::HungUp},
        {ERROR_DEV_NOT_EXIST, ErrorKind::HungUp},
        {433 /* ERROR_NO_SUCH_DEVICE */, ErrorKind::HungUp},
        {ERROR_FILE_NOT_FOUND, ErrorKind::HungUp}, // NoDevice at CreateFileA
        {ERROR_SEM_TIMEOUT, ErrorKind::TimedOut},
        {ERROR_INVALID_HANDLE, ErrorKind::NotOpen},
        {ERROR_INVALID_PARAMETER, ErrorKind::Io},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        const auto st = serial::win::ioStatusFromError("ReadFile \\\\.\\COM3", row.error);
        EXPECT_EQ(st.kind, row.kind);
        EXPECT_EQ(st.sysError, static_cast<int>(row.error));
    }
}

// --- Open against pseudo-terminals -------------------------------------------

constexpr int kCom = 3;
// The tests below also write these numbers as text, as in open("4") or "PRESET 3", so a change
// here has to be made there as well.
constexpr int kOtherCom = 4;
constexpr int kFileCom = 5;

// GoogleTest builds a new fixture for each test, so each one starts with a ComPort that has not
// been opened and with COM3 set up afresh.
struct LineFixture : ::testing::Test {
    ComPort port;

    void SetUp() override { rig::manual(kCom); }
    // ASSERT_* needs a function returning void, and when it fails it leaves only this helper. The
    // calling test then runs on, so the first failure in its output is the one to read.
    void openCom3()
    {
        const auto st = port.open("3");
        ASSERT_TRUE(st.ok()) << st.what;
        ASSERT_TRUE(port.isOpen());
    }
};

TEST_F(LineFixture, OpenSetsTheLineFlowControlOffAndTheTimeouts)
{
    // Left by another program at 19200 7E2 with RTS/CTS and XON/XOFF on.
    const std::string before = rig::call("PRESET 3");
    // The starting state is asserted because the checks after the open prove nothing on a line
    // that was already at 9600 with flow control off.
    ASSERT_TRUE(has(before, "baud=19200")) << before;
    ASSERT_TRUE(has(before, "crtscts=1")) << before;
    ASSERT_TRUE(has(before, "ixon=1")) << before;

    openCom3();
    EXPECT_EQ(port.portName(), "\\\\.\\COM3");
    EXPECT_EQ(port.devicePath(), "\\\\.\\COM3") << "the name goes to CreateFileA as it stands";
    EXPECT_EQ(port.dcb(), serial::kOpenLineSettings);
    // The third and fifth values are the constants for reading and writing, in milliseconds.
    EXPECT_EQ(port.timeouts(), (serial::Timeouts{0, 0, 1000, 0, 1000}));

    // What Wine made of it on the line itself.
    const std::string after = rig::termios(kCom);
    // Eight data bits, no parity and one stop bit in termios terms: parenb=0 means no parity bit,
    // cstopb=0 means a single stop bit.
    for (const char* word : {"baud=9600", "size=8", "parenb=0", "cstopb=0"})
        EXPECT_TRUE(has(after, word)) << word << " in " << after;
    // Flow control is turned off, not inherited.
    for (const char* word : {"crtscts=0", "ixon=0", "ixoff=0"})
        EXPECT_TRUE(has(after, word)) << word << " in " << after;
}

struct BadTarget {
    const char* label;
    const char* typed;
    ErrorKind kind;
    // Rows that leave this out get true. It decides whether sysError must hold a system error code
    // or stay 0.
    bool reachesTheSystem = true;
};

TEST(OpenFailure, EachBadTargetLeavesThePortFailed)
{
    rig::unlink(9);
    rig::file(kFileCom);
    // "0" and " 3" count as text to pass on, so the system itself refuses them and sysError is
    // set. "" and "abc" are turned down earlier, with the same kind but sysError 0.
    const BadTarget cases[] = {
        {"com0 does not exist", "0", ErrorKind::NoDevice},
        {"empty: no number", "", ErrorKind::NoDevice, false},
        {"no link for com9", "9", ErrorKind::NoDevice},
        {"letters: no number", "abc", ErrorKind::NoDevice, false},
        {"leading space", " 3", ErrorKind::NoDevice},
        {"com5 is a regular file", "5", ErrorKind::NotATerminal},
    };
    // One port serves all rows, so each open after the first starts from the Failed state the row
    // before it left.
    ComPort port;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = Clock::now();
        const auto st = port.open(c.typed);
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(st.kind, c.kind) << st.what;
        // Text that is no COM number never reaches CreateFileA.
        if (c.reachesTheSystem)
            EXPECT_NE(st.sysError, 0) << st.what;
        else
            EXPECT_EQ(st.sysError, 0) << st.what;
        EXPECT_EQ(port.state(), ComPort::State::Failed);
        // -1 means there is no port to ask; an open port with nothing received gives 0.
        EXPECT_EQ(port.bytesWaiting(), -1);
        EXPECT_LT(secondsSince(start), 0.5) << "nothing blocks";
    }
}

TEST(OpenFailure, ASettingsCallThatFailsClosesTheHandle)
{
    // CreateFileA opens the file behind COM5; GetCommState then refuses it.
    rig::file(kFileCom);
    ComPort port;
    for (int round = 0; round < 3; ++round) {
        const auto st = port.open("5");
        EXPECT_FALSE(st.ok());
        // Naming GetCommState proves that CreateFileA had succeeded. Without that, the holder
        // count of 0 below would say nothing about closing a handle.
        EXPECT_NE(st.what.find("GetCommState"), std::string::npos) << st.what;
        EXPECT_EQ(port.state(), ComPort::State::Failed);
        EXPECT_EQ(rig::holders(kFileCom), 0) << "the handle of the failed Open is closed";
    }
}

TEST_F(LineFixture, AnEarlierHandleIsClosedBeforeANewOpen)
{
    rig::manual(kOtherCom);
    ASSERT_EQ(rig::holders(kCom), 0);
    openCom3();
    // The count for one open handle is measured, not assumed to be 1, and the later checks compare
    // against it.
    const int held = rig::holders(kCom);
    ASSERT_GT(held, 0) << "an open handle shows on the line";

    // The same port again: the first handle goes, the second takes its place.
    openCom3();
    EXPECT_EQ(rig::holders(kCom), held);
    // A handle left behind by each open would pile up over the rounds and show in the count
    // afterwards.
    for (int i = 0; i < 200; ++i) {
        const auto st = port.open("3");
        ASSERT_TRUE(st.ok()) << "open #" << i << ": " << st.what;
    }
    EXPECT_EQ(rig::holders(kCom), held) << "200 Opens hold one handle";

    // Switching ports lets go of the first.
    const auto st = port.open("4");
    ASSERT_TRUE(st.ok()) << st.what;
    EXPECT_EQ(rig::holders(kCom), 0);
    EXPECT_EQ(rig::holders(kOtherCom), held);

    // A failed Open leaves nothing held either.
    EXPECT_FALSE(port.open("0").ok());
    EXPECT_EQ(rig::holders(kOtherCom), 0);

    ASSERT_TRUE(port.open("4").ok());
    // A deliberate close ends in None, whereas a failed open or a hang-up ends in Failed.
    port.close();
    EXPECT_EQ(port.state(), ComPort::State::None);
    EXPECT_EQ(rig::holders(kOtherCom), 0);
}

// --- reading, writing, purging ------------------------------------------------

TEST_F(LineFixture, ReadWaitsForTheTotalTimeoutUnlessTheBufferFills)
{
    openCom3();
    // The size matters: the last read below ends early only because the 65 bytes sent fill this
    // buffer exactly.
    char buffer[65];

    auto start = Clock::now();
    auto r = port.read(buffer);
    double took = secondsSince(start);
    EXPECT_TRUE(r.status.ok()) << r.status.what;
    EXPECT_EQ(r.count, 0u);
    // The limits bracket the 1000 ms read constant: 0.9 leaves room for timer and scheduling
    // error, and 1.6 still catches a read that waits twice.
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);

    // A short reply does not end the read early: there is no interval time-out.
    rig::send(kCom, "#UD,hi\r\n");
    start = Clock::now();
    r = port.read(buffer);
    took = secondsSince(start);
    EXPECT_TRUE(r.status.ok()) << r.status.what;
    // Eight of the 65 bytes have come, so the read goes on waiting for the other 57 until the
    // time-out, and still reports success with what it has.
    EXPECT_EQ(std::string(buffer, r.count), "#UD,hi\r\n");
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);

    // A full buffer returns at once.
    rig::send(kCom, std::string(65, 'x'));
    start = Clock::now();
    r = port.read(buffer);
    EXPECT_TRUE(r.status.ok()) << r.status.what;
    EXPECT_EQ(r.count, 65u);
    EXPECT_LT(secondsSince(start), 0.5);
}

TEST_F(LineFixture, OtherTimeoutsTakeEffect)
{
    openCom3();
    ASSERT_TRUE(port.setTimeouts({0, 0, 250, 0, 250}).ok());
    EXPECT_EQ(port.timeouts(), (serial::Timeouts{0, 0, 250, 0, 250}));
    char buffer[8];
    const auto start = Clock::now();
    const auto r = port.read(buffer);
    const double took = secondsSince(start);
    EXPECT_TRUE(r.status.ok()) << r.status.what;
    EXPECT_EQ(r.count, 0u);
    // The upper limit lies below the 1000 ms set by open, so the test fails if the old time-outs
    // are still in force.
    EXPECT_GT(took, 0.2);
    EXPECT_LT(took, 0.7);
}

TEST_F(LineFixture, WriteSendsExactlyTheBytes)
{
    openCom3();
    // The second line carries a comma, $, # and the byte E9 in its data, which must go out without
    // escaping or conversion. The third is 302 bytes long.
    const std::string lines[] = {"$KE,UD,GET\r\n", "$KE,UD,SET,a,b $#\xE9\r\n", std::string(300, 'L') + "\r\n"};
    for (const std::string& line : lines) {
        const auto w = port.write(line);
        EXPECT_TRUE(w.status.ok()) << w.status.what;
        EXPECT_EQ(w.count, line.size());
        // One byte more than the line is asked for, so that a stray extra byte would turn up in
        // the comparison.
        EXPECT_EQ(rig::receive(kCom, line.size() + 1, 500), line) << "nothing more, nothing less";
    }
}

TEST_F(LineFixture, PurgeEmptiesTheReceiveQueue)
{
    openCom3();
    rig::send(kCom, "stale answer\r\n");
    // The bytes cross the line in their own time. Purging before all 14 are in would leave the
    // late ones to arrive afterwards, so the test polls, for two seconds at the longest.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (port.bytesWaiting() < 14 && Clock::now() < deadline)
        ::Sleep(5);
    ASSERT_EQ(port.bytesWaiting(), 14);
    EXPECT_TRUE(port.purge().ok());
    EXPECT_EQ(port.bytesWaiting(), 0);
    // The read below is expected to find nothing and so runs to its time-out; 200 ms keeps that
    // wait short.
    ASSERT_TRUE(port.setTimeouts({0, 0, 200, 0, 200}).ok());
    char buffer[16];
    EXPECT_EQ(port.read(buffer).count, 0u) << "the stale bytes are gone";
}

TEST_F(LineFixture, AWriteNotSentInTimeFailsAndLeavesNothingToGoOutLater)
{
    openCom3();
    // Nobody reads the far side: the queues fill, and WriteFile returns at
    // the write time-out with success and a short count, which is caught.
    const std::string big(512 * 1024, 'a');
    const auto start = Clock::now();
    const auto w = port.write(big);
    const double took = secondsSince(start);
    EXPECT_EQ(w.status.kind, ErrorKind::TimedOut) << w.status.what;
    EXPECT_LT(w.count, big.size());
    // The write multiplier is 0, so the 524288 bytes get the same 1000 ms as a short line would.
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 1.6);
    EXPECT_TRUE(port.isOpen()) << "a time-out is no hang-up";

    // What reached the far side before the failure is there; the rest was
    // purged and never follows once the module reads again.
    const int arrived = rig::waiting(kCom);
    // Up to the full size is asked for, so leftovers that followed would be counted too. The
    // waiting count has to be taken before this call, which empties the far side and makes room
    // for the next write.
    const std::string later = rig::receive(kCom, big.size(), 1000);
    EXPECT_EQ(later.size(), static_cast<std::size_t>(arrived)) << "bytes of a failed write went out after it";

    // The next line arrives on its own, not glued to the rest of the old one.
    const std::string line = "$KE,UD,SET,abc\r\n";
    const auto next = port.write(line);
    ASSERT_TRUE(next.status.ok()) << next.status.what;
    EXPECT_EQ(rig::receive(kCom, big.size(), 500), line);
}

TEST_F(LineFixture, AfterAHangUpAWriteFailsAtOnceAndThePortIsClosed)
{
    openCom3();
    // Without a handle seen here, the count of 0 after the hang-up would prove nothing.
    ASSERT_GT(rig::holders(kCom), 0);
    rig::hangUp(kCom);
    auto start = Clock::now();
    // The string_view leaves out the closing null of the literal, so 12 bytes are offered.
    const auto w = port.write(std::string_view("$KE,UD,GET\r\n"));
    EXPECT_FALSE(w.status.ok());
    EXPECT_EQ(w.status.kind, ErrorKind::HungUp) << w.status.what;
    EXPECT_NE(w.status.sysError, 0);
    EXPECT_LT(secondsSince(start), 0.5);

    // The handle is let go at once, as an unplugged adapter's must be, so
    // that it can come back under its own name.
    EXPECT_EQ(port.state(), ComPort::State::Failed);
    EXPECT_EQ(rig::holders(kCom), 0);
    char buffer[65];
    start = Clock::now();
    // The hang-up is reported by the call that met it. Later calls find no handle and get NotOpen,
    // without waiting out the 1 s read time-out.
    const auto r = port.read(buffer);
    EXPECT_EQ(r.status.kind, ErrorKind::NotOpen) << r.status.what;
    EXPECT_LT(secondsSince(start), 0.5);
}

TEST(NoPort, EveryCallFailsAtOnceInBothNoneAndFailedStates)
{
    ComPort port;
    // The order matters: a new port is in None, and the failed open of the second round moves it
    // to Failed.
    for (const bool afterFailedOpen : {false, true}) {
        SCOPED_TRACE(afterFailedOpen ? "failed" : "none");
        if (afterFailedOpen) {
            EXPECT_FALSE(port.open("0").ok());
        }
        EXPECT_EQ(port.state(), afterFailedOpen ? ComPort::State::Failed : ComPort::State::None);
        char buffer[8];
        const auto start = Clock::now();
        const auto r = port.read(buffer);
        EXPECT_EQ(r.status.kind, ErrorKind::NotOpen);
        EXPECT_EQ(r.count, 0u);
        const auto w = port.write(std::string_view("x"));
        EXPECT_EQ(w.status.kind, ErrorKind::NotOpen);
        EXPECT_EQ(w.count, 0u);
        EXPECT_EQ(port.purge().kind, ErrorKind::NotOpen);
        EXPECT_EQ(port.setTimeouts(serial::kOpenTimeouts).kind, ErrorKind::NotOpen);
        // One limit covers all four calls, and it is far below the 1 s that a single read or write
        // could wait on an open port.
        EXPECT_LT(secondsSince(start), 0.2);
    }
}

} // namespace

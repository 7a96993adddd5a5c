// project1-cli.exe, the Windows console program, run under Wine against the
// simulated module behind the rig's COM numbers: the exchange, the exit
// codes, the port list, and text on a console against bytes through pipes.
#include "rigclient.h"
#include "../support/renderings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCom = 7;

struct CliRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
    std::string err;
    double seconds = 0;
};

// PROJECT1_CLI is the program's Linux path; Wine shows / as Z:.
std::string programPath()
{
    std::string path = "Z:" + std::string(PROJECT1_CLI);
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

std::string drain(HANDLE pipe)
{
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

std::wstring wide(const std::string& bytes, UINT codePage)
{
    std::wstring out(bytes.size() + 1, L'\0');
    const int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(),
                                        static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}

// Runs the program with `args` as a person types them (UTF-16); a run longer
// than 10 s is ended and fails the test.
CliRun runCliWide(const std::vector<std::wstring>& args, const std::string& input = {})
{
    CliRun run;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!::CreatePipe(&inRead, &inWrite, &inherit, 0) || !::CreatePipe(&outRead, &outWrite, &inherit, 0)
        || !::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe: " << ::GetLastError();
        return run;
    }
    // Our own ends stay ours.
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine = L"\"" + wide(programPath(), CP_ACP) + L"\"";
    for (const std::wstring& a : args)
        commandLine += L" \"" + a + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    const auto start = std::chrono::steady_clock::now();
    const BOOL created = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (!created) {
        ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
        for (HANDLE h : {inWrite, outRead, errRead})
            ::CloseHandle(h);
        return run;
    }
    DWORD written = 0;
    if (!input.empty()) {
        EXPECT_TRUE(::WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, nullptr));
    }
    ::CloseHandle(inWrite);
    // Both outputs are read while the program runs: the help is longer than
    // a pipe holds, and a full pipe would hold the program.
    std::thread outReader([&] { run.out = drain(outRead); });
    std::thread errReader([&] { run.err = drain(errRead); });
    if (::WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 99);
        ::WaitForSingleObject(process.hProcess, 5000);
        ADD_FAILURE() << "project1-cli hung";
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::GetExitCodeProcess(process.hProcess, &run.exitCode);
    outReader.join();
    errReader.join();
    for (HANDLE h : {outRead, errRead, process.hProcess, process.hThread})
        ::CloseHandle(h);
    return run;
}

// The arguments as bytes of the ANSI code page, as CreateProcessA passes them.
CliRun runCli(const std::vector<std::string>& args, const std::string& input = {})
{
    std::vector<std::wstring> wideArgs;
    for (const std::string& a : args)
        wideArgs.push_back(wide(a, CP_ACP));
    return runCliWide(wideArgs, input);
}

struct Case {
    const char* label;
    std::string module; // winrig's module options; "-" for no line at all
    std::vector<std::string> args;
    std::string input;
    DWORD exitCode;
    std::string out;
    std::string firstErrLine;
    double atMost;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class CliWin : public ::testing::TestWithParam<Case> {};

TEST_P(CliWin, ExitCodeAndOutput)
{
    const Case& c = GetParam();
    if (c.module == "-")
        rig::unlink(kCom);
    else
        rig::module(kCom, c.module);
    const CliRun run = runCli(c.args, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, c.out);
    // Standard error is in text mode: lines end in CR LF.
    EXPECT_EQ(run.err.substr(0, run.err.find("\r\n")), c.firstErrLine) << run.err;
    EXPECT_LT(run.seconds, c.atMost);
}

const std::string kPort = std::to_string(kCom);

INSTANTIATE_TEST_SUITE_P(
    Table, CliWin,
    ::testing::Values(
        Case{"get_data", "data=" + rig::hex("hello"), {"get", kPort}, "", 0, "hello\n", "", 3.0},
        Case{"get_bytes_unchanged", "reply=" + rig::hex("#UD,caf\xE9\n\r\n"), {"get", kPort}, "", 0, "caf\xE9\n\n", "", 3.0},
        Case{"get_module_empty", "", {"get", kPort}, "", 1, "", "Module is empty. No data at present.", 3.0},
        Case{"get_no_reply", "silent", {"get", kPort}, "", 5, "", "Read Data Fail #1", 3.0},
        Case{"get_short_reply", "reply=" + rig::hex("#UD"), {"get", kPort}, "", 6, "", "Read Data Fail #2", 3.0},
        Case{"set_data", "", {"set", kPort, "abc"}, "", 0, "", "Data has been sended to module", 3.0},
        Case{"set_from_stdin", "", {"set", kPort, "-"}, "from stdin\r\n", 0, "", "Data has been sended to module", 3.0},
        Case{"set_empty_refused", "", {"set", kPort, ""}, "", 2, "", "No Data to write", 3.0},
        // A pipe keeps its bytes: OEM bytes from cmd's echo are stored as they came.
        Case{"set_from_a_pipe_keeps_the_bytes", "", {"set", kPort, "-"}, "Gr\x81\xE1" "e\r\n", 0, "", "Data has been sended to module", 3.0},
        Case{"set_from_stdin_two_lines_refused", "", {"set", kPort, "-"}, "one\r\ntwo\r\n", 2, "",
             "project1-cli: standard input holds more than one line", 3.0},
        Case{"set_too_long_refused_before_the_port", "-", {"set", kPort, std::string(900, 'x')}, "", 2, "", "Data is too long", 3.0},
        Case{"get_strict_malformed", "reply=" + rig::hex("OK: hello\r\n"), {"--strict", "get", kPort}, "", 7, "", "Reply not well formed", 3.0},
        Case{"get_malformed_warns", "reply=" + rig::hex("OK: hello\r\n"), {"get", kPort}, "", 0, "hello\n",
             "project1-cli: warning: Reply not well formed: It does not begin with \"#UD,\" and end with CR LF: another "
             "device may be answering on this port, or the line is disturbed.", 3.0},
        Case{"set_verify", "", {"--verify", "set", kPort, "abc"}, "", 0, "", "Data has been sended to module", 3.0},
        Case{"set_verify_differs", "reply=" + rig::hex("#UD,old\r\n"), {"--verify", "set", kPort, "abc"}, "", 8, "",
             "Data has been sended to module", 3.0},
        Case{"no_such_port", "-", {"get", kPort}, "", 3, "", "Error. Can`t Open port", 3.0},
        Case{"bad_usage", "", {"get"}, "", 2, "", "project1-cli: usage: get PORT", 3.0}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(CliWinExchange, SetSendsTheLineAndGetReadsItBack)
{
    rig::module(kCom);
    ASSERT_EQ(runCli({"set", kPort, "a,b $#"}).exitCode, 0u);
    ASSERT_TRUE(rig::waitForLines(kCom, 1, 3000));
    const CliRun got = runCli({"--json", "get", kPort});
    EXPECT_EQ(got.exitCode, 0u);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, "{\"command\":\"get\",\"port\":\"7\",\"device\":\"\\\\\\\\.\\\\COM7\",\"outcome\":\"done\","
                       "\"exit_code\":0,\"message\":\"\",\"reason\":\"\",\"well_formed\":true,\"data\":\"a,b $#\","
                       "\"data_hex\":\"612c62202423\"}\n");
    EXPECT_EQ(rig::received(kCom), "$KE,UD,SET,a,b $#\r\n$KE,UD,GET\r\n");
    EXPECT_EQ(rig::holders(kCom), 0) << "the port is closed when the program ends";
}

// Pipes carry bytes, unconverted both ways: what cmd's echo puts in a pipe
// (OEM bytes) is stored as it came, and the module's bytes come out as they are.
TEST(CliWinExchange, PipesKeepTheBytes)
{
    rig::module(kCom);
    ASSERT_EQ(runCli({"set", kPort, "-"}, "Gr\x81\xE1" "e\r\n").exitCode, 0u);
    ASSERT_TRUE(rig::waitForLines(kCom, 1, 3000));
    EXPECT_EQ(rig::received(kCom), "$KE,UD,SET,Gr\x81\xE1" "e\r\n");
    const CliRun got = runCli({"get", kPort});
    EXPECT_EQ(got.exitCode, 0u);
    EXPECT_EQ(got.out, "Gr\x81\xE1" "e\n");
}

// A console of its own, with the code page of a Western European console
// (437), for the program to write to and read from.
class ConsoleRun {
public:
    ConsoleRun()
    {
        ::FreeConsole();
        if (!::AllocConsole())
            return;
        ::SetConsoleOutputCP(437);
        ::SetConsoleCP(437);
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        out = ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
        in = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
        ready = out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE;
    }
    ~ConsoleRun()
    {
        for (HANDLE h : {out, in}) {
            if (h != INVALID_HANDLE_VALUE)
                ::CloseHandle(h);
        }
        ::FreeConsole();
    }

    // Types `text` (UTF-16) into the console's input, as a person would.
    bool type(const std::wstring& text)
    {
        std::vector<INPUT_RECORD> records;
        for (const wchar_t c : text) {
            for (const BOOL down : {TRUE, FALSE}) {
                INPUT_RECORD r{};
                r.EventType = KEY_EVENT;
                r.Event.KeyEvent.bKeyDown = down;
                r.Event.KeyEvent.wRepeatCount = 1;
                r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
                r.Event.KeyEvent.uChar.UnicodeChar = c;
                records.push_back(r);
            }
        }
        DWORD written = 0;
        return ::WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written)
            && written == records.size();
    }

    // Runs the program with the console as standard input and output.
    DWORD run(const std::vector<std::string>& args)
    {
        std::string commandLine = "\"" + programPath() + "\"";
        for (const std::string& a : args)
            commandLine += " \"" + a + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = out;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            ADD_FAILURE() << "CreateProcessA: " << ::GetLastError();
            return 0xFFFFFFFF;
        }
        DWORD code = 0xFFFFFFFF;
        if (::WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.hProcess, 99);
            ADD_FAILURE() << "project1-cli hung";
        }
        ::GetExitCodeProcess(process.hProcess, &code);
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
        return code;
    }

    // The characters on the console's screen, row after row.
    std::wstring screen() const
    {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!::GetConsoleScreenBufferInfo(out, &info))
            return L"(no screen)";
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y + 1);
        std::wstring text(cells, L' ');
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(out, text.data(), cells, COORD{0, 0}, &read);
        text.resize(read);
        return text;
    }

    bool ready = false;
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE in = INVALID_HANDLE_VALUE;
};

std::string narrow(const std::wstring& text)
{
    std::string out;
    for (const wchar_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "<U+%04X>", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

// The ANSI bytes of "Grüße €5" (Windows-1252) are shown on a code page 437
// console as the same characters, not as "Grⁿ▀e Ç5".
TEST(CliWinConsole, GetShowsTheAnsiTextOnAnOemConsole)
{
    ASSERT_EQ(::GetACP(), 1252u) << "the rig's Wine runs with Windows-1252 as its ANSI code page";
    ConsoleRun console;
    ASSERT_TRUE(console.ready) << "no console: " << ::GetLastError();
    ASSERT_EQ(::GetConsoleOutputCP(), 437u);
    rig::module(kCom, "data=" + rig::hex("Gr\xFC\xDF" "e \x80" "5"));
    EXPECT_EQ(console.run({"get", kPort}), 0u);
    const std::wstring shown = console.screen();
    EXPECT_NE(shown.find(L"Gr\u00FC\u00DFe \u20AC5"), std::wstring::npos) << narrow(shown);
}

// What is typed on a code page 437 console is stored as the window stores
// it: in the ANSI code page (47 72 FC DF 65), not as OEM bytes (47 72 81 E1 65).
TEST(CliWinConsole, SetStoresTypedTextInTheAnsiCodePage)
{
    ConsoleRun console;
    ASSERT_TRUE(console.ready) << "no console: " << ::GetLastError();
    rig::module(kCom);
    ASSERT_TRUE(console.type(L"Gr\u00FC\u00DFe\r"));
    EXPECT_EQ(console.run({"set", kPort, "-"}), 0u) << narrow(console.screen());
    ASSERT_TRUE(rig::waitForLines(kCom, 1, 3000));
    EXPECT_EQ(rig::received(kCom), "$KE,UD,SET,Gr\xFC\xDF" "e\r\n");
}

TEST(CliWinPorts, ListsTheRegistrysPortsWithoutOpeningThem)
{
    // Windows' serial driver lists its ports under SERIALCOMM; Wine's
    // mountmgr, which would, is off in the rig, so the test stages the entry.
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                                KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char value[] = "COM7";
    ASSERT_EQ(::RegSetValueExA(key, "\\Device\\Serial6", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
              ERROR_SUCCESS);
    rig::module(kCom);
    const CliRun run = runCli({"ports"});
    const CliRun json = runCli({"--json", "ports"});
    ::RegDeleteValueA(key, "\\Device\\Serial6");
    ::RegCloseKey(key);

    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_NE(run.out.find("7\t\\\\.\\COM7\tserial port (\\Device\\Serial6)\n"), std::string::npos) << run.out;
    EXPECT_NE(json.out.find("{\"type\":\"7\",\"name\":\"COM7\",\"device\":\"\\\\\\\\.\\\\COM7\""), std::string::npos) << json.out;
    EXPECT_EQ(rig::holders(kCom), 0) << "nothing opened the port";
    EXPECT_EQ(rig::received(kCom), "") << "listing sends nothing";
}

// Keep or refuse: "Łódź" given as DATA is refused with exit 2, naming the
// character, before the port is opened (main()'s char* arguments stored
// "Lodz" with exit 0).
TEST(CliWinKeepOrRefuse, ArgumentWithNoAnsiByteIsRefused)
{
    ASSERT_EQ(::GetACP(), 1252u);
    rig::module(kCom);
    const CliRun run = runCliWide({L"set", wide(kPort, CP_ACP), L"\u0141\u00F3d\u017A"});
    EXPECT_EQ(run.exitCode, 2u) << run.err;
    EXPECT_NE(run.err.find("\"\xC5\x81\" at 1 has no byte in code page 1252"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Data holds a character that cannot be sent"), std::string::npos) << run.err;
    const CliRun json = runCliWide({L"--json", L"set", wide(kPort, CP_ACP), L"ab\u03A9"});
    EXPECT_EQ(json.exitCode, 2u);
    EXPECT_NE(json.out.find("\\\"\xCE\xA9\\\" at 3 has no byte in code page 1252"), std::string::npos) << json.out;
    EXPECT_EQ(rig::holders(kCom), 0);
    EXPECT_EQ(rig::received(kCom), "") << "nothing was sent";
    // What the code page holds is stored as its bytes, as before.
    ASSERT_EQ(runCliWide({L"set", wide(kPort, CP_ACP), L"Gr\u00FC\u00DFe \u20AC5"}).exitCode, 0u);
    ASSERT_TRUE(rig::waitForLines(kCom, 1, 3000));
    EXPECT_EQ(rig::received(kCom), "$KE,UD,SET,Gr\xFC\xDF" "e \x80" "5\r\n");
}

// A port given as Windows names it, \\.\COM7, is port 7.
TEST(CliWinKeepOrRefuse, DeviceNameOpens)
{
    rig::module(kCom, "data=" + rig::hex("x"));
    const CliRun run = runCli({"get", "\\\\.\\COM" + std::to_string(kCom)});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out, "x\n");
}

// The Windows ways to ask for help.
TEST(CliWinHelp, SlashQuestionMarkAndDashH)
{
    for (const char* ask : {"/?", "-h", "--help"}) {
        const CliRun run = runCli({ask});
        EXPECT_EQ(run.exitCode, 0u) << ask;
        EXPECT_EQ(run.out.rfind("Usage: project1-cli", 0), 0u) << ask << ": " << run.out;
        EXPECT_NE(run.out.find("CR LF"), std::string::npos) << "the help says how lines end";
    }
}

// The same refusal for a line typed on a console.
TEST(CliWinConsole, TypedLineWithNoAnsiByteIsRefused)
{
    ConsoleRun console;
    ASSERT_TRUE(console.ready) << "no console: " << ::GetLastError();
    rig::module(kCom);
    ASSERT_TRUE(console.type(L"\u0141\u00F3d\u017A\r"));
    EXPECT_EQ(console.run({"set", kPort, "-"}), 2u) << narrow(console.screen());
    const std::wstring shown = console.screen();
    EXPECT_NE(shown.find(L"\"\u0141\" at 1 has no byte in code page 1252"), std::wstring::npos) << narrow(shown);
    EXPECT_EQ(rig::holders(kCom), 0);
    EXPECT_EQ(rig::received(kCom), "");
}

// One module, one rendering: `get` on a console and `--json get` show what
// the window shows (tests/windows/window_win_test.cpp) and what the Linux
// program shows.
class CliWinRenderings : public ::testing::TestWithParam<renderings::Row> {};

TEST_P(CliWinRenderings, GetOnAConsoleAndJsonAgree)
{
    const renderings::Row& row = GetParam();
    rig::module(kCom, "data=" + rig::hex(row.bytes));
    const CliRun json = runCli({"--json", "get", kPort});
    EXPECT_NE(json.out.find(",\"data\":\"" + row.shown + "\""), std::string::npos) << json.out;
    ConsoleRun console;
    ASSERT_TRUE(console.ready) << "no console: " << ::GetLastError();
    rig::module(kCom, "data=" + rig::hex(row.bytes));
    EXPECT_EQ(console.run({"get", kPort}), 0u);
    const std::wstring screen = console.screen();
    EXPECT_EQ(screen.rfind(wide(row.shown, CP_UTF8), 0), 0u) << narrow(screen);
}

INSTANTIATE_TEST_SUITE_P(Table, CliWinRenderings, ::testing::ValuesIn(renderings::kRows),
                         [](const auto& row) { return std::string(row.param.label); });

} // namespace

// run and report on Windows, with SQLite built in: three ports at once, one
// module on each, then the record as CSV.
TEST(CliWinRun, ThreeModulesOnThreePortsThenTheReportAsCsv)
{
    char temp[MAX_PATH] = {};
    ASSERT_GT(::GetTempPathA(sizeof temp, temp), 0u);
    const std::string db = std::string(temp) + "project1-win-run.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"})
        ::DeleteFileA((db + suffix).c_str());
    const int coms[] = {21, 22, 23};
    for (const int com : coms)
        rig::module(com);
    const CliRun run = runCli({"run", "21", "22", "23", "--db", db, "--serial", "W-{n:03}", "--count", "3"});
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_NE(run.out.find("Passed 3, failed 0"), std::string::npos) << run.out << run.err;

    // Each module got a value of its own, and the record says which.
    std::vector<std::string> stored;
    for (const int com : coms) {
        const std::string got = rig::received(com);
        const auto at = got.find("$KE,UD,SET,");
        ASSERT_NE(at, std::string::npos) << "COM" << com << ": " << got;
        stored.push_back(got.substr(at + 11, 5));
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"W-001", "W-002", "W-003"}));

    const CliRun report = runCli({"report", "--db", db, "--csv", "--outcome", "pass"});
    EXPECT_EQ(report.exitCode, 0u) << report.err;
    EXPECT_EQ(report.out.rfind("id,run_id,started_at,finished_at,station,operator,program_version,port,device,", 0), 0u)
        << report.out;
    for (const int com : coms) {
        const auto row = report.out.find("," + std::to_string(com) + ",\\\\.\\COM" + std::to_string(com) + ",serial,");
        EXPECT_NE(row, std::string::npos) << "no row for COM" << com << " in:\n" << report.out;
    }
    for (const char* value : {",W-001,", ",W-002,", ",W-003,"})
        EXPECT_NE(report.out.find(value), std::string::npos) << value << " not in:\n" << report.out;
    for (const char* suffix : {"", "-wal", "-shm"})
        ::DeleteFileA((db + suffix).c_str());
}

TEST(CliWinRun, PostgresqlIsNotAvailableOnWindowsYet)
{
    const CliRun run = runCli({"run", "21", "--db", "postgresql://db.example/runs", "--value", "x"});
    EXPECT_EQ(run.exitCode, 11u) << run.err;
    EXPECT_NE(run.err.find("PostgreSQL is not available on Windows yet"), std::string::npos) << run.err;
    const CliRun help = runCli({"--help"});
    EXPECT_NE(help.out.find("PostgreSQL (postgresql://...) is not available on Windows yet."), std::string::npos)
        << help.out;
}

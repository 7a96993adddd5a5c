// project1-cli.exe, the Windows console program, run under Wine against the
// simulated module behind the rig's COM numbers: the exchange, the exit
// codes and the port list.
#include "rigclient.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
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

// Runs the program; a run longer than 10 s is ended and fails the test.
CliRun runCli(const std::vector<std::string>& args, const std::string& input = {})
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

    std::string commandLine = "\"" + programPath() + "\"";
    for (const std::string& a : args)
        commandLine += " \"" + a + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    const auto start = std::chrono::steady_clock::now();
    const BOOL created = ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (!created) {
        ADD_FAILURE() << "CreateProcessA " << commandLine << ": " << ::GetLastError();
        for (HANDLE h : {inWrite, outRead, errRead})
            ::CloseHandle(h);
        return run;
    }
    DWORD written = 0;
    if (!input.empty()) {
        EXPECT_TRUE(::WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, nullptr));
    }
    ::CloseHandle(inWrite);
    // The outputs are short: they fit the pipes until the program has ended.
    if (::WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 99);
        ::WaitForSingleObject(process.hProcess, 5000);
        ADD_FAILURE() << "project1-cli hung: " << commandLine;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::GetExitCodeProcess(process.hProcess, &run.exitCode);
    run.out = drain(outRead);
    run.err = drain(errRead);
    for (HANDLE h : {outRead, errRead, process.hProcess, process.hThread})
        ::CloseHandle(h);
    return run;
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
                       "\"exit_code\":0,\"message\":\"\",\"reason\":\"\",\"data\":\"a,b $#\","
                       "\"data_hex\":\"612c62202423\"}\n");
    EXPECT_EQ(rig::received(kCom), "$KE,UD,SET,a,b $#\r\n$KE,UD,GET\r\n");
    EXPECT_EQ(rig::holders(kCom), 0) << "the port is closed when the program ends";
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

} // namespace

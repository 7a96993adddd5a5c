// project1-cli run as a program against the simulated module on a
// pseudo-terminal: each outcome, its exit code, what goes to standard output
// and to standard error, and that nothing waits longer than the time-outs.
// Every outcome is run a second time with --json, and its object read by a
// strict JSON parser.
#include "tools/simmodule.h"

#include "ptypair.h"
#include "renderings.h"
#include "strictjson.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

// Runs the command-line program as a child process and checks its exit code, both output streams,
// its run time and what a simulated module holds afterwards. Most checks are rows of one table,
// and each row is run once as plain text and once with --json. For a row, ModuleOnPty starts the
// module on one side of a pseudo-terminal and puts the other side's path into the arguments,
// runCli spawns the program and gathers its output, and expectStored then reads and stops the
// module, so it has to come last. The single tests after the tables cover what a row cannot
// express, such as locked or full ports, traces and several runs against one module. Every run
// gets the same private XDG_RUNTIME_DIR.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What one run left behind. An exitCode of -1 remains only when the spawn failed; an exit status
// lies between 0 and 255, so no expected code can match it by chance.
struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    // Wall-clock time from just before the spawn until the child has been reaped, so program start
    // and exit count towards a row's limits.
    double seconds = 0;
};

// Where a run's standard output or error goes instead of the test's pipe.
struct Redirect {
    // Both paths are opened by the child, write-only and without creating anything. Null keeps the
    // pipe; with a path set, the matching string in CliRun stays empty. The text is not copied and
    // must live until the spawn.
    const char* out = nullptr;
    const char* err = nullptr;
    // The caller keeps this descriptor and closes it; the child gets a duplicate. The mark for
    // "none" is -1 because 0 is a valid descriptor.
    int in = -1; // a descriptor for standard input instead of the input pipe
};

// The program's per-user link folder ($XDG_RUNTIME_DIR/project1): the test's
// own, so that a module the user runs meanwhile is never listed here.
const std::string& runtimeFolder()
{
    // Made on the first call and kept until the test process ends, so the returned reference stays
    // valid and all runs see the same folder.
    static const TempDir folder;
    return folder.path();
}

// The test's environment with XDG_RUNTIME_DIR replaced by runtimeFolder().
std::vector<std::string> cliEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The name is compared together with its "=", so a longer name that merely starts with
        // XDG_RUNTIME_DIR is kept. The old entry has to go, not just be followed by the new one:
        // with two entries of one name, a lookup may find the first.
        if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0)
            env.emplace_back(*e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtimeFolder());
    return env;
}

// Runs the program with `args`, feeding `input` to its standard input; a
// run that takes longer than 10 s is killed and fails the test.
CliRun runCli(const std::vector<std::string>& args, const std::string& input = {}, Redirect redirect = {})
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's own pipe ends out of the child. If the child inherited in[1],
    // it would never see the end of its standard input. The duplicates made on descriptors 0, 1
    // and 2 do not carry the flag, so they survive the exec.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // File actions are carried out in the order they were added, so these replace the pipe ends
    // set just above. The unused pipe then has no writer left once the test closes its copy, and
    // the read loop sees its end at once.
    if (redirect.out)
        posix_spawn_file_actions_addopen(&actions, 1, redirect.out, O_WRONLY, 0);
    if (redirect.err)
        posix_spawn_file_actions_addopen(&actions, 2, redirect.err, O_WRONLY, 0);
    if (redirect.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, redirect.in, 0);
    // The program's path is also argv[0]. This vector must not grow once pointers into its strings
    // have been taken below, or argv would point to freed memory.
    std::vector<std::string> all{PROJECT1_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    // The spawn finds the end of the arguments by this null pointer, and the end of the
    // environment by the one pushed to envp.
    argv.push_back(nullptr);
    // Held in a local variable because envp only points into these strings; a temporary would be
    // gone before the spawn reads them.
    std::vector<std::string> envText = cliEnvironment();
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    CliRun run;
    const auto start = Clock::now();
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno, hence the
    // value is kept for the failure message.
    const int spawned = ::posix_spawn(&pid, PROJECT1_CLI, &actions, nullptr, argv.data(), envp.data());
    // The child's pipe ends are closed here right after the spawn. While this process still held
    // out[1] or err[1], the loop below would never read an end of output and would run into the 10
    // s limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Without a child there is no valid pid to kill or wait for, so the run ends here with
    // exitCode still -1.
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << PROJECT1_CLI << ": " << spawned;
        return run;
    }
    // All input is written before any output is read, which suits the short inputs used here: they
    // fit into a pipe's buffer. Closing in[1] afterwards is what gives the program its end of
    // input, also when the input is empty.
    if (!input.empty()) {
        EXPECT_TRUE(writeAll(in[1], input));
    }
    ::close(in[1]);

    bool killed = false;
    // Both pipes are watched together. Reading one to its end first could leave the child blocked
    // on the other once that pipe's buffer is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // Counts the pipes that have not reached their end; the loop finishes when both have.
    int open = 2;
    while (open > 0) {
        // Recomputed on each turn from the fixed start, so a child that keeps writing cannot
        // stretch the limit: 3 s after the start, about 7000 ms are left. The check for zero or
        // less also keeps a negative number from poll, which would take it as "wait without
        // limit".
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + std::chrono::seconds(10) - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            // Only noted here and reported after the child is reaped, so that a hung run leaves no
            // process behind.
            killed = true;
            break;
        }
        // When the time runs out poll returns 0 with no events set; nothing is read, and the next
        // turn finds no time left and kills the child. An interrupted poll is not an error and the
        // loop goes on.
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe is marked by descriptor -1, which poll skips. Any event leads to a
            // read, not just POLLIN: a pipe whose writer has gone may report only a hang-up, and
            // the read returning 0 is what ends it.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            // One read per pipe and turn is enough: whatever does not fit into the buffer makes
            // the next poll return at once.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // Appended with its length, so zero bytes in the output are kept.
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes what a break out of the loop left open; pipes that reached their end are already at
    // -1.
    for (const auto& p : fds) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(killed) << "project1-cli hung";
    // A death by signal is given as 128 plus the signal number, as shells do: SIGKILL (9) gives
    // 137, well away from the program's own codes 0 to 9.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// One row of the table. Rows are written by position, so the order of the fields matters, and a
// row that needs atLeast must give json as well. The plain test compares out, err and both times;
// the JSON test compares json instead, and expects standard error to be empty. Both check exitCode
// and stored.
struct Case {
    // Also becomes the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    std::optional<sim::ModuleOptions> module; // none: no module behind the port
    std::vector<std::string> args;            // "PTY" stands for the module's port
    std::string input;
    int exitCode;
    std::string out;
    std::string err;
    // An empty optional means the module must hold nothing at the end, as after a refused set.
    // Without a module the value is not looked at.
    std::optional<std::string> stored; // what the module holds afterwards
    // An upper bound the run must stay below. Rows that wait out or may need the 1-second reply
    // time-out have 2.5, while those refused before any exchange have 0.5 or 1.0.
    double atMost;                     // seconds
    // Values are written as show() gives them: "true" for a boolean, "null" for a JSON null, and
    // "(missing)" for a field that must not be there at all.
    Fields json = {};                  // fields the --json object must hold as well
    // Rows that wait for the 1-second time-out use 0.9, which leaves a little room in the
    // measurement but still fails a program that gives up early.
    double atLeast = 0;                // seconds: a time-out that must be waited out
};

// GoogleTest finds this function through the argument's namespace and prints the label in failure
// messages instead of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// A module in its default mode that starts with `data`; std::nullopt gives one that has never been
// set.
sim::ModuleOptions holding(std::optional<std::string> data)
{
    sim::ModuleOptions o;
    o.initialData = std::move(data);
    return o;
}

// A module that starts without data and answers as `mode` says. It still stores what it is sent:
// the row set_verify_other_data expects "abc" to be stored although each answer is "#UD,old".
sim::ModuleOptions behaving(sim::ModuleOptions::Mode mode, std::string reply = {})
{
    sim::ModuleOptions o;
    o.mode = mode;
    o.fixedReply = std::move(reply);
    return o;
}

const std::string kNoAnswer =
    "The module did not answer within 1 second. Check that it is switched on, "
    "connected to this port, and set to 9600 bit/s.\n";
const std::string kShortAnswer =
    "The module's answer was too short to hold any data (fewer than 6 bytes): another device may be on this port, "
    "or the line is disturbed.\n";
// Has no line end, unlike its neighbours, because it is also used after other text on the same
// line; the rows add the "\n".
const std::string kMalformed =
    "It does not begin with \"#UD,\" and end with CR LF: another device may be answering on this port, or the line "
    "is disturbed.";
// The limit is pinned from both sides by the rows with 899 and 900 bytes. With "$KE,UD,SET," (11
// bytes) and CR LF, 899 bytes of data make a line of 912. In the literal, the space after \xA9
// ends the escape; a hex digit there would be read as part of it.
const std::string kTooLongReason =
    "DATA holds 900 bytes, and at most 899 fit (at 9600 bit/s the line carries no more within the port's "
    "1-second write time-out). A letter such as \xC3\xA9 takes two bytes, some signs three or four. Store a shorter text.\n";
const std::string kTryHelp = "Try 'project1-cli --help'.\n";
const std::string kEmptyReason = "DATA is empty. Give the text to store in the module.\n";
// The 9 is the length of "#UD,hello", so rows that use this text must send a reply of exactly that
// many bytes. The JSON reason is the same text without its last newline, which is why the rows cut
// one character off.
const std::string kCut9 = "The reply was cut: 9 bytes came, without the CR LF that ends the module's answer, so this may be "
                          "only its start. Check the line, then press Get Data again.\n";
const std::string kNotSetReason = "DATA begins with NOTSET, and the module's answer would then begin like its answer for no "
                                  "data: Get Data would say \"Module is empty. No data at present.\" Put something before NOTSET.\n";
// "Character 2" belongs to the input "ab\0cd": two characters stand before the zero byte.
const std::string kZeroByteReason = "DATA has a zero byte after character 2, and the module's answer ends the data at a zero "
                                    "byte: it could never be read back whole. Remove it.\n";

// The exit code is the index, so the order of the names is part of the contract: 2 gives
// "bad-usage", 5 gives "no-reply". A code outside 0 to 9 gives "?", which equals none of the
// names.
const char* outcomeFor(int code)
{
    static const char* const names[] = {"done",         "module-empty", "bad-usage",       "cannot-open",
                                        "write-failed", "no-reply",     "short-reply",     "malformed-reply",
                                        "verify-differs", "output-failed"};
    return code >= 0 && code < 10 ? names[code] : "?";
}

// A JSON value as the table writes it: strings as their text, the rest as JSON.
std::string show(const strictjson::Value& v)
{
    using T = strictjson::Value::Type;
    switch (v.type) {
    case T::Null: return "null";
    case T::Bool: return v.boolean ? "true" : "false";
    // JSON numbers are compared as whole numbers, so an exit_code of 5 is shown as "5" and not
    // "5.000000".
    case T::Number: return std::to_string(static_cast<long long>(v.number));
    case T::String: return v.text;
    // Arrays and objects are shown by kind only; a test that cares about their contents has to
    // look at the value itself.
    case T::Array: return "[array]";
    case T::Object: return "{object}";
    }
    return "?";
}

// The one object of a --json run, read strictly; fails the test otherwise.
strictjson::Value parsedObject(const std::string& out)
{
    std::string error;
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "one object, then a newline";
    const auto v = strictjson::parse(out, &error);
    EXPECT_TRUE(v.has_value()) << error << "\n" << out;
    // A failed EXPECT does not end the test, so the empty optional must not be dereferenced here.
    // The caller goes on with a default value.
    if (!v)
        return {};
    EXPECT_EQ(v->type, strictjson::Value::Type::Object) << out;
    return *v;
}

// Keeps an absent field apart from a null one. A plain set has read_back "(missing)", while
// --verify against an empty module has it as "null".
std::string field(const strictjson::Value& object, const std::string& name)
{
    const strictjson::Value* v = object.find(name);
    return v ? show(*v) : "(missing)";
}

// Members are made in the order declared and destroyed in reverse: pty comes first because the
// module needs its master side, and goes last.
struct ModuleOnPty {
    PtyPair pty;
    std::optional<sim::Module> module;

    explicit ModuleOnPty(const std::optional<sim::ModuleOptions>& options)
    {
        if (options) {
            // The module works on its own duplicate, so the pair keeps its descriptor whatever the
            // module does with the one it was given. Without options only the pseudo-terminal
            // exists and nobody answers on it.
            module.emplace(::dup(pty.master()), *options);
            module->start();
        }
    }
    // Works on a copy, so the row is left as it is for the second test. Each argument that is
    // exactly "PTY" is replaced, data included, so a row cannot use that word as its data.
    std::vector<std::string> args(std::vector<std::string> args) const
    {
        for (auto& a : args) {
            if (a == "PTY")
                a = pty.slavePath();
        }
        return args;
    }
    // To be called after the run, and once, since it stops the module.
    void expectStored(const std::optional<std::string>& stored)
    {
        if (!module)
            return;
        // The module's thread may still be reading the line: wait for it.
        for (int i = 0; stored && i < 300 && module->storedData() != stored; ++i)
            ::usleep(10'000);
        // The loop above makes at most 300 waits of 10 ms, about 3 s, and ends as soon as the
        // value matches. With nothing expected it does not wait at all. The comparison is between
        // optionals, so "nothing stored" and an empty string are different results.
        EXPECT_EQ(module->storedData(), stored);
        module->stop();
    }
};

class CliOutcomes : public ::testing::TestWithParam<Case> {};

TEST_P(CliOutcomes, ExitCodeAndOutput)
{
    const Case& c = GetParam();
    // Started before the program, because the module's thread has to be there to answer the
    // request. With no module in the row, only the port exists.
    ModuleOnPty m(c.module);
    const CliRun run = runCli(m.args(c.args), c.input);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_LT(run.seconds, c.atMost);
    EXPECT_GE(run.seconds, c.atLeast);
    m.expectStored(c.stored);
}

TEST_P(CliOutcomes, JsonObjectAndNothingOnStandardError)
{
    const Case& c = GetParam();
    ModuleOnPty m(c.module);
    // Here --json stands before the command; other tests put it after, so both places are covered.
    std::vector<std::string> args{"--json"};
    const std::vector<std::string> rest = m.args(c.args);
    args.insert(args.end(), rest.begin(), rest.end());
    const CliRun run = runCli(args, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // With --json even failures and warnings go into the object, so the row's err text is not used
    // in this test.
    EXPECT_EQ(run.err, "");
    const strictjson::Value object = parsedObject(run.out);
    // The expected command is the first argument that does not begin with "--": for {"--strict",
    // "get", "PTY"} it is "get". An unknown command such as "erase" is expected back as typed, and
    // a row with no command expects JSON null.
    const auto command = std::find_if(c.args.begin(), c.args.end(), [](const std::string& a) { return !a.starts_with("--"); });
    EXPECT_EQ(field(object, "command"), command == c.args.end() ? "null" : *command);
    EXPECT_EQ(field(object, "outcome"), outcomeFor(c.exitCode));
    EXPECT_EQ(field(object, "exit_code"), std::to_string(c.exitCode));
    // Checks just the fields the row names; others may be present without failing the test.
    for (const auto& [name, value] : c.json)
        EXPECT_EQ(field(object, name), value) << name << " in " << run.out;
    m.expectStored(c.stored);
}

using Mode = sim::ModuleOptions::Mode;

// Each row gives label, module, arguments, input, exit code, both outputs, stored data and time
// limit, then optionally JSON fields and a least time. An example of how the two forms differ is
// get_bytes_unchanged: the byte E9 leaves the plain run as it came, while the JSON has it as C3 A9
// in data and as e9 in data_hex. Input with a zero byte needs std::string with a length, 6 for
// "ab\0cd\n", since the literal alone would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOutcomes,
    ::testing::Values(
        Case{"get_data", holding("hello"), {"get", "PTY"}, "", 0, "hello\n", "", "hello", 2.5,
             {{"data", "hello"}, {"data_hex", "68656c6c6f"}, {"well_formed", "true"}, {"message", ""}}},
        Case{"get_module_empty", holding(std::nullopt), {"get", "PTY"}, "", 1, "", "Module is empty. No data at present.\n", std::nullopt, 2.5,
             {{"message", "Module is empty. No data at present."}, {"well_formed", "true"}, {"data", "(missing)"}}},
        Case{"get_no_reply", behaving(Mode::Silent), {"get", "PTY"}, "", 5, "", "Read Data Fail #1\n" + kNoAnswer, std::nullopt, 2.5,
             {{"message", "Read Data Fail #1"}, {"well_formed", "(missing)"}}, 0.9},
        Case{"get_short_reply", behaving(Mode::FixedReply, "#UD"), {"get", "PTY"}, "", 6, "", "Read Data Fail #2\n" + kShortAnswer,
             std::nullopt, 2.5, {{"message", "Read Data Fail #2"}, {"well_formed", "false"}}},
        Case{"get_bytes_unchanged", behaving(Mode::FixedReply, "#UD,caf\xE9 \x01\r\n"), {"get", "PTY"}, "", 0, "caf\xE9 \x01\n", "",
             std::nullopt, 2.5, {{"data", "caf\xC3\xA9 \x01"}, {"data_hex", "636166e92001"}}},
        // Replies the module never sends: told, on standard error and in the
        // JSON; the data is still given, as the window shows it.
        Case{"get_reply_from_another_device", behaving(Mode::FixedReply, "OK: hello\r\n"), {"get", "PTY"}, "", 0, "hello\n",
             "project1-cli: warning: Reply not well formed: " + kMalformed + "\n", std::nullopt, 2.5,
             {{"well_formed", "false"}, {"data", "hello"}}},
        // A reply that no CR LF ended: all that came, and word that it was cut.
        Case{"get_reply_without_crlf_waits_the_time_out", behaving(Mode::FixedReply, "#UD,hello"), {"get", "PTY"}, "", 0, "hello\n",
             kCut9, std::nullopt, 2.5, {{"well_formed", "false"}, {"data", "hello"}, {"reason", kCut9.substr(0, kCut9.size() - 1)}}, 0.9},
        Case{"get_strict_refuses_a_cut_reply", behaving(Mode::FixedReply, "#UD,hello"), {"--strict", "get", "PTY"}, "", 7, "",
             "Reply cut short\n" + kCut9, std::nullopt, 2.5, {{"message", "Reply cut short"}, {"data", "hello"}}, 0.9},
        Case{"get_strict_refuses_a_malformed_reply", behaving(Mode::FixedReply, "OK: hello\r\n"), {"--strict", "get", "PTY"}, "", 7, "",
             "Reply not well formed\n" + kMalformed + "\n", std::nullopt, 2.5,
             {{"well_formed", "false"}, {"data", "hello"}, {"message", "Reply not well formed"}}},
        Case{"get_strict_takes_a_well_formed_reply", holding("hello"), {"get", "--strict", "PTY"}, "", 0, "hello\n", "", "hello", 2.5,
             {{"well_formed", "true"}}},
        Case{"get_strict_module_empty_malformed", behaving(Mode::FixedReply, "#UD,NOTSET"), {"--strict", "get", "PTY"}, "", 7, "",
             "Reply not well formed\n" + kMalformed + "\n", std::nullopt, 2.5, {{"well_formed", "false"}}},
        Case{"set_data", holding(std::nullopt), {"set", "PTY", "abc"}, "", 0, "", "Data has been sended to module\n", "abc", 2.5,
             {{"data", "abc"}, {"message", "Data has been sended to module"}, {"read_back", "(missing)"}}},
        Case{"set_data_with_comma_and_spaces", holding(std::nullopt), {"set", "PTY", " a,b "}, "", 0, "", "Data has been sended to module\n", " a,b ", 2.5},
        Case{"set_from_stdin", holding(std::nullopt), {"set", "PTY", "-"}, "from a file\n", 0, "", "Data has been sended to module\n", "from a file", 2.5,
             {{"data", "from a file"}}},
        Case{"set_from_stdin_crlf", holding(std::nullopt), {"set", "PTY", "-"}, "dos line\r\n", 0, "", "Data has been sended to module\n", "dos line", 2.5},
        Case{"set_from_stdin_without_line_end", holding(std::nullopt), {"set", "PTY", "-"}, "no end", 0, "", "Data has been sended to module\n", "no end", 2.5},
        Case{"set_from_stdin_two_lines_refused", holding(std::nullopt), {"set", "PTY", "-"}, "from a file\nsecond line\n", 2, "",
             "project1-cli: standard input holds more than one line\n" + kTryHelp, std::nullopt, 1.0,
             {{"message", "standard input holds more than one line"}}},
        Case{"set_from_stdin_cr_inside_refused", holding(std::nullopt), {"set", "PTY", "-"}, "a\rb\n", 2, "",
             "project1-cli: standard input holds more than one line\n" + kTryHelp, std::nullopt, 1.0},
        Case{"set_from_stdin_empty_line", holding(std::nullopt), {"set", "PTY", "-"}, "\n", 2, "", "No Data to write\n" + kEmptyReason, std::nullopt, 1.0},
        Case{"set_data_starting_with_dashes", holding(std::nullopt), {"set", "--", "PTY", "--x"}, "", 0, "", "Data has been sended to module\n", "--x", 2.5},
        Case{"set_empty_refused", holding(std::nullopt), {"set", "PTY", ""}, "", 2, "", "No Data to write\n" + kEmptyReason, std::nullopt, 1.0,
             {{"message", "No Data to write"}, {"data", ""}}},
        Case{"set_line_break_refused", holding(std::nullopt), {"set", "PTY", "a\nb"}, "", 2, "",
             "Data must not contain line breaks\nDATA has a line break after character 1, and a line break would end the module's "
             "line early. Remove it, keeping the text on one line.\n", std::nullopt, 1.0},
        // Data that could never be read back as it was stored.
        Case{"set_notset_refused", holding(std::nullopt), {"--verify", "set", "PTY", "NOTSET-serial-42"}, "", 2, "",
             "Data must not begin with NOTSET\n" + kNotSetReason, std::nullopt, 1.0, {{"message", "Data must not begin with NOTSET"}}},
        Case{"set_zero_byte_from_stdin_refused", holding(std::nullopt), {"set", "PTY", "-"}, std::string("ab\0cd\n", 6), 2, "",
             "Data must not contain zero bytes\n" + kZeroByteReason, std::nullopt, 1.0, {{"message", "Data must not contain zero bytes"}}},
        Case{"set_too_long_refused", holding(std::nullopt), {"set", "PTY", std::string(900, 'x')}, "", 2, "", "Data is too long\n" + kTooLongReason,
             std::nullopt, 1.0, {{"message", "Data is too long"}}},
        Case{"set_longest_data_sent", holding(std::nullopt), {"set", "PTY", std::string(899, 'x')}, "", 0, "", "Data has been sended to module\n",
             std::string(899, 'x'), 3.0},
        Case{"set_empty_stdin_refused", holding(std::nullopt), {"set", "PTY", "-"}, "", 2, "",
             "project1-cli: no line on standard input\n" + kTryHelp, std::nullopt, 1.0},
        // Refused data is judged before the port: a missing port does not change the answer.
        Case{"set_too_long_refused_on_a_missing_port", std::nullopt, {"set", "/nonexistent/ttyUSB7", std::string(900, 'x')}, "", 2, "",
             "Data is too long\n" + kTooLongReason, std::nullopt, 0.5, {{"device", ""}}},
        Case{"set_line_break_refused_on_a_missing_port", std::nullopt, {"set", "/nonexistent/ttyUSB7", "a\r\nb"}, "", 2, "",
             "Data must not contain line breaks\nDATA has a line break after character 1, and a line break would end the module's "
             "line early. Remove it, keeping the text on one line.\n", std::nullopt, 0.5},
        Case{"set_verify_reads_back_the_same", holding(std::nullopt), {"--verify", "set", "PTY", "abc"}, "", 0, "",
             "Data has been sended to module\n", "abc", 2.5,
             {{"data", "abc"}, {"read_back", "abc"}, {"read_back_hex", "616263"}, {"well_formed", "true"}}},
        Case{"set_verify_other_data", behaving(Mode::FixedReply, "#UD,old\r\n"), {"set", "--verify", "PTY", "abc"}, "", 8, "",
             "Data has been sended to module\nData read back differs\nThe module holds other data than was sent.\n", "abc", 2.5,
             {{"data", "abc"}, {"read_back", "old"}, {"message", "Data read back differs"}}},
        Case{"set_verify_module_empty", behaving(Mode::FixedReply, "#UD,NOTSET\r\n"), {"set", "--verify", "PTY", "abc"}, "", 8, "",
             "Data has been sended to module\nData read back differs\nThe module reads back empty.\n", "abc", 2.5,
             {{"read_back", "null"}, {"read_back_hex", "null"}}},
        Case{"set_verify_malformed", behaving(Mode::FixedReply, "OK: abc\r\n"), {"set", "--verify", "PTY", "abc"}, "", 8, "",
             "Data has been sended to module\nData read back differs\nThe reply read back is not well formed. " + kMalformed + "\n", "abc", 2.5,
             {{"read_back", "abc"}, {"well_formed", "false"}}},
        Case{"set_verify_no_reply", behaving(Mode::Silent), {"set", "--verify", "PTY", "abc"}, "", 5, "",
             "Data has been sended to module\nRead Data Fail #1\n" + kNoAnswer, "abc", 2.5, {{"message", "Read Data Fail #1"}}},
        Case{"get_missing_device", std::nullopt, {"get", "/nonexistent/ttyUSB7"}, "", 3, "",
             "Error. Can`t Open port\n/nonexistent/ttyUSB7 does not exist. Check the name, and that the adapter is plugged in.\n", std::nullopt, 0.5,
             {{"device", "/nonexistent/ttyUSB7"}, {"port", "/nonexistent/ttyUSB7"}}},
        Case{"set_not_a_serial_device", std::nullopt, {"set", "/dev/null", "abc"}, "", 3, "",
             "Error. Can`t Open port\n/dev/null is not a serial port. Choose a serial device, such as /dev/ttyUSB0.\n", std::nullopt, 0.5},
        Case{"get_port_text_names_nothing", std::nullopt, {"get", "abc"}, "", 3, "",
             "Error. Can`t Open port\nThe port given is neither a port number nor a device path. Type the port's number "
             "(1 is the first serial port, /dev/ttyS0; COM3 works too) or a path starting with /, such as /dev/ttyUSB0.\n", std::nullopt, 0.5},
        Case{"no_command", std::nullopt, {}, "", 2, "", "project1-cli: a command is needed: ports, get or set\n" + kTryHelp, std::nullopt, 0.5},
        Case{"unknown_command", std::nullopt, {"erase", "1"}, "", 2, "", "project1-cli: unknown command erase\n" + kTryHelp, std::nullopt, 0.5,
             {{"message", "unknown command erase"}}},
        Case{"get_without_port", std::nullopt, {"get"}, "", 2, "", "project1-cli: usage: get PORT\n" + kTryHelp, std::nullopt, 0.5,
             {{"message", "usage: get PORT"}, {"port", "(missing)"}}},
        Case{"set_without_data", std::nullopt, {"set", "PTY"}, "", 2, "", "project1-cli: usage: set PORT DATA\n" + kTryHelp, std::nullopt, 0.5},
        Case{"ports_with_an_argument", std::nullopt, {"ports", "1"}, "", 2, "", "project1-cli: ports takes no arguments\n" + kTryHelp, std::nullopt, 0.5},
        Case{"strict_with_set", std::nullopt, {"set", "--strict", "PTY", "abc"}, "", 2, "", "project1-cli: --strict goes with get\n" + kTryHelp, std::nullopt, 0.5},
        Case{"verify_with_get", holding("x"), {"get", "--verify", "PTY"}, "", 2, "", "project1-cli: --verify goes with set\n" + kTryHelp, "x", 0.5},
        Case{"unknown_option", std::nullopt, {"get", "--fast", "1"}, "", 2, "", "project1-cli: unknown option --fast\n" + kTryHelp, std::nullopt, 0.5,
             {{"message", "unknown option --fast"}}}),
    [](const auto& row) { return std::string(row.param.label); });

// Output that is lost is a failure of its own, with a line on standard error.
struct OutputCase {
    const char* label;
    std::vector<std::string> args; // "PTY": a module holding "hello"
    // Written as {out, err}; a null entry keeps that stream on the test's pipe.
    Redirect redirect;
    std::string err; // what standard error must hold (when it is not redirected)
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.label; }

class CliOutputLost : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CliOutputLost, GivesItsOwnExitCode)
{
    const OutputCase& c = GetParam();
    // Started for all rows, also those that never touch a port, so that the stored value can be
    // checked the same way each time.
    ModuleOnPty m(holding("hello"));
    const CliRun run = runCli(m.args(c.args), {}, c.redirect);
    // The lost output decides the code even when the command had failed already: a get on a
    // missing port otherwise gives 3, but with its message lost it gives 9.
    EXPECT_EQ(run.exitCode, 9);
    // With standard error redirected the pipe receives nothing, so those rows expect an empty
    // string.
    EXPECT_EQ(run.err, c.err);
    // A set whose messages were lost has still stored its data. The command is looked for third
    // from the end: {"set", "PTY", "abc"} finds "set" and expects "abc", {"--json", "get", "PTY"}
    // finds "--json" and expects "hello". The size is tested first because size() - 3 would wrap
    // round for shorter lists.
    m.expectStored(c.args.size() > 2 && c.args[c.args.size() - 3] == "set" ? std::optional<std::string>("abc") : std::optional<std::string>("hello"));
}

// The last part is the system's text for ENOSPC, the error that each write to /dev/full gives.
const std::string kStdoutFull = "project1-cli: cannot write standard output: No space left on device\n";

// The first four rows lose standard output and must say so on standard error. The last two lose
// standard error itself, so the exit code alone can tell.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOutputLost,
    ::testing::Values(OutputCase{"get_to_a_full_disk", {"get", "PTY"}, {"/dev/full", nullptr}, kStdoutFull},
                      OutputCase{"json_get_to_a_full_disk", {"--json", "get", "PTY"}, {"/dev/full", nullptr}, kStdoutFull},
                      OutputCase{"ports_to_a_full_disk", {"--json", "ports"}, {"/dev/full", nullptr}, kStdoutFull},
                      OutputCase{"help_to_a_full_disk", {"--help"}, {"/dev/full", nullptr}, kStdoutFull},
                      OutputCase{"set_messages_to_a_full_disk", {"set", "PTY", "abc"}, {nullptr, "/dev/full"}, ""},
                      OutputCase{"get_failure_to_a_full_disk", {"get", "/nonexistent/ttyUSB7"}, {nullptr, "/dev/full"}, ""}),
    [](const auto& row) { return std::string(row.param.label); });

// A person at a terminal types one line and presses Enter: that line is the
// data, without waiting for the end of the input.
TEST(Cli, SetFromATerminalTakesTheLineTyped)
{
    PtyPair terminal;
    // Sent before the program starts; the terminal keeps the line until it is read.
    ASSERT_TRUE(terminal.send("typed line\n"));
    Redirect redirect;
    // The pair stays open during the run, so no end of input ever comes. A program that waited for
    // one would be killed after 10 s.
    redirect.in = terminal.slave();
    // The port does not exist, so no module is needed: exit code 3 shows that the data was
    // accepted and the program went on to the port, and the object still tells which data it had
    // read.
    const CliRun run = runCli({"--json", "set", "/nonexistent/ttyUSB7", "-"}, {}, redirect);
    EXPECT_EQ(run.exitCode, 3) << run.out;
    EXPECT_EQ(field(parsedObject(run.out), "data"), "typed line");
}

// Refused data never opens the port: one that another program holds locked
// would otherwise give "Can`t Open port" (exit 3).
TEST(Cli, RefusedDataNeverOpensThePort)
{
    PtyPair pty;
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    const int held = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock belongs to this open of the device, so it conflicts with one the program takes
    // through an open of its own.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Shows that the lock really stops the program with valid data. Without this the loop below
    // would prove nothing, as the port might have opened anyway.
    const CliRun control = runCli({"set", pty.slavePath(), "abc"});
    EXPECT_EQ(control.exitCode, 3) << "a port held by another program cannot be opened: " << control.err;
    // One value for each ground of refusal: empty, with a line break, and one byte over the limit
    // of 899.
    for (const std::string& data : {std::string(), std::string("a\nb"), std::string(900, 'x')}) {
        const CliRun run = runCli({"set", pty.slavePath(), data});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.err.find("Can`t Open port"), std::string::npos) << run.err;
    }
    ::close(held);
}

TEST(Cli, WriteThatCannotGoOutIsWriteFailed)
{
    // Nobody reads the far side and its queue is full: the SET line cannot
    // be written within the 1000 ms write time-out.
    PtyPair pty;
    const int flags = ::fcntl(pty.slave(), F_GETFL);
    // Non-blocking, so that a full queue ends the filling below with EAGAIN instead of hanging the
    // test. The flag belongs to this open of the device and does not pass to the program's own.
    ASSERT_EQ(::fcntl(pty.slave(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    // The kernel moves queued bytes into the far side's read buffer in the
    // background, which frees room again: fill until it stays full.
    for (int settled = 0; settled < 3;) {
        bool wrote = false;
        // Large pieces fill the queue quickly, then single bytes take up what room is left.
        // Otherwise the program's short SET line might still fit in.
        for (const std::size_t piece : {chunk.size(), std::size_t{1}}) {
            while (::write(pty.slave(), chunk.data(), piece) > 0)
                wrote = true;
            // The inner loop ends when a write fails; any other error means the port is broken and
            // not full.
            ASSERT_EQ(errno, EAGAIN);
        }
        // Counts rounds in a row, 50 ms apart, in which not one byte went in. A single byte
        // accepted starts the count again, and three quiet rounds end the filling.
        settled = wrote ? 0 : settled + 1;
        ::usleep(50'000);
    }
    const CliRun run = runCli({"set", pty.slavePath(), "abc"});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.out, "");
    // Only the first line is compared in full; of the reason after it, the next check asks for one
    // phrase.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "Write Data Fail") << run.err;
    EXPECT_NE(run.err.find("did not send the data within 1 second"), std::string::npos) << run.err;
    // The lower bound shows that the write time-out was really waited out and the failure did not
    // come from something quicker.
    EXPECT_GT(run.seconds, 0.9);
    EXPECT_LT(run.seconds, 3.5) << "the write time-out, and a close that does not wait on the stuck line";
}

TEST(Cli, JsonGivesOneObjectAndNothingOnStandardError)
{
    PtyPair pty;
    // The data has a two-byte character and quotation marks, so the expected text below shows
    // UTF-8 passed on as it is and quotes escaped with a backslash.
    sim::Module module(::dup(pty.master()), holding(std::string("caf\xC3\xA9 \"q\"")));
    module.start();
    CliRun run = runCli({"--json", "get", pty.slavePath()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // Compared as a whole, so the order of the fields and the lack of spaces are fixed too. In
    // data_hex, c3a9 is the two-byte character, 20 the space and 227122 the quoted q.
    EXPECT_EQ(run.out, "{\"command\":\"get\",\"port\":\"" + pty.slavePath() + "\",\"device\":\"" + pty.slavePath()
                           + "\",\"outcome\":\"done\",\"exit_code\":0,\"message\":\"\",\"reason\":\"\","
                             "\"well_formed\":true,\"data\":\"caf\xC3\xA9 \\\"q\\\"\",\"data_hex\":\"636166c3a920227122\"}\n");

    // Bytes that are not UTF-8 are the window's Windows-1252 characters, as
    // UTF-8; the exact bytes are in data_hex.
    module.stop();
    PtyPair other;
    // E9 followed by a space is not valid UTF-8. The text therefore becomes C3 A9 for E9 and E2 82
    // AC, the euro sign, for 80, while data_hex keeps 636166e92080.
    sim::Module latin(::dup(other.master()), holding(std::string("caf\xE9 \x80")));
    latin.start();
    run = runCli({"get", "--json", other.slavePath()});
    EXPECT_NE(run.out.find("\"data\":\"caf\xC3\xA9 \xE2\x82\xAC\",\"data_hex\":\"636166e92080\""), std::string::npos) << run.out;
    latin.stop();

    run = runCli({"--json", "get", "/nonexistent/ttyUSB7"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "");
    // A port that did not open leaves no reply to describe; the full comparison also shows that
    // data, data_hex and well_formed are absent.
    EXPECT_EQ(run.out, "{\"command\":\"get\",\"port\":\"/nonexistent/ttyUSB7\",\"device\":\"/nonexistent/ttyUSB7\","
                       "\"outcome\":\"cannot-open\",\"exit_code\":3,\"message\":\"Error. Can`t Open port\","
                       "\"reason\":\"/nonexistent/ttyUSB7 does not exist. Check the name, and that the adapter is plugged in.\"}\n");
}

// --trace: each line sent and received, with its ms from the start, as text
// and hex on standard error (the data alone still on standard output); with
// --json an "exchange" array in the object, and standard error stays empty.
TEST(Cli, TraceShowsTheExchangeWithItsTimes)
{
    PtyPair pty;
    sim::Module module(::dup(pty.master()), holding("hello"));
    module.start();
    CliRun run = runCli({"--trace", "get", pty.slavePath()});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "hello\n");
    // The trace prints CR and LF as the visible characters \r and \n, so the pattern has escaped
    // backslashes for them and a true newline only at its end. The group holds the milliseconds.
    const std::regex sent(R"(\+(\d+) ms > \$KE,UD,GET\\r\\n\n)");
    const std::regex received(R"(\+(\d+) ms < #UD,hello\\r\\n\n)");
    std::smatch request, reply;
    ASSERT_TRUE(std::regex_search(run.err, request, sent)) << run.err;
    ASSERT_TRUE(std::regex_search(run.err, reply, received)) << run.err;
    EXPECT_LT(request.position(), reply.position());
    // The bound is 60 and not 80, which leaves room for rounding and for the moments at which the
    // two lines are timed.
    EXPECT_GE(std::stoi(reply[1].str()) - std::stoi(request[1].str()), 60) << "the reply comes after the 80 ms pause";
    EXPECT_NE(run.err.find(" ms > 24 4B 45 2C 55 44 2C 47 45 54 0D 0A\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" ms < 23 55 44 2C 68 65 6C 6C 6F 0D 0A\n"), std::string::npos) << run.err;

    run = runCli({"--json", "--trace", "--verify", "set", pty.slavePath(), "abc"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.err, "");
    // The pattern ends with the closing brackets, the newline and $, so the exchange has to be the
    // last field and hold no entry beyond these three.
    const std::regex exchange(R"re("exchange":\[\{"ms":(\d+),"direction":"sent","text":"\$KE,UD,SET,abc\\u000d\\u000a","hex":"244b452c55442c5345542c6162630d0a","ok":true\},)re"
                              R"re(\{"ms":(\d+),"direction":"sent","text":"\$KE,UD,GET\\u000d\\u000a","hex":"244b452c55442c4745540d0a","ok":true\},)re"
                              R"re(\{"ms":(\d+),"direction":"received","text":"#UD,abc\\u000d\\u000a","hex":"2355442c6162630d0a","ok":true\}\]\}\n$)re");
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(run.out, parts, exchange)) << run.out;
    // Equal times are allowed, since two entries can fall into the same millisecond.
    EXPECT_LE(std::stoi(parts[1].str()), std::stoi(parts[2].str()));
    EXPECT_LE(std::stoi(parts[2].str()), std::stoi(parts[3].str()));

    // Without --trace nothing of it.
    run = runCli({"get", pty.slavePath()});
    EXPECT_EQ(run.err, "");
    // Listing ports has no exchange to show, so --trace with it is a usage error.
    run = runCli({"--trace", "ports"});
    EXPECT_EQ(run.exitCode, 2);
}

// run --values - --pattern: a scanned line that does not match as a whole is
// refused and no module gets it; the next line is the module's value.
TEST(Cli, RunRefusesAScanThatDoesNotMatchThePattern)
{
    PtyPair pty;
    sim::Module module(::dup(pty.master()), holding(std::nullopt));
    module.start();
    TempDir dir;
    const std::string db = dir.path() + "/runs.sqlite";
    // SN-12 has too few digits, and xSN-1234 contains a match but has a character too many.
    // Refused lines do not use up --count: with a count of 1 the run still goes on to the third
    // line.
    const CliRun run = runCli({"run", pty.slavePath(), "--db", db, "--values", "-", "--pattern", "SN-[0-9]{4}", "--count", "1"},
                              "SN-12\nxSN-1234\nSN-0042\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(module.storedData(), std::optional<std::string>("SN-0042"));
    EXPECT_NE(run.err.find("refused SN-12: it does not match --pattern"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("refused xSN-1234: it does not match --pattern"), std::string::npos) << run.err;

    // An expression that cannot be compiled is a usage error, and so is --pattern given along with
    // --serial, as the next check shows.
    EXPECT_EQ(runCli({"run", pty.slavePath(), "--db", db, "--values", "-", "--pattern", "(["}).exitCode, 2);
    EXPECT_EQ(runCli({"run", pty.slavePath(), "--db", db, "--serial", "M-{n}", "--pattern", "M"}).exitCode, 2);
}

// The replies that once gave JSON no parser takes: surrogates, overlong
// forms, lead bytes F5-F7, values above U+10FFFF. Each is now the window's
// text for its bytes.
TEST(Cli, JsonDataIsAlwaysUtf8)
{
    struct Row {
        std::string bytes;
        std::string shown; // UTF-8
    };
    // Where the bytes are not UTF-8 each one becomes a character of its own: ED A0 80, which would
    // encode a surrogate, is shown as U+00ED, U+00A0 and U+20AC. Bytes with no Windows-1252
    // character, 81 8D 8F 90 9D, are shown as U+25A1 to U+25A5, and AD as U+2010. The last row is
    // valid UTF-8 and is shown decoded, its leading U+FEFF included.
    const Row rows[] = {
        {"\xED\xA0\x80", "\u00ED\u00A0\u20AC"},
        {"\xE0\x80\xAF", "\u00E0\u20AC\u00AF"},
        {"\xF5\x80\x80\x80", "\u00F5\u20AC\u20AC\u20AC"},
        {"\xF4\x90\x80\x80", "\u00F4\u25A4\u20AC\u20AC"},
        {"\x81\x8D\x8F\x90\x9D\xAD", "\u25A1\u25A2\u25A3\u25A4\u25A5\u2010"},
        {"\xEF\xBB\xBFok \xF0\x9F\x93\x9F", "\uFEFFok \U0001F4DF"},
    };
    for (const Row& row : rows) {
        PtyPair pty;
        // The reply is well formed around the bytes, so only the treatment of the data can make a
        // row fail.
        sim::Module module(::dup(pty.master()), behaving(sim::ModuleOptions::Mode::FixedReply, "#UD," + row.bytes + "\r\n"));
        module.start();
        const CliRun run = runCli({"--json", "get", pty.slavePath()});
        module.stop();
        EXPECT_EQ(run.exitCode, 0);
        const strictjson::Value object = parsedObject(run.out);
        EXPECT_EQ(field(object, "data"), row.shown) << run.out;
        std::string hex;
        for (const char c : row.bytes) {
            char two[3];
            // The cast matters where char is signed: ED would otherwise be widened to ffffffed,
            // and the three-byte buffer would keep just "ff". The buffer holds two digits and the
            // closing zero.
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
            hex += two;
        }
        EXPECT_EQ(field(object, "data_hex"), hex);
    }
}

// One module, one rendering: `get` on a terminal shows what `--json get`
// and the window show (tests/app/encoding_test.cpp); through a pipe it
// gives the bytes unchanged.
TEST(Cli, GetOnATerminalAndJsonAgree)
{
    for (const renderings::Row& row : renderings::kRows) {
        // Puts the row's label into each failure message inside the loop.
        SCOPED_TRACE(row.label);
        PtyPair pty;
        sim::Module module(::dup(pty.master()), holding(row.bytes));
        module.start();
        const CliRun json = runCli({"--json", "get", pty.slavePath()});
        EXPECT_EQ(field(parsedObject(json.out), "data"), row.shown) << json.out;
        const CliRun piped = runCli({"get", pty.slavePath()});
        // The pipe gets the stored bytes plus one newline, with no conversion for display.
        EXPECT_EQ(piped.out, row.bytes + "\n");
        PtyPair terminal;
        Redirect redirect;
        // The program opens the pseudo-terminal as its standard output and so finds itself writing
        // to a terminal; this run differs from the piped one in nothing else.
        redirect.out = terminal.slavePath().c_str();
        const CliRun shown = runCli({"get", pty.slavePath()}, {}, redirect);
        module.stop();
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        // Asks for the text and its newline, waiting 3000 ms at most, so missing output fails the
        // comparison and does not hang the test.
        std::string screen = terminal.receive(row.shown.size() + 1, 3000);
        EXPECT_EQ(screen, row.shown + "\n");
    }
}

TEST(Cli, PortsListsWithoutOpeningAndJsonIsOneObject)
{
    // The real machine's ports: discovery reads sysfs only (ports_test covers
    // the entries; scripts check with strace that nothing is opened); and a
    // simulated module linked in the test's own per-user folder.
    PtyPair pty;
    const std::string folder = runtimeFolder() + "/project1";
    // The folder must not exist yet: the runtime folder is shared by all tests in this process, so
    // a test that makes this one also has to remove it, as is done below.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
    const std::string link = folder + "/simmodule0";
    ASSERT_EQ(::symlink(pty.slavePath().c_str(), link.c_str()), 0) << std::strerror(errno);
    // Listed only while its module lives, holding the lock beside the link.
    const std::string lockPath = link + ".lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The test itself holds the lock and so stands in for a living module.
    ASSERT_TRUE(lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) << std::strerror(errno);
    // Has to run while the lock is held, since closing the descriptor releases it. Link, lock file
    // and folder are removed before the checks, so that a failed check leaves nothing for later
    // tests.
    const CliRun text = runCli({"ports"});
    ::close(lock);
    ::unlink(lockPath.c_str());
    ::unlink(link.c_str());
    ::rmdir(folder.c_str());
    EXPECT_EQ(text.exitCode, 0);
    // The line has three columns separated by tabs: the link as port, the link again as device,
    // then the description with the real path.
    EXPECT_NE(text.out.find(link + "\t" + link + "\tsimulated module (pseudo-terminal " + pty.slavePath() + ")\n"), std::string::npos)
        << text.out;
    // The real ports differ from machine to machine, so only the form is checked: each line ends
    // in a newline and has exactly two tabs.
    for (std::size_t start = 0; start < text.out.size();) {
        const std::size_t end = text.out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.out.substr(start, end - start);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
        start = end + 1;
    }
    // By now the link is gone, so the array may well be empty; the checks below look only at its
    // type and at the text around it.
    const CliRun json = runCli({"ports", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    const strictjson::Value object = parsedObject(json.out);
    // Ends the test if the field is absent, which protects both the dereference below and the
    // substr at the end, where the output has to be at least three characters long.
    ASSERT_NE(object.find("ports"), nullptr);
    EXPECT_EQ(object.find("ports")->type, strictjson::Value::Type::Array);
    EXPECT_EQ(json.out.rfind("{\"command\":\"ports\",\"outcome\":\"done\",\"exit_code\":0,\"ports\":[", 0), 0u) << json.out;
    EXPECT_EQ(json.out.substr(json.out.size() - 3), "]}\n");
}

TEST(Cli, HelpAndVersion)
{
    const CliRun help = runCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: project1-cli"), std::string::npos);
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
    EXPECT_NE(help.out.find("ends in LF"), std::string::npos) << "the help says how lines end";
    // Both spellings must give the same text as --help, compared in full.
    for (const char* ask : {"-h", "/?"}) {
        const CliRun asked = runCli({ask});
        EXPECT_EQ(asked.exitCode, 0) << ask;
        EXPECT_EQ(asked.out, help.out) << ask;
    }
    // After --, "-h" is data like any other.
    EXPECT_EQ(runCli({"set", "/nonexistent/ttyUSB7", "--", "-h"}).exitCode, 3);
    const CliRun version = runCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Only the name in front is checked, so a new version number does not need a change here.
    EXPECT_EQ(version.out.rfind("project1-cli ", 0), 0u);
}

} // namespace

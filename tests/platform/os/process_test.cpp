/*
 * Checks how the os layer splits command lines and starts programs. Splitting and quoting are
 * compared as plain strings. The other tests start real programs, mostly the helper at
 * QOR_OS_CHILD, which takes its orders from environment variables, and judge them by the record it
 * writes, its exit status, its output or its pid. For the record, the fixture's Recording names a
 * file in the child's options and ReadRecord parses that file once the child has ended.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "gtest/gtest.h"
#include "os_test_util.h"

namespace {

using os_test::ParseRecord;
using os_test::Record;
using os_test::Scratch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blanks and tabs separate arguments outside quotes, and a quoted part joins the text touching it,
// so a"b c"d is one argument. A backslash before a quote is dropped and the quote kept, yet in
// C:\Games\x.exe, where letters follow, it stays.
TEST(SplitCommandLineTest, SplitsByOurRules) {
    struct Case {
        const char* line;
        std::vector<std::string> argv;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  a   b  ", {"a", "b"}},
        {R"("/opt/My Games/qorclient" - user store)",
         {"/opt/My Games/qorclient", "-", "user", "store"}},
        {R"("" x "")", {"", "x", ""}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"(say \"hi\")", {"say", "\"hi\""}},
        {R"("back\\slash\\" next)", {"back\\slash\\", "next"}},
        {R"(C:\Games\x.exe -w)", {"C:\\Games\\x.exe", "-w"}},
        {"\xe6\xb8\xb8\xe6\x88\x8f \"\xe4\xb8\x80 \xe4\xba\x8c\"",
         {"\xe6\xb8\xb8\xe6\x88\x8f", "\xe4\xb8\x80 \xe4\xba\x8c"}},
    };
    for (const Case& c : cases) {
        auto argv = os::SplitCommandLine(c.line);
        ASSERT_TRUE(argv.has_value()) << c.line;
        EXPECT_EQ(*argv, c.argv) << c.line;
    }
    for (const char* bad : {"\"unclosed", "a \"b", "a\nb", "a\rb", "x\x7f"}) {
        EXPECT_FALSE(os::SplitCommandLine(bad).has_value()) << bad;
    }
}

TEST(SplitCommandLineTest, QuotedArgumentsComeBackUnchanged) {
    std::vector<std::string> args = {"",         " ",     "plain",        "two words", "\"",
                                     "\\",       "end\\", "\\\"",         "a\\\\\"b",  "tab\there",
                                     "'single'", "-G",    "%20&|;$(x)`y`"};
    std::string line;
    for (const std::string& arg : args) line += os::QuoteCommandArgument(arg) + " ";
    EXPECT_EQ(os::SplitCommandLine(line), args);
}

class ProcessTest : public ::testing::Test {
protected:
    fs::path RecordFile() const { return scratch_.root() / "record"; }

    os::ProcessOptions Recording(os::ProcessOptions options = {}) const {
        options.environment.emplace_back("QOR_CHILD_RECORD", RecordFile().string());
        return options;
    }

    // A missing record file reads as an empty map, so the tests also check that the child
    // succeeded.
    Record ReadRecord() const { return ParseRecord(os_test::ReadFile(RecordFile())); }

    Scratch scratch_;
};

TEST_F(ProcessTest, ArgumentsEnvironmentAndStreamsReachTheChildAsGiven) {
    // A descriptor without close-on-exec and a blocked signal, neither of which may reach
    // the child; an ignored SIGPIPE must be back at its default there too.
    int leaked = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal and an ignored one both survive exec, so the child would start with them
    // unless the code that starts it resets them.
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    scratch_.SetEnv("QOR_SESSION_ID", "inherited-value");

    std::vector<std::string> argv = {
        QOR_OS_CHILD, "two words",   "\"quoted\"",       "",
        "-x",         "back\\slash", "'$HOME' `id` ;|&", "\xe4\xb8\xad\xe6\x96\x87"};
    os::ProcessOptions options;
    options.environment = {{os::kSessionIdEnvName, "s3cr3t id"}};
    options.working_directory = scratch_.root().string();
    os::ExitStatus status = os::RunProcessAndWait(argv, Recording(options));

    // Undone before the first ASSERT on the result, because a failing ASSERT leaves the test at
    // once and later tests in this process would run with the changed signals.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(leaked);

    ASSERT_TRUE(status.Succeeded());
    Record record = ReadRecord();
    EXPECT_EQ(record["arg"], argv);
    EXPECT_EQ(record["session"], std::vector<std::string>{"s3cr3t id"});
    EXPECT_EQ(record["path"].size(), 1u) << "the rest of the environment is kept";
    EXPECT_EQ(record["cwd"], std::vector<std::string>{fs::canonical(scratch_.root()).string()});
    for (const char* stream : {"std0", "std1", "std2"}) {
        EXPECT_EQ(record[stream], std::vector<std::string>{"/dev/null"}) << stream;
    }
    EXPECT_TRUE(record["fd"].empty()) << record["fd"].front();
    EXPECT_EQ(record["usr1_blocked"], std::vector<std::string>{"no"});
    EXPECT_EQ(record["sigpipe"], std::vector<std::string>{"default"});
}

// A log for the child's standard error: made private and emptied; one that cannot be made
// does not keep the child from starting.
TEST_F(ProcessTest, StandardErrorGoesToTheLogTheCallerNames) {
    // Starts with old text and mode 0604, so that emptying and tightening can both be seen at the
    // end.
    const fs::path log = scratch_.root() / "child.log";
    std::ofstream(log) << "the run before\n";
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    struct Case {
        fs::path path;
        std::string std2;
    } cases[] = {{log, log.string()}, {scratch_.root() / "missing" / "child.log", "/dev/null"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        os::ProcessOptions options;
        options.stderr_path = c.path.string();
        ASSERT_TRUE(os::RunProcessAndWait({QOR_OS_CHILD}, Recording(options)).Succeeded());
        Record record = ReadRecord();
        EXPECT_EQ(record["std2"], std::vector<std::string>{c.std2});
        EXPECT_EQ(record["std1"], std::vector<std::string>{"/dev/null"});
        EXPECT_TRUE(record["fd"].empty()) << record["fd"].front();
    }
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProcessTest, CommandLineWithAQuotedProgramPathStartsThatProgram) {
    // The blanks and quotes in this path would break the line apart if it were not escaped.
    // copy_file keeps the permissions, so the copy below can be run.
    fs::path dir = scratch_.root() / "Program \"Files\" x86";
    fs::create_directories(dir);
    fs::path program = dir / "qor client";
    fs::copy_file(QOR_OS_CHILD, program);
    std::string line = os::QuoteCommandArgument(program.string()) + " - \"user name\" store";
    os::Process process = os::StartCommandLine(line, Recording());
    ASSERT_TRUE(process.valid());
    EXPECT_TRUE(process.Wait().Succeeded());
    EXPECT_EQ(ReadRecord()["arg"],
              (std::vector<std::string>{program.string(), "-", "user name", "store"}));
}

TEST_F(ProcessTest, ExitCodesAndSignalsAreReported) {
    // A normal exit leaves signal at 0; death by a signal gives code -1 and the signal's number,
    // as in the last row, where 15 is SIGTERM. 255 is the largest code an exit status can carry.
    struct Case {
        const char* name;
        const char* value;
        int code;
        int signal;
    } cases[] = {
        {"QOR_CHILD_EXIT", "0", 0, 0},
        {"QOR_CHILD_EXIT", "3", 3, 0},
        {"QOR_CHILD_EXIT", "255", 255, 0},
        {"QOR_CHILD_SIGNAL", "15", -1, SIGTERM},
    };
    for (const Case& c : cases) {
        os::ProcessOptions options;
        options.environment = {{c.name, c.value}};
        os::ExitStatus status = os::RunProcessAndWait({QOR_OS_CHILD}, options);
        EXPECT_TRUE(status.ended) << c.value;
        EXPECT_EQ(status.code, c.code) << c.value;
        EXPECT_EQ(status.signal, c.signal) << c.value;
    }
}

TEST_F(ProcessTest, WhatCannotBeRunIsNotStartedAndNeverGoesToAShell) {
    // A text file marked executable: a shell would run it and create the marker.
    fs::path marker = scratch_.root() / "marker";
    // execvp passes a file the kernel does not recognize to /bin/sh, so starting this one that way
    // would create the marker.
    fs::path script = scratch_.root() / "setup.exe";
    os_test::WriteFile(script, "touch " + marker.string() + "\n", fs::perms::owner_all);
    fs::path plain = scratch_.root() / "plain";
    os_test::WriteFile(plain, "x", fs::perms::owner_read | fs::perms::owner_write);

    // In the last row the program exists and the argument is at fault: the count 10 keeps the NUL
    // inside the string, and handed on as a C string it would reach the child as "nul".
    std::vector<std::vector<std::string>> refused = {
        {},
        {""},
        {script.string()},
        {plain.string()},
        {(scratch_.root() / "missing").string()},
        {"qor-no-such-program-in-path"},
        {QOR_OS_CHILD, std::string("nul\0inside", 10)},
    };
    for (const auto& argv : refused) {
        os::Process process = os::StartProcess(argv);
        EXPECT_FALSE(process.valid()) << (argv.empty() ? "(empty)" : argv[0]);
        EXPECT_FALSE(os::RunProcessAndWait(argv).ended);
    }
    os::ProcessOptions bad_env;
    bad_env.environment = {{"A=B", "x"}};
    EXPECT_FALSE(os::StartProcess({QOR_OS_CHILD}, bad_env).valid());
    EXPECT_FALSE(os::StartCommandLine("\"unclosed").valid());
    EXPECT_FALSE(fs::exists(marker));
}

// Signal 0 sends nothing and just tests whether the process exists. A zombie still exists, so
// ESRCH comes once it has been reaped.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(ProcessTest, ChildrenNobodyWaitsForAreReaped) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
        os::Process process = os::StartProcess({QOR_OS_CHILD});
        ASSERT_TRUE(process.valid());
        // Saved before the Process lets go of the child: 0 and 2 are detached, 1 and 3 lose their
        // Process at the end of the turn.
        pids.push_back(process.pid());
        if (i % 2 == 0) process.Detach();
        // The others are dropped here without a wait.
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (pid_t pid : pids) {
        while (!Gone(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(Gone(pid)) << "pid " << pid << " left as a zombie";
    }
}

TEST_F(ProcessTest, BoundedWaitLeavesARunningChildAlone) {
    os::ProcessOptions options;
    options.environment = {{"QOR_CHILD_SLEEP_MS", "20000"}};
    os::Process process = os::StartProcess({QOR_OS_CHILD}, options);
    ASSERT_TRUE(process.valid());
    // Running out of time gives no value and leaves the process valid, so it can still be killed
    // and waited for.
    EXPECT_FALSE(process.WaitFor(50ms).has_value());
    EXPECT_TRUE(process.valid());
    EXPECT_TRUE(process.Kill(SIGKILL));
    auto status = process.WaitFor(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_FALSE(process.valid());
    // Once the child's end was collected, its pid may belong to another process, so Kill must
    // refuse.
    EXPECT_FALSE(process.Kill(SIGKILL));
}

TEST_F(ProcessTest, OutputIsReadWithinItsBounds) {
    auto run = [](const char* text, std::size_t max, std::chrono::milliseconds limit,
                  const char* sleep_ms = "0", const char* code = "0") {
        os::ProcessOptions options;
        options.environment = {
            {"QOR_CHILD_PRINT", text}, {"QOR_CHILD_SLEEP_MS", sleep_ms}, {"QOR_CHILD_EXIT", code}};
        return os::RunProcessForOutput({QOR_OS_CHILD}, max, limit, options);
    };
    EXPECT_EQ(run("/home/u/Desktop\n", 100, 10s), std::optional<std::string>("/home/u/Desktop\n"));
    EXPECT_EQ(run("", 100, 10s), std::optional<std::string>(""));
    EXPECT_FALSE(run("too long", 4, 10s).has_value());
    EXPECT_FALSE(run("failed", 100, 10s, "0", "1").has_value());
    auto start = std::chrono::steady_clock::now();
    // The child prints and flushes before it sleeps, so the text can arrive in time, but the child
    // has not ended within 200 ms. The five seconds below show that the call does not sit out the
    // child's twenty.
    EXPECT_FALSE(run("late", 100, 200ms, "20000").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace

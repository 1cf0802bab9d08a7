/*
 * Checks crash reporting from outside and from inside the process. Real crashes happen in a child
 * program, whose exit status and report files the parent then examines, so that a fatal signal
 * doesn't end the test run. The install, uninstall and error message calls are tested directly in
 * this process, where a successful install must be undone again. Each test works below its own
 * temporary folder, and the report folder in it is left for the crash library to create.
 */
#include "platform/crash/crash_rpt.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/process.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a private root folder. The report folder below it doesn't exist at first, which
// lets the tests see whether the library makes it.
class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qor-crash-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path reports() const { return root_ / "user_files"; }

    std::vector<fs::path> Reports() const {
        std::vector<fs::path> found;
        // directory_iterator throws on a missing folder, and a missing folder simply means no
        // reports here.
        if (fs::exists(reports())) {
            for (const auto& entry : fs::directory_iterator(reports()))
                found.push_back(entry.path());
        }
        return found;
    }

    fs::path root_;
};

std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(CrashReportTest, FatalSignalWritesAReportAndStillEndsTheProcess) {
    if (!CrashHandlersSupported()) GTEST_SKIP() << "sanitizer builds keep their own reports";
    struct Case {
        const char* how;
        int signal;
        const char* line;
    } cases[] = {
        {"raise", SIGSEGV, "signal: 11 SIGSEGV\n"},
        {"fault", SIGSEGV, "signal: 11 SIGSEGV\n"},
        {"abort", SIGABRT, "signal: 6 SIGABRT\n"},
    };
    for (const Case& c : cases) {
        // Clears the previous case's report, so that exactly one file must come from this crash.
        fs::remove_all(reports());
        os::ExitStatus status = os::RunProcessAndWait({QOR_CRASH_CHILD, reports().string(), c.how});
        EXPECT_TRUE(status.ended) << c.how;
        // The child must die from the original signal. A handler that wrote its report and then
        // exited normally would hide the crash from the parent.
        EXPECT_EQ(status.signal, c.signal) << c.how;
        std::vector<fs::path> found = Reports();
        // Stops the test here if the count is wrong, because found[0] is read next.
        ASSERT_EQ(found.size(), 1u) << c.how;
        struct stat st {};
        ASSERT_EQ(stat(found[0].c_str(), &st), 0);
        // A report can hold private data of the process, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string report = Read(found[0]);
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        EXPECT_NE(report.find("program: " + fs::canonical(QOR_CRASH_CHILD).string() + "\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("application: Brightvale\nversion: 1.0.0.1\n"), std::string::npos)
            << report;
        // The frame search below starts at this position, so a match in an earlier section of the
        // report can't satisfy it.
        std::size_t trace = report.find("backtrace:\n");
        ASSERT_NE(trace, std::string::npos) << report;
        // Frames of the program itself, named (it is linked with its symbols exported).
        EXPECT_NE(report.find("(main+0x", trace), std::string::npos) << report;
    }
}

TEST_F(CrashReportTest, WithoutTheHandlerThereIsNoReport) {
    // One child installs the handler and removes it again, the other never installs it. Both then
    // raise SIGSEGV and must end without leaving a report.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{QOR_CRASH_CHILD, reports().string(), "raise", "uninstall"},
          std::vector<std::string>{QOR_CRASH_CHILD, "-", "raise"}}) {
        os::ExitStatus status = os::RunProcessAndWait(argv);
        EXPECT_TRUE(status.ended);
        EXPECT_FALSE(status.Succeeded());
        // A sanitizer reports the signal itself and exits instead.
        if (CrashHandlersSupported()) {
            EXPECT_EQ(status.signal, SIGSEGV);
        }
    }
    EXPECT_TRUE(Reports().empty());
    // A program that does not crash leaves nothing either.
    EXPECT_TRUE(os::RunProcessAndWait({QOR_CRASH_CHILD, reports().string(), "exit"}).Succeeded());
    EXPECT_TRUE(Reports().empty());
}

TEST_F(CrashReportTest, InstallAndUninstallReportTheirResults) {
    std::string dir = reports().string();
    std::string file = (root_ / "a-file").string();
    std::ofstream(file) << "x";
    std::string below_file = file + "/reports";
    // Builds a valid record unless an argument spoils one field. The record keeps only the
    // folder's pointer, so the strings above must outlive it.
    auto info = [](const char* folder, std::uint32_t cb = kCrInstallInfoSize,
                   const char* name = "Brightvale") {
        CrInstallInfo i;
        i.cb = cb;
        i.application_name = name;
        i.application_version = "1.0.0.1";
        i.error_report_save_dir = folder;
        return i;
    };
    char message[256];
    struct Case {
        const char* what;
        CrInstallInfo record;
    } refused[] = {
        {"wrong size", info(dir.c_str(), 56)},
        {"no name", info(dir.c_str(), kCrInstallInfoSize, nullptr)},
        {"no folder", info(nullptr)},
        {"relative folder", info("user_files")},
        {"folder is a file", info(file.c_str())},
        {"folder below a file", info(below_file.c_str())},
    };
    // Each record has a single fault, and each refusal must return 1 and leave a message other
    // than the success text.
    for (const Case& c : refused) {
        EXPECT_EQ(crInstall(&c.record), 1) << c.what;
        EXPECT_GT(crGetLastErrorMsg(message, sizeof message), 0) << c.what;
        EXPECT_STRNE(message, "Success.") << c.what;
    }
    EXPECT_EQ(crInstall(nullptr), 1);
    // Also shows that none of the refused calls left a handler installed: there is nothing to
    // remove, and no screenshot can be added.
    EXPECT_EQ(crUninstall(), 1);
    EXPECT_EQ(crAddScreenshot2(9, 95), 1);

    CrInstallInfo good = info(dir.c_str());
    ASSERT_EQ(crInstall(&good), 0);
    EXPECT_TRUE(fs::is_directory(dir));
    // The result is the message length without the terminating null: "Success." has 8 characters.
    EXPECT_EQ(crGetLastErrorMsg(message, sizeof message), 8);
    EXPECT_STREQ(message, "Success.");
    EXPECT_EQ(crAddScreenshot2(9, 95), 0);
    EXPECT_EQ(crInstall(&good), 1) << "installed twice";
    // The handler is really in place (and gone again after removal).
    struct sigaction current {};
    // With a null new action, sigaction only reports the current one and changes nothing.
    sigaction(SIGSEGV, nullptr, &current);
    if (CrashHandlersSupported()) {
        EXPECT_NE(current.sa_handler, SIG_DFL);
    }
    EXPECT_EQ(crUninstall(), 0);
    sigaction(SIGSEGV, nullptr, &current);
    if (CrashHandlersSupported()) {
        EXPECT_EQ(current.sa_handler, SIG_DFL);
    }
    // This refused second removal also sets the message that the truncation check below reads.
    EXPECT_EQ(crUninstall(), 1);

    char small[4];
    // Four bytes hold three characters and the terminating null, so the message is cut to "Cra"
    // and 3 is returned.
    EXPECT_EQ(crGetLastErrorMsg(small, sizeof small), 3);
    EXPECT_EQ(std::string(small), "Cra");
    EXPECT_EQ(crGetLastErrorMsg(nullptr, 10), -1);
    EXPECT_EQ(crGetLastErrorMsg(small, 0), -1);
}

}  // namespace

// The real qorupdate and launcher programs, offscreen, against the local portal.
#include <signal.h>
#include <sys/wait.h>

#include "platform/os/process.h"
#include "updater_env.h"

using namespace updater_test;

namespace {

const std::string kUpdater = std::string(QOR_BIN_DIR) + "/qorupdate";
const std::string kLauncher = std::string(QOR_BIN_DIR) + "/launcher";

// Lets the programs create their windows without any display.
os::ProcessOptions Offscreen() {
    os::ProcessOptions options;
    options.environment = {{"QT_QPA_PLATFORM", "offscreen"}};
    return options;
}

// Runs a program to its end, bounded; its exit code, or -1000 when it had to be killed.
int RunToEnd(const std::string& program, std::chrono::seconds limit = std::chrono::seconds(30)) {
    os::Process process = os::StartProcess({program}, Offscreen());
    // -2000 and -1000 lie outside the 0 to 255 of a normal exit, so neither can pass for a code
    // that a test expects.
    if (!process.valid()) return -2000;
    std::optional<os::ExitStatus> status = process.WaitFor(test_wait::Stretched(limit));
    if (!status) {
        process.Kill(SIGKILL);
        process.Wait();
        return -1000;
    }
    return status->code;
}

void SetStoreVersion(UpdaterWorld& world, const std::string& version) {
    world.portal().Control(R"({"op":"set","version":")" + version + R"("})");
}

TEST(UpdaterProgramTest, TheSameVersionEndsWithoutAWindowAndANewerOneRunsTheSignedSetup) {
    UpdaterWorld world;
    ASSERT_TRUE(world.portal().ready());
    SetStoreVersion(world, "0.4.3.204");
    // An exit status keeps the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(RunToEnd(kUpdater), 255);  // -1
    EXPECT_FALSE(fs::exists(world.setupPath()));

    SetStoreVersion(world, "0.4.3.205");
    EXPECT_EQ(RunToEnd(kUpdater), 0);
    // The updater may end before the setup it started has written its marker, so the marker is
    // waited for.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(world.marker()); }, std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(world.partialPath()));
    // The checked copy that ran is not kept.
    EXPECT_EQ(world.VerifiedCopies(), 0);
}

// A setup that does not verify is fetched again once and then not run; the window stays
// to say so until it is closed.
TEST(UpdaterProgramTest, ASetupThatDoesNotVerifyIsNeverRun) {
    // The name labels a failure through SCOPED_TRACE; setup is the control command that makes the
    // portal serve a bad file.
    struct Case {
        const char* name;
        const char* setup;
    };
    const Case cases[] = {
        {"unsigned", R"({"op":"setup","signer":"none"})"},
        {"altered", R"({"op":"setup","signer":"portal","tamper":true})"},
        {"foreign signer", R"({"op":"setup","signer":"foreign"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterWorld world;
        ASSERT_TRUE(world.portal().ready());
        SetStoreVersion(world, "0.4.3.300");
        world.portal().Control(c.setup);
        os::Process updater = os::StartProcess({kUpdater}, Offscreen());
        ASSERT_TRUE(updater.valid());
        // Two requests alone could be seen while the second download still runs. With both the
        // finished and the partial file gone as well, the second attempt has been dealt with.
        EXPECT_TRUE(WaitFor(
            [&] {
                return world.SetupRanges().size() == 2 && !fs::exists(world.setupPath()) &&
                       !fs::exists(world.partialPath());
            },
            std::chrono::seconds(20)));
        // A wait of zero only polls: no value means the program is still running.
        EXPECT_FALSE(updater.WaitFor(std::chrono::milliseconds(0)).has_value())
            << "the window did not stay";
        updater.Kill(SIGTERM);
        std::optional<os::ExitStatus> status =
            updater.WaitFor(test_wait::Stretched(std::chrono::seconds(15)));
        if (!status) {
            updater.Kill(SIGKILL);
            updater.Wait();
        }
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 0);
        // Counted again after the end, so that a third fetch made while the window stayed open
        // would show.
        EXPECT_EQ(world.SetupRanges().size(), 2u);
        EXPECT_FALSE(fs::exists(world.marker()));
        EXPECT_EQ(world.VerifiedCopies(), 0);
    }
}

TEST(UpdaterProgramTest, AKilledDownloadResumesFromThePartialFileOnTheNextRun) {
    UpdaterWorld world;
    ASSERT_TRUE(world.portal().ready());
    SetStoreVersion(world, "0.4.3.205");
    // 4 MiB is 4194304 bytes; the scripted rate keeps the download going long enough to be killed
    // past its first 1000000.
    const std::string served = world.ServeLargeSetup(4 * 1024 * 1024);
    world.portal().Control(
        R"({"op":"script","server":"download","endpoint":"/client/qor_main_setup.exe",)"
        R"("replies":[{"rate":1000000}]})");
    os::Process first = os::StartProcess({kUpdater}, Offscreen());
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(WaitFor(
        [&] {
            std::error_code error;
            // While the file is missing, file_size returns the largest possible value, which
            // passes the comparison; the error check rejects it. The call stands first because it
            // sets the error that is then read.
            return fs::file_size(world.partialPath(), error) > 1000000 && !error;
        },
        std::chrono::seconds(20)));
    // SIGKILL cannot be caught, so the updater gets no chance to tidy up. The size is read after
    // Wait(), when nothing can add to the file any more.
    first.Kill(SIGKILL);
    first.Wait();
    const auto kept = fs::file_size(world.partialPath());

    EXPECT_EQ(RunToEnd(kUpdater), 0);
    // Equality with the served bytes shows that the two parts were joined without a gap or an
    // overlap.
    EXPECT_EQ(ReadFile(world.setupPath()), served);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(world.marker()); }, std::chrono::seconds(10)));
    const std::vector<std::string> ranges = world.SetupRanges();
    ASSERT_EQ(ranges.size(), 2u);
    // The first run had nothing on disk and asked for the whole file. With 1200000 bytes kept,
    // offsets 0 to 1199999 are there, and the second request must read "bytes=1200000-".
    EXPECT_EQ(ranges[0], "");
    // The second run asks for the rest, from what the first one kept.
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kept) + "-");
}

TEST(LauncherProgramTest, AnInstalledSystemOnlyHasItsServiceStarted) {
    UpdaterWorld world;
    ASSERT_TRUE(world.portal().ready());
    const fs::path service = world.root() / "install" / "qor service";
    // The script stands in for the service and leaves its trace in the marker file. owner_all
    // includes the execute bit, without which it could not be started. The space in its name also
    // checks that the path stays one argument.
    WriteFile(service, "#!/bin/sh\necho started > \"$QOR_SETUP_MARKER\"\n", fs::perms::owner_all);
    SetSettingValue("service", "qor service");
    EXPECT_EQ(RunToEnd(kLauncher), 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(world.marker()); }, std::chrono::seconds(10)));
    EXPECT_EQ(ReadFile(world.marker()), "started\n");
    EXPECT_TRUE(world.SetupRanges().empty());

    // The setting still names the service, but its file is gone.
    fs::remove(service);
    EXPECT_EQ(RunToEnd(kLauncher), 255);  // -1: the service program is missing
}

TEST(LauncherProgramTest, WithoutAnInstallationItDownloadsAndRunsTheSetup) {
    UpdaterWorld world(false);
    ASSERT_TRUE(world.portal().ready());
    EXPECT_EQ(RunToEnd(kLauncher), 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(world.marker()); }, std::chrono::seconds(10)));
    EXPECT_TRUE(
        fs::exists(world.root() / "cache" / "Brightvale" / "file_cache" / "qor_main_setup.exe"));
}

// SIGTERM closes the window and the program ends by itself, the download stopped.
TEST(UpdaterProgramTest, SigtermEndsEitherProgramNormallyDuringTheDownload) {
    // The updater needs an installed world and the launcher one without, where it downloads; each
    // also keeps its partial file in a different folder.
    for (const std::string& program : {kUpdater, kLauncher}) {
        SCOPED_TRACE(program);
        UpdaterWorld world(program == kUpdater);
        ASSERT_TRUE(world.portal().ready());
        SetStoreVersion(world, "0.4.3.205");
        world.ServeLargeSetup(4 * 1024 * 1024);
        // At a fifth of the rate in the resume test, the same 4 MiB is still far from complete
        // when the signal arrives.
        world.portal().Control(
            R"({"op":"script","server":"download","endpoint":"/client/qor_main_setup.exe",)"
            R"("replies":[{"rate":200000}]})");
        const fs::path partial = program == kUpdater ? world.partialPath()
                                                     : world.root() / "cache" / "Brightvale" /
                                                           "file_cache" / "qor_main_setup.exe.dl_";
        os::Process process = os::StartProcess({program}, Offscreen());
        ASSERT_TRUE(process.valid());
        EXPECT_TRUE(WaitFor(
            [&] {
                std::error_code error;
                // A missing file would pass as larger than zero without the error check. Once
                // bytes are on disk, the signal is sure to follow the start of the download.
                return fs::file_size(partial, error) > 0 && !error;
            },
            std::chrono::seconds(20)));
        process.Kill(SIGTERM);
        std::optional<os::ExitStatus> status = process.WaitFor(std::chrono::seconds(15));
        if (!status) {
            process.Kill(SIGKILL);
            process.Wait();
        }
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
        // SIGTERM's default action would end the process with a signal number here; zero means
        // that the program handled it and exited by itself.
        EXPECT_EQ(status->signal, 0) << "ended by the signal";
        EXPECT_EQ(status->code, 0);
        EXPECT_FALSE(fs::exists(world.marker()));
    }
}

// A relative install folder names no installation: the launcher starts nothing from the
// folder it was started in, and downloads nothing there.
TEST(LauncherProgramTest, ARelativeInstallFolderIsRefused) {
    UpdaterWorld world(false);
    ASSERT_TRUE(world.portal().ready());
    fs::create_directories(world.root() / "install");
    // A working service script is placed exactly where "install" leads from the launcher's working
    // folder. If the launcher resolved the relative path, the script would run and write the
    // marker.
    WriteFile(world.root() / "install" / "qor service",
              "#!/bin/sh\necho started > \"$QOR_SETUP_MARKER\"\n", fs::perms::owner_all);
    SetSettingValue("install_dir", "install");
    SetSettingValue("service", "qor service");
    os::ProcessOptions options = Offscreen();
    // Without this the relative folder would be looked up from the test's own folder, where the
    // script is not, and the test would prove nothing.
    options.working_directory = world.root().string();
    os::Process launcher = os::StartProcess({kLauncher}, options);
    ASSERT_TRUE(launcher.valid());
    std::optional<os::ExitStatus> status = launcher.WaitFor(std::chrono::seconds(30));
    if (!status) {
        launcher.Kill(SIGKILL);
        launcher.Wait();
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 255);  // -1
    EXPECT_FALSE(fs::exists(world.marker())) << "the current folder's program was started";
    // No request for the setup may have been made: the refusal does not fall back to a download.
    EXPECT_TRUE(world.SetupRanges().empty());
}

}  // namespace

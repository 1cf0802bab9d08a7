// The real qor program, offscreen, in an installation of its own (qor_program_harness.h):
// its first start, its upgrade-only mode, a start with cached credentials and its shut-down
// on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "core/rsa.h"
#include "core/single_instance.h"
#include "platform/os/registry_store.h"
#include "service/db/user_data.h"
#include "tests/core/foundation_env.h"
#include "tests/peers/prosody_peer.h"
#include "tests/service/qor_program_harness.h"

namespace qor_program_test {
namespace {

constexpr char kServiceMutex[] = "d1abfef7-846a-438e-86a3-dcd5b0a6c1fb";
constexpr char kUpdaterMutex[] = "589BBC32-C44A-4463-B12F-9586DC0D1A4A";

// Holds a program's single-instance name while it lives (tests/service/mutex_holder.cpp).
class NameHolder {
public:
    explicit NameHolder(const char* name) {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        child_ = std::make_unique<foundation_test::Child>(
            std::vector<std::string>{QOR_MUTEX_HOLDER, name}, fds_[0]);
        close(fds_[0]);
        held_ = child_->ReadLine() == "held";
    }
    ~NameHolder() {
        close(fds_[1]);
        child_->Wait();
    }
    bool held() const { return held_; }

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<foundation_test::Child> child_;
    bool held_ = false;
};
// What a signalled program may take to end, joins included.
constexpr auto kExitBound = 10s;
// Start-up with the browser engine, on a loaded machine.
constexpr auto kStartBound = 20s;

// The harness's reading of the process tree, which the benchmarks use over long runs: processes
// that end while it reads are left out and the reading goes on. A process folder of files
// shows the ends deterministically (a stat that cannot be read once opened, as with a process
// that ended after its file was opened; none at all; a cut one); the real one, with processes
// starting and ending beside it, shows it on the system.
TEST(ProgramHarnessTest, DescendantsLeaveOutProcessesThatEndWhileRead) {
    test_world::Scratch scratch({.name = "proc", .base = QOR_PROGRAM_TEST_DIR});
    const fs::path proc = scratch.root() / "proc";
    const std::pair<const char*, const char*> stats[] = {
        {"100", "100 (qor) S 1 100 100 0"},
        {"101", "101 (a) (b c) S 100 101 0"},
        {"103", nullptr},
        {"104", "104 (cut)"},
        {"105", "105 (grandchild) S 101 105 0"},
        {"106", "106 (other) S 1 106 0"},
        {"self", "1 (self) S 100 1 0"},
    };
    for (const auto& [name, stat] : stats) {
        fs::create_directories(proc / name);
        if (stat != nullptr) std::ofstream(proc / name / "stat") << stat;
    }
    fs::create_directories(proc / "102" / "stat");  // opens, but reading it fails
    std::vector<pid_t> found = Descendants(100, proc);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<pid_t>{101, 105}));
    EXPECT_TRUE(Descendants(100, scratch.root() / "none").empty());

    // A shell that starts and ends short processes, and a sleeper below it.
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        execl("/bin/sh", "sh", "-c", "sleep 600 & while :; do /bin/true; done", nullptr);
        _exit(127);
    }
    auto sleeper = [&] {
        for (pid_t pid : Descendants(shell))
            if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sleep"))
                return true;
        return false;
    };
    EXPECT_TRUE(WaitUntil(sleeper, 10s));
    int rounds = 0;
    for (; rounds < 100 && sleeper(); ++rounds) {
    }
    EXPECT_EQ(rounds, 100);
    for (pid_t pid : Descendants(shell)) kill(pid, SIGKILL);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
}

TEST(QorProgramTest, FirstStartWritesTheSettingsAndReportsTheInstallASecondLeavesThem) {
    QorWorld world;
    ASSERT_TRUE(world.ready());
    ASSERT_EQ(GetSettingValue("service"), "");
    {
        QorRun& first = world.Start({"-s"});
        ASSERT_TRUE(first.WaitTrace("tray ready", kStartBound)) << first.Trace();
        EXPECT_EQ(GetSettingValue("install_dir"), world.install().string() + "/");
        EXPECT_EQ(GetSettingValue("service"), "qor");
        EXPECT_EQ(GetSettingValue("browser"), "qorclient");
        EXPECT_TRUE(WaitUntil(
            [&] {
                auto types = world.PlatformLogTypes();
                return std::count(types.begin(), types.end(), "ins") == 1;
            },
            5s));
        first.Signal(SIGTERM);
        EXPECT_EQ(first.ExitCode(kExitBound), 0) << first.Trace();
    }
    // Started again from another folder: the settings stay, and the install is not reported
    // again (the database is there now).
    const fs::path moved = world.root() / "moved";
    world.InstallProgram(moved);
    QorRun& second = world.Start({"-s"}, moved);
    ASSERT_TRUE(second.WaitTrace("tray ready", kStartBound)) << second.Trace();
    EXPECT_EQ(GetSettingValue("install_dir"), world.install().string() + "/");
    EXPECT_EQ(GetSettingValue("service"), "qor");
    second.Signal(SIGINT);
    EXPECT_EQ(second.ExitCode(kExitBound), 0) << second.Trace();
    auto types = world.PlatformLogTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), "ins"), 1);
    EXPECT_FALSE(IsMutexPresent(kServiceMutex));
}

// Quick starts while one runs: each hands its options over, sends "open" and ends with -1;
// the running service receives them in the order they were sent.
TEST(QorProgramTest, SecondStartsHandTheirOptionsToTheRunningService) {
    QorWorld world;
    ASSERT_TRUE(world.ready());
    QorRun& first = world.Start({"-s"});
    ASSERT_TRUE(first.WaitTrace("tray ready", kStartBound)) << first.Trace();
    auto line = [](CommandCode code, unsigned length) {
        return "qor: service_queue " + std::to_string(CommandIdForCode(code)) + " " +
               std::to_string(length);
    };
    const std::string open = line(CodeOpen, 5);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> received;  // by the running service, in order
    };
    const Case cases[] = {
        {{"-G", "K"}, {line(CodeLaunchGame, 2), open}},
        {{"-U", "-g", "gt", "-t", "tt"}, {line(CodeForwardOptions, 300), open}},
        {{"-U", "-g", "gt"}, {open}},
        {{"-U", "-g", "gt", "-t", "tt", "-G", "K2"}, {line(CodeLaunchGame, 3), open}},
        // The options error: nothing is forwarded, an empty "ERROR" box is shown.
        {{"-G", "K", "-U"}, {}},
        {{}, {open}},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        auto error_boxes = [&] {
            const std::vector<std::string> boxes = world.Boxes();
            return std::count(boxes.begin(), boxes.end(), "ERROR\t\tok");
        };
        const auto errors_before = error_boxes();
        QorRun& second = world.Start(c.args);
        EXPECT_EQ(second.ExitCode(kStartBound), 255) << label << second.Trace();
        EXPECT_EQ(error_boxes(), errors_before + (c.received.empty() ? 1 : 0)) << label;
        expected.insert(expected.end(), c.received.begin(), c.received.end());
        // Each start's commands are in before the next start.
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::vector<std::string> got;
                for (const std::string& l : Lines(first.Trace()))
                    if (l.starts_with("qor: service_queue ")) got.push_back(l);
                return got == expected;
            },
            5s))
            << label << "\n"
            << first.Trace();
    }
    first.Signal(SIGTERM);
    EXPECT_EQ(first.ExitCode(kExitBound), 0) << first.Trace();
}

// A newer store version: only the upgrade window, whose end ends the program; no login
// window, no tray and no client.
TEST(QorProgramTest, UpgradeModeShowsOnlyTheUpgradeWindow) {
    struct Case {
        const char* button;
        bool updater_running;
        int updater_starts;
    };
    const Case cases[] = {
        {"updatebtn", false, 1},
        {"closebtn", false, 0},
        {"updatebtn", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.updater_running ? ", updater running" : ""));
        WorldOptions options;
        options.store_version = "0.4.3.300";
        QorWorld world(options);
        ASSERT_TRUE(world.ready());
        std::unique_ptr<NameHolder> updater;
        if (c.updater_running) {
            updater = std::make_unique<NameHolder>(kUpdaterMutex);
            ASSERT_TRUE(updater->held());
        }
        world.SetProgramEnv("QOR_SERVICE_CLICK", c.button);
        QorRun& run = world.Start();
        EXPECT_EQ(run.ExitCode(kStartBound), 0) << run.Trace();
        EXPECT_TRUE(run.HasTrace("upgrade window"));
        EXPECT_FALSE(run.HasTrace("tray ready"));
        EXPECT_TRUE(run.HasTrace("shut down")) << run.Trace();
        const fs::path updater_program = world.install() / "qorupdate";
        EXPECT_TRUE(WaitUntil(
            [&] { return QorWorld::Count(updater_program, "end") == c.updater_starts; }, 3s));
        EXPECT_EQ(QorWorld::Count(updater_program, "env:<unset>"), c.updater_starts);
        EXPECT_TRUE(QorWorld::Record(world.install() / "qorclient").empty());
        EXPECT_FALSE(IsMutexPresent(kServiceMutex));
    }
}

// Cached credentials with automatic login: the program signs in at once (passport, portal,
// messaging on a real prosody) and starts the client with the session and the user. Then a
// game runs, and SIGTERM tells the game and the client, joins every thread the service
// started, closes the database and ends the program within the bound.
TEST(QorProgramTest, CachedCredentialsSignInAtOnceAndSigtermEndsEverythingInOrder) {
    peers::ProsodyPeer prosody(
        std::vector<std::pair<std::string, std::string>>{{"alice", "secret-1"}});
    ASSERT_TRUE(prosody.ready());
    QorWorld world;
    ASSERT_TRUE(world.ready());
    // One CA file for the portal's passport and prosody.
    const fs::path bundle = world.root() / "ca.pem";
    std::ofstream(bundle) << ReadFile(world.portal().Address("ca_file"))
                          << ReadFile(prosody.ca_file());
    ASSERT_TRUE(SetSettingValue("ca_file", bundle.string()));
    ASSERT_TRUE(SetSettingValue("im_server", prosody.server()));
    world.portal().Control(R"({"op":"user","name":"alice","password":"secret-1"})");

    // A former run kept the credentials with automatic login on.
    ASSERT_TRUE(SetSettingValue("install_dir", world.install().string() + "/"));
    ASSERT_EQ(OpenUserDatabase(), 1);
    ASSERT_EQ(SaveCredentials("alice", "secret-1"), 1);
    RsaKeyPairText device_key;
    ASSERT_TRUE(RsaGenerateKeyPair(device_key));
    ServiceSettings settings;
    settings.device_private_key = device_key.privatePem;
    settings.device_public_key = device_key.publicPem;
    settings.auto_login = 1;
    ASSERT_EQ(SaveServiceVersion("alice", settings), 1);
    CloseUserDatabase();

    QorRun& run = world.Start();
    const fs::path client = world.install() / "qorclient";
    ASSERT_TRUE(WaitUntil([&] { return QorWorld::Noted(client, "ready"); }, kStartBound))
        << run.Trace();
    const std::vector<std::string> started = QorWorld::Record(client);
    ASSERT_GE(started.size(), 4u);
    EXPECT_EQ(started[1], "arg:-");
    EXPECT_EQ(started[2], "arg:alice");
    EXPECT_TRUE(started[3].starts_with("env:")) << started[3];
    EXPECT_NE(started[3], "env:<unset>");
    EXPECT_GT(started[3].size(), std::string("env:").size());
    EXPECT_EQ(QorWorld::Count(client, "pid " + started[0].substr(4)), 1);
    // What the client says on its standard error is kept in the user files folder.
    const std::string log = ReadFile(world.install() / "user_files" / "qorclient.log");
    EXPECT_TRUE(log.starts_with("qorclient " + started[0] + "\n")) << log;

    // Messaging is signed in: the system's announcement lands in alice's message file.
    const fs::path messages = world.install() / "user_files" / "alice" / "MyMessage.xml";
    EXPECT_TRUE(WaitUntil(
        [&] {
            prosody.Announce("1##Greeting##Hello from the portal##");
            return ReadFile(messages).find("Greeting") != std::string::npos;
        },
        15s));

    // A game from the portal whose program lives where the registry says.
    const fs::path games = world.root() / "games";
    const fs::path game = world.InstallGame(games, "g7001");
    ASSERT_EQ(os::WriteRegistryValue(os::RegistryHive::kLocalMachine, "SOFTWARE\\Stand", "game_dir",
                                     games.string()),
              os::RegistryStatus::kOk);
    ASSERT_EQ(GetRegistryValue("game_dir", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Stand"), games.string());
    world.portal().Control(
        R"({"op":"game","game":{"uuid":"g7001","name_cn":"Stand","exe_logo":"logo.jpg",)"
        R"("install_name":"","zip_name":"g7001.zip","reg_key":"game_dir",)"
        R"("reg_path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Stand","exe_name":"g7001"}})");
    static const char kKey[] = "g7001";
    ASSERT_TRUE(SendCommand(CodeLaunchGame, kKey, sizeof kKey, kServiceQueueName));
    ASSERT_TRUE(WaitUntil([&] { return QorWorld::Noted(game, "ready"); }, 10s)) << run.Trace();

    run.Signal(SIGTERM);
    EXPECT_EQ(run.ExitCode(kExitBound), 0) << run.Trace();
    for (const fs::path& program : {game, client}) {
        SCOPED_TRACE(program.filename().string());
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const std::string& line : QorWorld::Record(program))
                    if (line.ends_with(" service shutdown")) return true;
                return false;
            },
            3s));
    }
    // Every thread the service started was joined, and before the database closed.
    const std::vector<std::string> trace = Lines(run.Trace());
    auto at = [&](const std::string& line) {
        return std::find(trace.begin(), trace.end(), "qor: " + line) - trace.begin();
    };
    const std::ptrdiff_t closed = at("database closed");
    ASSERT_LT(closed, static_cast<std::ptrdiff_t>(trace.size())) << run.Trace();
    for (const char* joined :
         {"joined ping", "joined service_queue reader", "joined service commands",
          "joined processor", "joined extraction jobs", "joined torrent monitor"}) {
        EXPECT_LT(at(joined), closed) << joined << "\n" << run.Trace();
    }
    EXPECT_LT(closed, at("shut down"));
    // The game's play time went out as it ended.
    EXPECT_TRUE(WaitUntil(
        [&] {
            portal_peer::JsonDoc log(world.portal().Control(R"({"op":"log"})"));
            for (JsonNode* entry : log.Items({"entries"})) {
                if (portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entry, {"query"}))
                        .starts_with("g7001&"))
                    return true;
            }
            return false;
        },
        3s));
    EXPECT_FALSE(IsMutexPresent(kServiceMutex));
}

// Signed in, then the portal's API holds every request unanswered (a ping among them, whose
// own bound is half a minute): SIGTERM still ends the program within seconds, each thread
// joined before the database closes.
TEST(QorProgramTest, SigtermEndsTheProgramWithinSecondsWhileTheApiHoldsItsRequests) {
    QorWorld world;
    ASSERT_TRUE(world.ready());
    world.portal().Control(R"({"op":"user","name":"alice","password":"secret-1"})");
    ASSERT_TRUE(SetSettingValue("install_dir", world.install().string() + "/"));
    ASSERT_EQ(OpenUserDatabase(), 1);
    ASSERT_EQ(SaveCredentials("alice", "secret-1"), 1);
    RsaKeyPairText device_key;
    ASSERT_TRUE(RsaGenerateKeyPair(device_key));
    ServiceSettings settings;
    settings.device_private_key = device_key.privatePem;
    settings.device_public_key = device_key.publicPem;
    settings.auto_login = 1;
    ASSERT_EQ(SaveServiceVersion("alice", settings), 1);
    CloseUserDatabase();

    QorRun& run = world.Start();
    const fs::path client = world.install() / "qorclient";
    ASSERT_TRUE(WaitUntil([&] { return QorWorld::Noted(client, "ready"); }, kStartBound))
        << run.Trace();
    auto pings = [&] {
        std::size_t n = 0;
        for (test_world::LogEntry& entry : world.Log("request")) n += entry.endpoint == "ping";
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return pings() > 0; }, 10s)) << run.Trace();
    world.portal().Control(R"({"op":"mode","server":"api","mode":"stall"})");
    // A ping is held by the portal.
    const std::size_t before = pings();
    ASSERT_TRUE(WaitUntil([&] { return pings() > before; }, 10s)) << run.Trace();

    const auto signalled = Clock::now();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.ExitCode(kExitBound), 0) << run.Trace();
    const auto took = Clock::now() - signalled;
    world.portal().Control(R"({"op":"release"})");
    // A held request alone would take 30 s; the end gives its requests 1 s.
    EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms\n"
                         << run.Trace();
    const std::vector<std::string> trace = Lines(run.Trace());
    auto at = [&](const std::string& line) {
        return std::find(trace.begin(), trace.end(), "qor: " + line) - trace.begin();
    };
    const std::ptrdiff_t closed = at("database closed");
    ASSERT_LT(closed, static_cast<std::ptrdiff_t>(trace.size())) << run.Trace();
    EXPECT_LT(at("joined ping"), closed) << run.Trace();
    EXPECT_FALSE(IsMutexPresent(kServiceMutex));
}

}  // namespace
}  // namespace qor_program_test

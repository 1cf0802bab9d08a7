// The service's start: options, the hand-over from a second instance between real qor
// processes, starting the client, and the end of a running game.
#include "service/service_start.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/queue_manager.h"
#include "platform/os/process.h"
#include "service/db/database.h"
#include "service_fixture.h"
#include "tests/core/foundation_env.h"

namespace service_test {
namespace {

using ServiceStartTest = ServiceTest;

// Lays the words out as main() would get them: {"qor", "-s"} gives a count of 2 and three
// pointers, the last one null. The strings are this function's own copies, so the parser gets
// writable text. Apart from the returned code, the outcome is read from ServiceContext.
std::uint32_t Parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return ParseServiceOptions(static_cast<int>(args.size()), argv.data());
}

TEST_F(ServiceStartTest, OptionsFillTheBufferAndRefuseForwardingAfterALaunch) {
    // A null game_id means that no option buffer may exist afterwards; the two texts are then not
    // compared. An empty game_id means that a buffer exists but names no game.
    struct Case {
        std::vector<std::string> args;
        std::uint32_t result;
        const char* game_id;
        const char* g_text;
        const char* t_text;
        bool launch, options, silent;
    };
    const std::string long_text(150, 'x');
    const std::string cut_text(99, 'x');
    // A refused option changes the result from 1 to 15 and leaves what was read before it: after
    // "-G K -g a" the game is still K and g_text is empty. In "-U -g a -G K" the text "a" is
    // dropped, but the options flag set by -U stays.
    const Case cases[] = {
        {{"qor"}, 1, nullptr, nullptr, nullptr, false, false, false},
        {{"qor", "-s"}, 1, nullptr, nullptr, nullptr, false, false, true},
        {{"qor", "-G", "K"}, 1, "K", "", "", true, false, true},
        {{"qor", "-GK2"}, 1, "K2", "", "", true, false, true},
        {{"qor", "-U", "-g", "a", "-t", "b"}, 1, "", "a", "b", false, true, false},
        {{"qor", "-g", "a"}, 1, "", "a", "", false, false, false},
        // -G drops what -g gave before it; after it -U, -g and -t are refused.
        {{"qor", "-U", "-g", "a", "-G", "K"}, 1, "K", "", "", true, true, true},
        {{"qor", "-G", "K", "-U"}, 15, "K", "", "", true, false, true},
        {{"qor", "-G", "K", "-g", "a"}, 15, "K", "", "", true, false, true},
        {{"qor", "-G", "K", "-t", "b"}, 15, "K", "", "", true, false, true},
        // Unknown letters and a missing argument are ignored; long texts are cut to 99.
        {{"qor", "-x", "-G"}, 1, nullptr, nullptr, nullptr, false, false, false},
        {{"qor", "-g", long_text}, 1, "", cut_text.c_str(), "", false, false, false},
    };
    for (const Case& c : cases) {
        ServiceContext& context = ServiceContext::Instance();
        // Parse() writes into the one shared context, so without this a case would inherit the
        // flags and the buffer of the case before it.
        context.Reset();
        const std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(Parse(c.args), c.result) << label;
        std::optional<OptionBuffer> buffer = context.option_buffer();
        EXPECT_EQ(buffer.has_value(), c.game_id != nullptr) << label;
        // The expectation above does not stop the test, so this keeps a mismatch from reading an
        // empty buffer or a null expected text.
        if (buffer && c.game_id) {
            EXPECT_STREQ(buffer->game_id, c.game_id) << label;
            EXPECT_STREQ(buffer->g_text, c.g_text) << label;
            EXPECT_STREQ(buffer->t_text, c.t_text) << label;
        }
        EXPECT_EQ(context.forward_launch.load(), c.launch) << label;
        EXPECT_EQ(context.forward_options.load(), c.options) << label;
        EXPECT_EQ(context.silent.load(), c.silent) << label;
    }
}

TEST_F(ServiceStartTest, TheFirstInstanceSetsUpItsState) {
    // A new installation: no userdata yet, no program names, an install source from "source".
    CloseUserDatabase();
    // The fixture has already created and opened this file. It is closed first and then removed,
    // so that the start below finds no database and reports a first run.
    fs::remove(install() / "user_files" / "userdata");
    ASSERT_TRUE(SetSettingValue("source", "web"));
    ASSERT_TRUE(SetSettingValue("browser", "my-client"));
    std::vector<std::string> args = {"qor", "-s"};
    // These pointers reach into `args`, which must stay alive and unchanged while they are used.
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    std::atomic<int> frames{0};
    ServiceStartHooks hooks;
    hooks.on_service_frame = [&](const char*, uint32_t) { ++frames; };
    // Stands in for starting the ping thread; the made-up id 77 must turn up in the context below.
    hooks.start_ping = [] { return 77u; };

    // The path given here is not what ends up in "install_dir": the check below expects the
    // installation's own directory.
    ASSERT_EQ(StartService("/elsewhere/", 2, argv.data(), hooks), kStartFirstInstance);
    ServiceContext& context = ServiceContext::Instance();
    EXPECT_TRUE(context.silent);
    EXPECT_TRUE(context.first_run);
    EXPECT_EQ(context.ping_thread_id.load(), 77u);
    EXPECT_EQ(context.install_source(), "web");
    // rfind() with position 0 can match at the very start only, which makes this a test for the
    // prefix.
    EXPECT_EQ(context.disk_id_text().rfind("disk_id:", 0), 0u);
    EXPECT_EQ(context.settings().version_info, "0.4.3.204");
    EXPECT_EQ(context.settings().api_version, "1.0");
    // Missing names are written, values already there are kept.
    EXPECT_EQ(GetSettingValue("install_dir"), install().string());
    EXPECT_EQ(GetSettingValue("service"), "qor");
    EXPECT_EQ(GetSettingValue("browser"), "my-client");
    EXPECT_TRUE(fs::exists(install() / "user_files" / "userdata"));

    // Its queue listens; "oem" goes before "source".
    static const char kOpen[] = "open";
    // sizeof counts the closing zero, so five bytes are sent.
    SendCommand(CodeOpen, kOpen, sizeof kOpen, kServiceQueueName);
    // Ten seconds is the upper limit for a slow machine; the loop ends as soon as the frame
    // arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(frames.load(), 1);
    // "source" still holds "web", so getting "partner" proves the precedence. The context keeps
    // the value it read at the start, hence the second read.
    ASSERT_TRUE(SetSettingValue("oem", "partner"));
    ReadInstallSource();
    EXPECT_EQ(context.install_source(), "partner");
    // The frame hook refers to the local `frames`, so listening has to end before this function
    // returns.
    QueueManager::Instance().StopAll();
}

TEST_F(ServiceStartTest, TheClientGetsItsSessionInTheEnvironmentAndThePageAsOnePiece) {
    const fs::path client = install() / "qorclient";
    fs::copy_file(QOR_FAKE_CLIENT, client);
    ASSERT_TRUE(SetSettingValue("browser", "qorclient"));
    const fs::path record = install() / "client-record.txt";
    // The fake client writes its environment and arguments to the file named here. The file's
    // appearance is also the sign that a client was started.
    SetEnv("QOR_FAKE_CLIENT_RECORD", record.string());

    ServiceContext& context = ServiceContext::Instance();
    context.set_sid("sid-secret-42");
    context.set_user_name("alice");
    ASSERT_TRUE(StartClientProcess(std::string("store http://127.0.0.1/game list?q=a b")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The page is split at its first space into the channel "store" and an address, and the spaces
    // left in the address become %20, so it stays one argument. The session id shows up in the
    // environment line and not among the arguments, where "-" takes its place.
    EXPECT_EQ(lines, (std::vector<std::string>{"env:sid-secret-42", "arg:" + client.string(),
                                               "arg:-", "arg:alice", "arg:store",
                                               "arg:http://127.0.0.1/game%20list?q=a%20b"}));
    EXPECT_TRUE(ui_.boxes.empty());

    // A user name that would split the command line does not travel; the user is told.
    fs::remove(record);
    for (const char* name : {"al ice", "al\tice", "al\nice"}) {
        ui_.boxes.clear();
        context.set_user_name(name);
        EXPECT_FALSE(StartClientProcess(std::nullopt)) << name;
        // Fatal, because the next lines index the first box.
        ASSERT_EQ(ui_.boxes.size(), 1u);
        EXPECT_EQ(ui_.boxes[0].text, "Failed");
        EXPECT_EQ(ui_.boxes[0].caption, "ERROR");
    }
    // That nothing happens cannot be waited for, so a client started by mistake gets this long to
    // leave its record.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(record));

    // Without a page and a user the client gets only the session's place.
    std::optional<std::vector<std::string>> bare = ClientArguments("/c", "", std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (std::vector<std::string>{"/c", "-"}));
}

// The service's command line for the client, read by the client's own rules in a process
// started with it: signed in or out, the channel and the page land in their own fields.
TEST(ClientCommandLineTest, TheClientReadsWhatTheServiceWrites) {
    // The want_ fields are what the client must print after reading the command line, not the
    // arguments themselves.
    struct Case {
        const char* user;
        std::optional<std::string> page;
        const char* want_user;
        const char* want_channel;
        const char* want_url;
    };
    // Signed out, a bare "store" leaves all three fields empty, while "library" keeps its channel
    // and "store" with an address keeps both.
    const Case cases[] = {
        {"alice", std::nullopt, "alice", "", ""},
        {"alice", "library", "alice", "library", ""},
        {"alice", "store http://127.0.0.1/p", "alice", "store", "http://127.0.0.1/p"},
        {"", "store", "", "", ""},
        {"", "library", "", "library", ""},
        {"", "store http://127.0.0.1/game list?q=a b", "", "store",
         "http://127.0.0.1/game%20list?q=a%20b"},
    };
    const char* old_sid = std::getenv(os::kSessionIdEnvName);
    // Copied at once, since the setenv() below may invalidate the pointer from getenv(). An empty
    // optional records that the variable was not set, so that it can be unset again at the end
    // rather than left as an empty text.
    const std::optional<std::string> saved =
        old_sid ? std::optional<std::string>(old_sid) : std::nullopt;
    // The variable is set in this process because the child started below inherits its
    // environment.
    setenv(os::kSessionIdEnvName, "sid-7", 1);
    for (const Case& c : cases) {
        const std::string label = std::string(c.user) + "|" + c.page.value_or("<none>");
        std::optional<std::vector<std::string>> argv =
            ClientArguments(QOR_CLIENT_LINE_PRINT, c.user, c.page);
        ASSERT_TRUE(argv) << label;
        foundation_test::Child client(*argv);
        EXPECT_EQ(client.ReadLine(), "sid:sid-7") << label;
        EXPECT_EQ(client.ReadLine(), std::string("user:") + c.want_user) << label;
        EXPECT_EQ(client.ReadLine(), std::string("channel:") + c.want_channel) << label;
        EXPECT_EQ(client.ReadLine(), std::string("url:") + c.want_url) << label;
        EXPECT_EQ(client.Wait(), 0) << label;
    }
    if (saved) {
        setenv(os::kSessionIdEnvName, saved->c_str(), 1);
    } else {
        unsetenv(os::kSessionIdEnvName);
    }
}

// Holds a single-instance object in a child process until destroyed.
class Holder {
public:
    explicit Holder(const char* name) {
        // O_CLOEXEC keeps the write end out of other programs started meanwhile; a copy there
        // would hold the pipe open after the destructor closes this one. If the pipe cannot be
        // made, there is no child and held() stays false.
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        child_ = std::make_unique<foundation_test::Child>(
            std::vector<std::string>{QOR_MUTEX_HOLDER, name}, fds_[0]);
        close(fds_[0]);
        // Blocks until the child reports, so once held() is true the object is already taken.
        held_ = child_->ReadLine() == "held";
    }
    ~Holder() {
        // Closing the write end is what tells the child to finish, so it must come before Wait();
        // the other way round both sides would wait for each other.
        close(fds_[1]);
        if (child_) child_->Wait();
    }
    bool held() const { return held_; }

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<foundation_test::Child> child_;
    bool held_ = false;
};

TEST_F(ServiceStartTest, WhileTheGameTheClientOrTheUpdaterRuns) {
    ServiceContext& context = ServiceContext::Instance();
    {
        // The object is held by another process until the block ends, which is how the service
        // sees a game as running.
        Holder game(GameMutexName);
        ASSERT_TRUE(game.held());
        RunningGame running;
        running.game_id = "g1001";
        running.game_name = "星际远征";
        running.game_row_id = 3;
        context.set_running_game(running);
        ui_.answer = MessageBoxAnswer::kCancel;
        EXPECT_FALSE(ConfirmExit());
        ui_.answer = MessageBoxAnswer::kOk;
        EXPECT_TRUE(ConfirmExit());
        // One box for each of the two questions: Cancel refused the exit and OK allowed it.
        ASSERT_EQ(ui_.boxes.size(), 2u);
        const MessageBoxRequest& box = ui_.boxes[0];
        EXPECT_EQ(box.text, "星际远征 正在运行，退出将中断游戏？");
        EXPECT_EQ(box.caption, "警告");
        EXPECT_EQ(box.buttons, MessageBoxButtons::kOkCancel);
        EXPECT_EQ(box.icon, MessageBoxIcon::kWarning);
        EXPECT_TRUE(box.system_modal);
        EXPECT_TRUE(box.foreground);
        // Emptied so that the check after the updater's block speaks for the client and updater
        // parts alone. `box` refers into this list and may not be used after it.
        ui_.boxes.clear();
    }
    {
        // A running client is handed the session after a logout, else the page.
        Holder client(ClientMutexName);
        ASSERT_TRUE(client.held());
        std::mutex mutex;
        std::vector<std::pair<CommandId, std::string>> received;
        ASSERT_TRUE(QueueManager::Instance().StartQueueListener(
            kBrowserQueueName, [&](const char* frame, uint32_t size) {
                CommandId id = 0;
                FrameBuffer payload;
                uint32_t length = 0;
                if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
                std::lock_guard<std::mutex> guard(mutex);
                // Copied by length, because a session record has zero bytes inside and would be
                // cut at the first one if taken as a C string.
                received.emplace_back(id, std::string(payload.get(), length));
            }));
        context.set_sid("s1");
        context.set_user_name("alice");
        // With this set, the call sends the session record and "library" is not sent. After it is
        // cleared, the second call sends its page, and the third, having no page, succeeds without
        // sending anything: three calls, two frames.
        context.logged_out = true;
        EXPECT_TRUE(StartClientProcess(std::string("library")));
        context.logged_out = false;
        EXPECT_TRUE(StartClientProcess(std::string("store http://x/a b")));
        EXPECT_TRUE(StartClientProcess(std::nullopt));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                // The lock is released before the sleep, so the listener can add frames in
                // between.
                std::lock_guard<std::mutex> guard(mutex);
                if (received.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Leaves time for an unwanted third frame to show up. The listener is then stopped, which
        // is why `received` can be read below without the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QueueManager::Instance().StopQueueListener(kBrowserQueueName);
        // Zeroed as a whole because the comparison covers all bytes of the record, including those
        // after the end of each text.
        LoginRecord expected{};
        std::strcpy(expected.user_name, "alice");
        std::strcpy(expected.sid, "s1");
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].first, CommandIdForCode(CodeSession));
        EXPECT_EQ(received[0].second,
                  std::string(reinterpret_cast<const char*>(&expected), sizeof expected));
        EXPECT_EQ(received[1].first, CommandIdForCode(CodeOpenPage));
        // 18 characters and the closing zero. A running client gets the page as it was given, with
        // its space, unlike the %20 form on the command line.
        EXPECT_EQ(received[1].second, std::string("store http://x/a b", 19));
    }
    {
        Holder updater(UpdaterMutexName);
        ASSERT_TRUE(updater.held());
        // Succeeds although the installation has no updater program: one that already runs is
        // enough. The same call fails below, once the holder is gone.
        EXPECT_TRUE(StartUpdaterProcess());
    }
    EXPECT_TRUE(ui_.boxes.empty());
    // No updater program in the installation: the user is told.
    EXPECT_FALSE(StartUpdaterProcess());
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, "Failed");
}

// The game's own word (id 59) and the ping thread's watch may see one end together: the
// play time is saved once, the client always hears the game's word, and the watch speaks
// only when it took the game. A game's word with no game recorded still reaches the client.
TEST_F(ServiceStartTest, AGameThatEndsIsSavedOnceAndTheClientHearsTheGamesWord) {
    std::atomic<int> shutdowns{0};
    ASSERT_TRUE(QueueManager::Instance().StartQueueListener(
        kBrowserQueueName, [&](const char* frame, uint32_t size) {
            CommandId id = 0;
            FrameBuffer payload;
            uint32_t length = 0;
            // 14 is the 13 characters of "Game Shutdown" and the closing zero.
            if (UnpackCommandFrame(frame, size, &id, &payload, &length) &&
                id == CommandIdForCode(CodeGameShutdown) && length == 14 &&
                std::strcmp(payload.get(), "Game Shutdown") == 0) {
                ++shutdowns;
            }
        }));
    ServiceContext& context = ServiceContext::Instance();
    constexpr int kRounds = 40;
    int wins = 0;
    for (int round = 0; round < kRounds; ++round) {
        RunningGame game;
        game.game_id = "g1001";
        game.game_name = "星际远征";
        game.game_row_id = 9;
        game.game_extra = "extra";
        // The times run from 60 to 99, a different one for each round. All have two digits, so the
        // smallest is "60" whether the database compares them as texts or as numbers.
        game.online_seconds = 60 + round;
        context.set_running_game(game);
        // Both threads spin on this flag, so that the two calls start as close together as
        // possible and either may take the game first.
        std::atomic<bool> go{false};
        // Plain bools are enough: each thread writes its own element, and they are read after both
        // joins.
        bool results[2] = {};
        std::thread a([&] {
            while (!go) {
            }
            results[0] = GameExited();
        });
        std::thread b([&] {
            while (!go) {
            }
            results[1] = WatchedGameExited();
        });
        go = true;
        a.join();
        b.join();
        EXPECT_TRUE(results[0]) << round;
        // The game's word counts as one message, and the watch adds a second if it took the game,
        // so a round gives 1 or 2 and the 40 rounds between 40 and 80.
        wins += 1 + results[1];
        // Whichever call took the game, the context must no longer name it.
        RunningGame after = context.running_game();
        EXPECT_EQ(after.game_row_id, 0u);
        EXPECT_EQ(after.game_id, "");
        EXPECT_EQ(after.game_name, "");
        EXPECT_EQ(after.game_extra, "");
    }
    EXPECT_GE(wins, kRounds);
    EXPECT_FALSE(WatchedGameExited());  // nothing recorded: the watch says nothing
    EXPECT_TRUE(GameExited());          // the game's word is passed on all the same
    // Counts the word just passed on with no game recorded; the watch's refusal adds nothing.
    ++wins;
    DbTable rows;
    ASSERT_EQ(DbGetTable("SELECT count(*), min(info_value) FROM game_info WHERE uuid = 'g1001' "
                         "AND game_dlc_id = 9 AND info_name = 'play-time'",
                         {}, rows),
              0);
    // One row for each round: a double save would raise the count and a lost one would lower it.
    EXPECT_EQ(*rows.Cell(0, 0), std::to_string(kRounds));
    EXPECT_EQ(*rows.Cell(0, 1), "60");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The frames come in through the queue on their own time, so the count may still lag behind
    // the calls.
    while (shutdowns < wins && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(shutdowns.load(), wins);
    // The listener's function refers to the local `shutdowns`, so it must be stopped before the
    // test returns.
    QueueManager::Instance().StopQueueListener(kBrowserQueueName);

    // Without a running game the service may quit without asking.
    EXPECT_TRUE(ConfirmExit());
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace service_test

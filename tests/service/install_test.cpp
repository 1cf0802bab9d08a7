// Installing a finished download through the command handlers: archives of both kinds
// extracted by our layer, the setup from the archive run and waited for, the client told,
// the icon and the desktop entry; names from the portal that cannot become paths; the
// launch and its play-time fields.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "platform/sevenzip/sevenzip_extractor.h"
#include "service/db/user_data.h"
#include "service/game_install.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "tests/common/other_account.h"
#include "tests/common/small_disk.h"
#include "tests/common/wait.h"
#include "tests/platform/sevenzip/archive_maker.h"
#include "tests/service/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sevenzip_test::Entry;
using sevenzip_test::Format;
using sevenzip_test::Kind;

// Keeps each frame sent to the client, with its command id, so tests can wait for the outcome of
// an install. Tests create it before the first Send; otherwise an early frame could be missed.
class InstallQueue {
public:
    // The callback holds this object's address and adds to frames_ under the mutex, which the test
    // takes as well when it reads.
    InstallQueue() {
        started_ = QueueManager::Instance().StartQueueListener(
            kBrowserQueueName, [this](const char* frame, uint32_t size) {
                CommandId id = 0;
                FrameBuffer payload;
                uint32_t length = 0;
                // A frame that does not unpack is left out, so it shows as a missing answer.
                if (!UnpackCommandFrame(frame, size, &id, &payload, &length)) return;
                std::lock_guard<std::mutex> guard(mutex_);
                frames_.emplace_back(id, std::string(payload.get(), length));
            });
    }
    // Stops the listener before the members its callback uses are destroyed.
    ~InstallQueue() { QueueManager::Instance().StopQueueListener(kBrowserQueueName); }
    bool started() const { return started_; }
    std::vector<std::string> Payloads(CommandCode code) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> out;
        for (const auto& [id, payload] : frames_) {
            if (id == CommandIdForCode(code)) out.push_back(payload);
        }
        return out;
    }
    std::vector<std::string> Wait(CommandCode code, std::size_t count,
                                  std::chrono::milliseconds limit = 5s) {
        // The limit can be set because an install of a huge archive needs far longer than the
        // usual five seconds. When it runs out, the frames so far are returned and the caller's
        // size check fails.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Payloads(code).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Stays a moment longer, so that a second frame for the same event would be counted too.
        std::this_thread::sleep_for(100ms);
        return Payloads(code);
    }

private:
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::pair<CommandId, std::string>> frames_;
};

// A text inside a JSON string (the names here hold no quotes or control bytes).
std::string Json(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Doubles each backslash: setup\setup.sh is sent as setup\\setup.sh and reads back as one
        // backslash.
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string Slurp(const fs::path& path) {
    // A file that is missing gives an empty string and no error, so a comparison simply fails, and
    // a polling wait can call this before the file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets up a portal session, a home and a desktop folder in the scratch area. Game prepares one
// game at the portal, in the database and on disk; the test then puts an archive or a program into
// its folder, and Send runs the handler as the client would.
class InstallTest : public service_test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        scratch_ = install().parent_path();
        // Home and config folder both move into the scratch area, so the desktop entries an
        // install makes can be found there and the real home is left alone.
        SetEnv("HOME", scratch_.string());
        SetEnv("XDG_CONFIG_HOME", (scratch_ / "config").string());
        fs::create_directories(scratch_ / "Desktop");
        std::string reply = portal().Control(R"({"op":"session","user":"alice"})");
        const auto at = reply.find("\"sid\"");
        ASSERT_NE(at, std::string::npos) << reply;
        // Picks the value out of the reply by hand: from "sid" to the colon, to the next quote,
        // then one further. In "sid": "abc" this starts at the a and ends before the closing
        // quote.
        const auto start = reply.find('"', reply.find(':', at)) + 1;
        sid_ = reply.substr(start, reply.find('"', start) - start);
        ServiceContext::Instance().set_user_name("alice");
        // The service gets the session the portal has just opened, so requests made for a game
        // belong to a session it knows.
        ServiceContext::Instance().set_sid(sid_);
        // Only the path is set. Game creates the folder below it, so a test may point downloads_
        // elsewhere before its first game.
        downloads_ = scratch_ / "downloads";
    }
    void TearDown() override {
        // An install goes on after its handler returned, so it must end before the fixture takes
        // away the folders and the portal it uses.
        EXPECT_TRUE(WaitForInstallsForTesting(10000));
        ServiceTest::TearDown();
    }

    // The portal's detail of a game, and its finished download row.
    void Game(const std::string& key, const std::string& name, const std::string& zip,
              const std::string& install_name, const std::string& exe_name) {
        // Only install_name and exe_name pass through Json, because only they carry backslashes in
        // these tests. The key, the name and the archive name go in as they are and must hold
        // nothing that JSON would need escaped.
        const std::string op_text =
            (R"({"op":"game","game":{"uuid":")" + key + R"(","name_cn":")" + name +
             R"(","exe_logo":"logo_)" + key + R"(.jpg","install_name":")" + Json(install_name) +
             R"(","zip_name":")" + zip + R"(","reg_key":"","reg_path":"","exe_name":")" +
             Json(exe_name) + R"("}})");
        // The portal must confirm the game. The text is matched with its space, just as the portal
        // writes it.
        ASSERT_NE(portal().Control(op_text).find("\"ok\": true"), std::string::npos) << op_text;
        // The zeroed row starts with is_installed 0, so a 1 found later was set by the install.
        GameRecord row{};
        SetRecordText(row.gd_uuid, key);
        SetRecordText(row.http_url, "http://127.0.0.1/games/" + key + ".torrent?uuid=" + key);
        SetRecordText(row.download_path, (downloads_ / key).string());
        // The game's folder is made here because tests write the archive into it straight
        // afterwards.
        fs::create_directories(downloads_ / key);
        ASSERT_EQ(AddDownloadRow("alice", row), kDbOk);
    }
    void Send(CommandId id, const std::string& text) {
        const std::string frame_text = text;
        // The key is sent with its closing zero, which the length includes. The handled flag is
        // not passed on; tests judge by frames, message boxes and files.
        for (auto* row = dispatch_.GetCommandTable(); row->kind != Command::kCommandRowEnd; ++row) {
            if (row->id != id) continue;
            bool handled = true;
            (dispatch_.*(row->handler))(frame_text.c_str(),
                                        static_cast<uint32_t>(frame_text.size() + 1), &handled);
            return;
        }
    }
    std::size_t FilesOutside(const fs::path& inside) {
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(scratch_)) {
            // The relative path of anything outside starts with "..": for the folder
            // downloads/g3001 the file x in the scratch folder becomes ../../x and is looked at.
            // The folder itself gives "." and is skipped with all it contains.
            const auto rel = entry.path().lexically_relative(inside);
            if (!rel.empty() && *rel.begin() != "..") continue;
            // Only the names that the test archive tries to plant are counted, since the scratch
            // area also holds files of the fixture.
            if (entry.path().filename() == "x" || entry.path().filename() == "abs" ||
                entry.path().filename() == "through")
                ++count;
        }
        return count;
    }

    fs::path scratch_, downloads_;
    std::string sid_;
    Service_Qel::ServiceCommandDispatch dispatch_;
};

// Writes its marker beside the script itself, so the marker shows both that the setup ran and
// which folder it ran from.
const char kSetup[] =
    "#!/bin/sh\n"
    "echo installed > \"$(dirname \"$0\")/setup.marker\"\n";

TEST_F(InstallTest, ZipAnd7zExtractRunTheSetupAndTellTheClient) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    struct Case {
        std::string key, zip;
        Format format;
    };
    const std::vector<Case> cases = {{"g1001", "game.zip", Format::Zip},
                                     {"g1002", "game.7z", Format::SevenZip}};
    // The queue keeps the frames of both games, so the number to wait for grows with each case.
    std::size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zip);
        // The setup is named with a backslash, as a Windows path would be, while the archive holds
        // setup/setup.sh; the install must bring the two together.
        Game(c.key, "Game " + c.key, c.zip, "setup\\setup.sh", "bin/game.sh");
        ASSERT_TRUE(sevenzip_test::WriteArchive(
            (downloads_ / c.key / c.zip).string(), c.format,
            {{"setup/", "", Kind::Dir, 0755},
             {"setup/setup.sh", kSetup, Kind::File, 0755},
             {"bin/game.sh", "#!/bin/sh\nexit 0\n", Kind::File, 0755}}));
        // The archive must be in place before the command goes out, as the install starts with it.
        Send(CmdInstallGame, c.key);
        auto installed = client.Wait(CodeGameInstalled, ++done);
        ASSERT_EQ(installed.size(), done);
        EXPECT_EQ(installed.back(), c.key + '\0');
        // Read right after the frame arrived, so the client may be told only when the setup has
        // finished.
        EXPECT_EQ(Slurp(downloads_ / c.key / "setup" / "setup.marker"), "installed\n");
        EXPECT_TRUE(fs::exists(downloads_ / c.key / "bin" / "game.sh"));
        GameRecord row{};
        ASSERT_EQ(LoadDownload("alice", c.key, row), kDbOk);
        // The database row must agree with what the client was told.
        EXPECT_EQ(row.is_installed, 1u);
        const fs::path icon = fs::path(GetIconsDir()) / (c.key + ".ico");
        const std::string ico = Slurp(icon);
        ASSERT_GE(ico.size(), 6u);
        // The length 4 is given because the literal begins with a zero byte and would otherwise
        // become an empty string. A JPEG merely copied under the .ico name would not begin like
        // this.
        EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
        const std::string entry = Slurp(scratch_ / "Desktop" / ("Game " + c.key + ".desktop"));
        // The newline in the search keeps it to the start of a line, so a key that only ends in
        // Exec= is not taken.
        const auto exec = entry.find("\nExec=");
        ASSERT_NE(exec, std::string::npos) << entry;
        // Cuts out the line without its newlines: exec + 1 steps over the leading one, and the
        // length runs up to the next. For a newline, Exec=a and another newline these are 6
        // characters from position 1.
        const std::string exec_line = entry.substr(exec + 1, entry.find('\n', exec + 1) - exec - 1);
        EXPECT_NE(exec_line.find("-G"), std::string::npos) << exec_line;
        EXPECT_NE(exec_line.find(c.key), std::string::npos) << exec_line;
        EXPECT_NE(entry.find("Icon=" + icon.string()), std::string::npos) << entry;
    }
    EXPECT_TRUE(client.Payloads(CodeInstallFailed).empty());
}

// Names from the portal that cannot become paths inside the game's folder.
TEST_F(InstallTest, PortalNamesThatLeaveTheFolderPlantNothing) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    struct Case {
        std::string key, name, zip, install_name, exe_name;
        bool installs;
    };
    // The first two have a bad display name only: the game installs, but no desktop entry is made
    // from the name. The other four have a bad archive, setup or program path and must not
    // install. In g2006 the backslashes count as separators, so its name also leads out of the
    // folder.
    const std::vector<Case> cases = {
        {"g2001", "../config/autostart/evil", "game.zip", "", "game.sh", true},
        {"g2002", "a/b", "game.zip", "", "game.sh", true},
        {"g2003", "Fine", "../game.zip", "", "game.sh", false},
        {"g2004", "Fine4", "game.zip", "../../setup.sh", "game.sh", false},
        {"g2005", "Fine5", "game.zip", "/bin/true", "game.sh", false},
        {"g2006", "Fine6", "game.zip", "", "..\\..\\game.sh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Game(c.key, c.name, c.zip, c.install_name, c.exe_name);
        // The archive always lies in the game's folder as game.zip and is a good one, so only the
        // names from the portal can cause a refusal.
        ASSERT_TRUE(sevenzip_test::WriteArchive((downloads_ / c.key / "game.zip").string(),
                                                Format::Zip, {{"game.sh", "#!/bin/sh\n"}}));
        // Boxes add up over the cases, so the number before the command is kept and compared.
        const std::size_t boxes = ui_.boxes.size();
        Send(CmdInstallGame, c.key);
        // Waits for the install to end and not for a frame, because the two kinds of case end
        // differently.
        ASSERT_TRUE(WaitForInstallsForTesting(5000));
        EXPECT_EQ(ui_.boxes.size(), boxes + (c.installs ? 0 : 1));
        if (!c.installs) {
            EXPECT_EQ(ui_.boxes.back().caption, "无法启动游戏");
            // The box text is the bare key, not the name or path that was refused.
            EXPECT_EQ(ui_.boxes.back().text, c.key);
        }
    }
    EXPECT_EQ(client.Wait(CodeGameInstalled, 2).size(), 2u);
    // Seen from the Desktop folder, the name of g2001 leads to config/autostart/evil in the
    // scratch area, where a desktop entry would be started at login.
    EXPECT_FALSE(fs::exists(scratch_ / "config" / "autostart"));
    std::size_t desktop_entries = 0;
    // The whole scratch area is searched, so an entry written to an unexpected place is found as
    // well.
    for (const auto& entry : fs::recursive_directory_iterator(scratch_)) {
        if (entry.path().extension() == ".desktop") ++desktop_entries;
    }
    EXPECT_EQ(desktop_entries, 0u);
}

TEST_F(InstallTest, HostileArchivesWriteNothingOutsideAndAreReportedFailed) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path outside = scratch_ / "outside";
    fs::create_directories(outside);
    // The hard link in the archive names this file, and its content is compared at the end, as a
    // write through such a link would change it.
    std::ofstream(outside / "target") << "keep";
    Game("g3001", "Hostile", "evil.zip", "", "game.sh");
    // Each entry tries another way out: a parent step, an absolute path, a parent step with a
    // backslash, a symbolic link with a file written through it, and a hard link. The last entry
    // is an ordinary program, so the archive is not refused for lacking one.
    ASSERT_TRUE(
        sevenzip_test::WriteArchive((downloads_ / "g3001" / "evil.zip").string(), Format::Zip,
                                    {{"../x", "out"},
                                     {"/abs", "out"},
                                     {"..\\x", "out"},
                                     {"link", outside.string(), Kind::Symlink},
                                     {"link/through", "out"},
                                     {"hard", (outside / "target").string(), Kind::Hardlink},
                                     {"game.sh", "#!/bin/sh\n"}}));
    Send(CmdInstallGame, "g3001");
    auto failed = client.Wait(CodeInstallFailed, 1);
    ASSERT_EQ(failed.size(), 1u);
    // This failure carries the key and its closing zero only, with no reason behind it.
    EXPECT_EQ(failed[0], std::string("g3001") + '\0');
    EXPECT_TRUE(client.Payloads(CodeGameInstalled).empty());
    // Looks for the planted names x, abs and through anywhere in the scratch area outside the
    // game's folder.
    EXPECT_EQ(FilesOutside(downloads_ / "g3001"), 0u);
    EXPECT_FALSE(fs::exists(outside / "through"));
    // The absolute entry would land at the root of the file system, which the search of the
    // scratch area does not cover.
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_EQ(Slurp(outside / "target"), "keep");
    GameRecord row{};
    ASSERT_EQ(LoadDownload("alice", "g3001", row), kDbOk);
    EXPECT_EQ(row.is_installed, 0u);
}

// Archives and folders that would reach outside the game's folder, or past the bound of what
// an archive may unpack to: each install is reported failed and nothing outside changes.
TEST_F(InstallTest, ArchivesThatReachOutsideOrUnpackTooMuchFail) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path outside = scratch_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "keep";
    // A program outside that an install must never run.
    std::ofstream(outside / "evil.sh")
        << "#!/bin/sh\necho ran > \"" << (outside / "ran").string() << "\"\n";
    // The script is made runnable, so if it does not run, that is the install's doing and not a
    // missing permission.
    fs::permissions(outside / "evil.sh", fs::perms::owner_all);
    // The bound is lowered to 65,536 bytes so that a small test archive can exceed it.
    ASSERT_TRUE(SetSettingValue("extract_max_bytes", "65536"));
    struct Case {
        std::string key, install_name;
        std::vector<Entry> entries;
        std::string planted_link;  // a link already in the game's folder, to evil.sh
    };
    // The links of g4001 to g4003 come out of the archive, those of g4004 and g4005 wait in the
    // folder beforehand. In g4005 the folder bin is the link, so the setup's own name looks
    // harmless. g4006 unpacks to 1,048,576 bytes, sixteen times the bound.
    const std::vector<Case> cases = {
        // An entry named like the archive turns the archive into a link to a file outside.
        {"g4001", "", {{"game.zip", (outside / "victim").string(), Kind::Symlink}}, ""},
        {"g4002", "", {{"game.zip", "../../../outside/victim", Kind::Symlink}}, ""},
        // The setup reached through a link that leaves the folder.
        {"g4003", "setup.sh", {{"setup.sh", (outside / "evil.sh").string(), Kind::Symlink}}, ""},
        {"g4004", "setup.sh", {{"data.bin", "x"}}, "setup.sh"},
        {"g4005", "bin/setup.sh", {{"data.bin", "x"}}, "bin"},
        // More than the bound unpacked (compressed to a few kilobytes).
        {"g4006", "", {{"big.bin", std::string(1 << 20, 'z')}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Game(c.key, "Hostile " + c.key, "game.zip", c.install_name, "game.sh");
        const fs::path folder = downloads_ / c.key;
        std::vector<Entry> entries = c.entries;
        // Each archive also gets a normal program, so a refusal cannot be put down to a missing
        // game.sh.
        entries.push_back({"game.sh", "#!/bin/sh\n", Kind::File, 0755});
        ASSERT_TRUE(
            sevenzip_test::WriteArchive((folder / "game.zip").string(), Format::Zip, entries));
        // The link leads to the folder outside, so the script is copied there under the name the
        // install will look for; bin/setup.sh then exists and could be run.
        if (c.planted_link == "bin") {
            fs::create_directory_symlink(outside, folder / "bin");
            fs::copy_file(outside / "evil.sh", outside / "setup.sh");
        } else if (!c.planted_link.empty()) {
            fs::create_symlink(outside / "evil.sh", folder / c.planted_link);
        }
        const std::size_t failed = client.Payloads(CodeInstallFailed).size();
        Send(CmdInstallGame, c.key);
        // Counted from the number before the command, because failures of earlier cases stay in
        // the queue.
        ASSERT_EQ(client.Wait(CodeInstallFailed, failed + 1).size(), failed + 1);
        EXPECT_EQ(client.Payloads(CodeInstallFailed).back(), c.key + '\0');
        // The archive must still be a plain file: an entry of the same name may not have replaced
        // it.
        EXPECT_FALSE(fs::is_symlink(folder / "game.zip"));
        GameRecord row{};
        ASSERT_EQ(LoadDownload("alice", c.key, row), kDbOk);
        EXPECT_EQ(row.is_installed, 0u);
    }
    EXPECT_TRUE(client.Payloads(CodeGameInstalled).empty());
    // The scripts outside write this file when they run, so its absence covers the three setup
    // cases together.
    EXPECT_FALSE(fs::exists(outside / "ran"));
    EXPECT_EQ(Slurp(outside / "victim"), "keep");
    std::uintmax_t unpacked = 0;
    // Adds up what the stopped install left behind. The archive lies in the same folder, so its
    // size is allowed on top of the bound.
    for (const auto& entry : fs::recursive_directory_iterator(downloads_ / "g4006"))
        if (entry.is_regular_file()) unpacked += entry.file_size();
    EXPECT_LE(unpacked, 65536u + fs::file_size(downloads_ / "g4006" / "game.zip"));
}

// The game's folder as another account would prepare it on a shared disk: made first by that
// account, or a link to a folder of its own. Nothing is unpacked or run there, and the user
// is told why. A folder on the way to an installed game's program that others can write to
// stops the game's start until it is private again.
TEST_F(InstallTest, GameFoldersOthersCouldChangeNeitherInstallNorStart) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path theirs = scratch_ / "theirs";
    fs::create_directories(theirs);
    const fs::path ran = scratch_ / "ran";
    const std::string setup = "#!/bin/sh\necho ran > '" + ran.string() + "'\n";
    // plant runs after the archive has been written, so the folder is first a normal one and then
    // changed behind the install's back.
    struct Case {
        const char* key;
        bool needs_root;
        std::function<void(const fs::path& folder)> plant;
        const char* says;
    };
    // g6001 gives the folder to another account id, g6002 puts a link in its place.
    const std::vector<Case> cases = {
        {"g6001", true,
         [](const fs::path& folder) {
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
             ASSERT_EQ(::chown(folder.c_str(), 54321, 54321), 0);
         },
         "属于其他用户"},
        {"g6002", false,
         [&](const fs::path& folder) {
             // The archive moves first, because remove takes only an empty folder. Through the
             // link it is still found under its old path, so the refusal is about the link and not
             // about a missing archive.
             fs::rename(folder / "game.zip", theirs / "game.zip");
             fs::remove(folder);
             fs::create_directory_symlink(theirs, folder);
         },
         "是一个链接"},
    };
    fs::create_directories(downloads_);
    // With the sticky bit others cannot rename or remove what is not theirs, so the parent folder
    // is acceptable and the game's own folder is what gets refused.
    ASSERT_EQ(::chmod(downloads_.c_str(), 01777), 0);  // a shared disk, sticky as /tmp is
    std::size_t failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Only root may give a folder away, so without root this one case is left out and the rest
        // of the test still runs.
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped: %s (giving a folder to another account needs root)\n", c.key);
            continue;
        }
        Game(c.key, "Planted", "game.zip", "setup.sh", "game.sh");
        ASSERT_TRUE(sevenzip_test::WriteArchive((downloads_ / c.key / "game.zip").string(),
                                                Format::Zip,
                                                {{"setup.sh", setup, Kind::File, 0755}}));
        c.plant(downloads_ / c.key);
        const std::size_t boxes = ui_.boxes.size();
        Send(CmdInstallGame, c.key);
        // The counter goes up only for cases that really ran, so a skipped case does not upset the
        // expected number.
        ASSERT_EQ(client.Wait(CodeInstallFailed, ++failed).size(), failed);
        // The frame may arrive before the box is recorded, so the install must be over before the
        // boxes are counted.
        ASSERT_TRUE(WaitForInstallsForTesting(5000));
        ASSERT_EQ(ui_.boxes.size(), boxes + 1);
        EXPECT_EQ(ui_.boxes.back().caption, "无法安装游戏");
        EXPECT_NE(ui_.boxes.back().text.find(c.says), std::string::npos) << ui_.boxes.back().text;
        EXPECT_FALSE(fs::exists(ran));
        // The link leads to this folder, so an archive unpacked through it would have left its
        // setup here.
        EXPECT_FALSE(fs::exists(theirs / "setup.sh"));
    }
    EXPECT_TRUE(client.Payloads(CodeGameInstalled).empty());

    // An installed game whose program folder others may write to does not start.
    const fs::path marker = scratch_ / "started";
    Game("g6003", "Installed", "game.zip", "", "bin/run.sh");
    const fs::path bin = downloads_ / "g6003" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "run.sh") << "#!/bin/sh\necho ran > '" << marker.string() << "'\n";
    fs::permissions(bin / "run.sh", fs::perms::owner_all);
    // Only the folder is open to others; the program in it is private. That is enough to refuse,
    // since whoever can write to the folder can swap the program.
    ASSERT_EQ(::chmod(bin.c_str(), 0777), 0);
    const std::size_t boxes = ui_.boxes.size();
    Send(CmdLaunchGame, "g6003");
    // No wait is needed: the launch handler shows its box before it returns.
    ASSERT_EQ(ui_.boxes.size(), boxes + 1);
    EXPECT_EQ(ui_.boxes.back().caption, "无法启动游戏");
    EXPECT_NE(ui_.boxes.back().text.find("其他用户可以写入"), std::string::npos)
        << ui_.boxes.back().text;
    EXPECT_FALSE(ServiceContext::Instance().running_game().running());
    // Private again: the game starts from its folder.
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
    // The same command now succeeds, so the folder is judged anew at each start and the refusal is
    // not remembered.
    Send(CmdLaunchGame, "g6003");
    EXPECT_TRUE(test_wait::WaitUntil([&] { return fs::exists(marker); }, 5s));
    EXPECT_EQ(ServiceContext::Instance().running_game().game_id, "g6003");
    EXPECT_EQ(ui_.boxes.size(), boxes + 1);
    // The context outlives the test, so the running game is taken out of it and the next test
    // starts without one.
    ServiceContext::Instance().TakeRunningGame();
    EXPECT_FALSE(fs::exists(ran));
}

// An archive of more files than any game holds is refused before anything is unpacked, and the
// person is told why: its setup never runs.
TEST_F(InstallTest, AnArchiveOfTooManyFilesIsRefusedWithTheReason) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path ran = scratch_ / "ran";
    // One entry more than the limit: 200,001 against 200,000, the smallest archive that must be
    // refused.
    std::vector<Entry> entries(SevenZip::kDefaultEntryLimit + 1);
    // The names are the plain numbers from "0" up and the files are empty, so nothing but their
    // number can break a bound.
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = std::to_string(i);
    // Takes the place of entry "0" and does not come on top, so the total stays at 200,001.
    entries[0] = {"setup.sh", "#!/bin/sh\necho ran > '" + ran.string() + "'\n", Kind::File, 0755};
    Game("g4201", "Many", "game.7z", "setup.sh", "game.sh");
    ASSERT_TRUE(sevenzip_test::WriteArchive((downloads_ / "g4201" / "game.7z").string(),
                                            Format::SevenZip, entries));
    const std::size_t boxes = ui_.boxes.size();
    Send(CmdInstallGame, "g4201");
    // Reading the names of 200,001 files takes a while on a busy machine.
    ASSERT_EQ(client.Wait(CodeInstallFailed, 1, test_wait::Stretched(60s)).size(), 1u);
    ASSERT_TRUE(WaitForInstallsForTesting(5000));
    ASSERT_EQ(ui_.boxes.size(), boxes + 1);
    EXPECT_EQ(ui_.boxes.back().caption, "无法安装游戏");
    EXPECT_NE(ui_.boxes.back().text.find("文件超过200000个"), std::string::npos)
        << ui_.boxes.back().text;
    EXPECT_FALSE(fs::exists(ran));
    // "1" is the first of the numbered files, as "0" was replaced by the setup; it would be there
    // if unpacking had begun.
    EXPECT_FALSE(fs::exists(downloads_ / "g4201" / "1"));
    EXPECT_TRUE(client.Payloads(CodeGameInstalled).empty());
}

// An archive whose files lie deeper than any game's, or that makes more folders than any game
// has, is refused before anything is unpacked, and the person is told why: its setup never runs.
TEST_F(InstallTest, AnArchiveTooDeepOrOfTooManyFoldersIsRefusedWithTheReason) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path ran = scratch_ / "ran";
    const Entry setup{"setup.sh", "#!/bin/sh\necho ran > '" + ran.string() + "'\n", Kind::File,
                      0755};
    // Twenty files, each below 101 nested folders, pass the limit of 64 levels. They make only
    // 2,020 folders, so the limit on their number is not touched.
    std::vector<Entry> deep{setup};
    for (int i = 0; i < 20; ++i) {
        std::string name = std::to_string(i);
        for (int depth = 0; depth < 100; ++depth) name += "/d";
        deep.push_back({name + "/f", ""});
    }
    std::vector<Entry> folders{setup};
    // Each file brings two folders, i and i/s. With 100,001 files that makes 200,002 folders, just
    // over 200,000, while the files stay below their own limit and the depth is only two.
    for (std::size_t i = 0; i <= SevenZip::kDefaultFolderLimit / 2; ++i)
        folders.push_back({std::to_string(i) + "/s/f", ""});
    // The table points to the two vectors, so the large one is not copied.
    const struct {
        const char* key;
        const std::vector<Entry>* entries;
        const char* says;
    } cases[] = {
        {"g4202", &deep, "文件夹超过64层"},
        {"g4203", &folders, "文件夹超过200000个"},
    };
    std::size_t failed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Game(c.key, "Deep", "game.7z", "setup.sh", "game.sh");
        ASSERT_TRUE(sevenzip_test::WriteArchive((downloads_ / c.key / "game.7z").string(),
                                                Format::SevenZip, *c.entries));
        const std::size_t boxes = ui_.boxes.size();
        Send(CmdInstallGame, c.key);
        // Reading the names of 100,001 files takes a while on a busy machine.
        ASSERT_EQ(client.Wait(CodeInstallFailed, ++failed, test_wait::Stretched(60s)).size(),
                  failed);
        ASSERT_TRUE(WaitForInstallsForTesting(5000));
        ASSERT_EQ(ui_.boxes.size(), boxes + 1);
        EXPECT_EQ(ui_.boxes.back().caption, "无法安装游戏");
        EXPECT_NE(ui_.boxes.back().text.find(c.says), std::string::npos) << ui_.boxes.back().text;
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_FALSE(fs::exists(downloads_ / c.key / "setup.sh"));
        // Both archives have "0" as their first folder, so one check serves both cases.
        EXPECT_FALSE(fs::exists(downloads_ / c.key / "0"));
    }
    EXPECT_TRUE(client.Payloads(CodeGameInstalled).empty());
}

// An archive that does not fit on the disk of its folder: the client hears that the disk is
// full (not that the archive is damaged, which would have the person download it again).
TEST_F(InstallTest, AnInstallThatDoesNotFitSaysTheDiskIsFull) {
    test_disk::SmallDisk disk(scratch_ / "small-disk", "1m");
    // Mounting needs root. Without it the whole test is skipped, as there is no other disk to
    // fill.
    if (!disk.mounted()) GTEST_SKIP() << "a small disk (tmpfs) can be mounted only as root";
    InstallQueue client;
    ASSERT_TRUE(client.started());
    // Three megabytes of one letter compress so well that the bound on the ratio could stop the
    // install first. It is set to 0 so that the full disk is what ends it.
    ASSERT_TRUE(SetSettingValue("extract_max_ratio", "0"));
    // Must come before Game, which creates the game's folder below this path.
    downloads_ = scratch_ / "small-disk";
    Game("g4101", "Big", "game.zip", "", "game.sh");
    // The archive itself is tiny and fits on the disk of 1 MiB, but unpacked it needs 3 MiB.
    ASSERT_TRUE(sevenzip_test::WriteArchive(
        (downloads_ / "g4101" / "game.zip").string(), Format::Zip,
        {{"big.bin", std::string(3 << 20, 'z')}, {"game.sh", "#!/bin/sh\n", Kind::File, 0755}}));
    Send(CmdInstallGame, "g4101");
    ASSERT_EQ(client.Wait(CodeInstallFailed, 1).size(), 1u);
    // Here a reason follows the key, each with its closing zero. Other failures send the key
    // alone, so the client can tell them apart by what follows the first zero.
    EXPECT_EQ(client.Payloads(CodeInstallFailed)[0],
              std::string("g4101") + '\0' + kInstallFailedDiskFull + '\0');
    EXPECT_TRUE(client.Payloads(CodeGameInstalled).empty());
    GameRecord row{};
    ASSERT_EQ(LoadDownload("alice", "g4101", row), kDbOk);
    EXPECT_EQ(row.is_installed, 0u);
}

// Keys fit the records' key field (99 bytes); a longer one is refused before any request.
TEST_F(InstallTest, KeysLongerThanTheirFieldAreRefused) {
    // 99 bytes and the closing zero fill the field of 100 exactly, so 99 is the longest key
    // allowed and 100 the shortest refused.
    const struct {
        std::size_t length;
        bool asked;  // the portal is asked for the game's detail
    } cases[] = {{99, true}, {100, false}, {100 * 1024, false}};
    std::size_t asked = 0;
    for (const auto& c : cases) {
        const std::string key(c.length, 'k');
        // Both commands take a key from the client, so each must check its length. The casts give
        // the list a single type.
        for (CommandId id : {CommandId(CmdInstallGame), CommandId(CmdLaunchGame)}) {
            SCOPED_TRACE(std::to_string(c.length) + " bytes, id " + std::to_string(id));
            Send(id, key);
            // The request for the detail may be made after the handler returned, so it is counted
            // only once the install has ended.
            ASSERT_TRUE(WaitForInstallsForTesting(5000));
            if (c.asked) ++asked;
            // The total goes to 1 and 2 with the key of 99 bytes and must then stay at 2 for the
            // longer ones. The portal does not know these keys; what counts is whether it was
            // asked.
            EXPECT_EQ(Requests("get_game_detail").size(), asked);
        }
    }
}

TEST_F(InstallTest, ASecondInstallOfTheSameKeyIsRefusedWhileTheFirstRuns) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path go = scratch_ / "go";
    Game("g4001", "Slow", "slow.zip", "setup.sh", "game.sh");
    // The setup waits for the go file, which keeps the first install running as long as the test
    // needs. It gives up after 100 rounds of 0.05 seconds, about five, so a failing test cannot
    // hang. Each run adds one line to "runs".
    const std::string setup = "#!/bin/sh\nn=0\nwhile [ ! -e '" + go.string() +
                              "' ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
                              "echo x >> \"$(dirname \"$0\")/runs\"\n";
    ASSERT_TRUE(sevenzip_test::WriteArchive((downloads_ / "g4001" / "slow.zip").string(),
                                            Format::Zip, {{"setup.sh", setup, Kind::File, 0755}}));
    Send(CmdInstallGame, "g4001");
    // True as soon as Send returns, so the key is marked as busy before the handler gives control
    // back; a second command cannot slip in between.
    EXPECT_TRUE(IsInstallRunning("g4001"));
    Send(CmdInstallGame, "g4001");
    // Lets the first setup go on, after the second command has been refused.
    std::ofstream(go) << "go";
    ASSERT_TRUE(WaitForInstallsForTesting(8000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.Payloads(CodeGameInstalled).size(), 1u);
    // One line means one run; a second install would have added another.
    EXPECT_EQ(Slurp(downloads_ / "g4001" / "runs"), "x\n");
}

// The running game's fields change only when the game was started.
TEST_F(InstallTest, LaunchSetsPlayTimeFieldsOnlyWhenTheGameStarted) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    auto& context = ServiceContext::Instance();
    // Not installed yet: the program is missing, the client is asked to locate it.
    Game("g5001", "Runner", "run.zip", "", "bin/run.sh");
    // The first start must leave no trace of a game that never ran, so the fields are checked
    // before the program is put in place.
    Send(CmdLaunchGame, "g5001");
    auto locate = client.Wait(CodeLocateGame, 1);
    ASSERT_EQ(locate.size(), 1u);
    ASSERT_EQ(locate[0].size(), sizeof(GameRecord));
    // The client is told the full path at which the program was expected, so the user can see what
    // is missing.
    EXPECT_EQ(RecordText(reinterpret_cast<const GameRecord*>(locate[0].data())->gd_exe),
              (downloads_ / "g5001" / "bin" / "run.sh").string());
    EXPECT_FALSE(context.running_game().running());
    GameRecord stored{};
    // Even the failed start stores the game in the user's library, but it is not marked as local.
    ASSERT_TRUE(LoadGame("alice", "g5001", stored));
    EXPECT_EQ(stored.is_local, 0u);

    // Installed: the program runs, the running game is set and the play time starts.
    const fs::path marker = scratch_ / "ran";
    fs::create_directories(downloads_ / "g5001" / "bin");
    std::ofstream(downloads_ / "g5001" / "bin" / "run.sh")
        << "#!/bin/sh\necho ran > '" << marker.string() << "'\n";
    fs::permissions(downloads_ / "g5001" / "bin" / "run.sh", fs::perms::owner_all);
    Send(CmdLaunchGame, "g5001");
    EXPECT_TRUE(test_wait::WaitUntil([&] { return fs::exists(marker); }, 2s));
    // A copy, so the checks below compare one fixed state even if the context changes meanwhile.
    const RunningGame game = context.running_game();
    EXPECT_EQ(game.game_id, "g5001");
    EXPECT_EQ(game.game_name, "Runner");
    EXPECT_NE(game.game_row_id, 0u);
    EXPECT_NE(game.game_start_time, 0u);
    ASSERT_TRUE(LoadGame("alice", "g5001", stored));
    // The stored time and the one in the context must be the same value, not two readings of the
    // clock.
    EXPECT_EQ(stored.last_play_time, game.game_start_time);
    // The client hears of the running game once it really started, not of the failed start.
    auto running = client.Wait(CodeLaunchGame, 1);
    // Two starts were tried and only the second is announced.
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0], std::string("g5001", 6));

    // Opening the folder of a game that has no stored rows does nothing.
    Send(CmdOpenGameFolder, "g9999");
    // This also covers the first start: a missing program is asked about through the client and
    // not shown in a box.
    EXPECT_TRUE(ui_.boxes.empty());
}

// A game whose program the portal does not name is located by the user, as a missing
// program is; nothing opens in its place. The client's answer is stored, and the next
// start runs the program the user picked and records the play time.
TEST_F(InstallTest, AGameWithoutAProgramNameIsLocatedThenStartedFromTheUsersChoice) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    auto& context = ServiceContext::Instance();
    struct Case {
        const char* label;
        const char* key;
        bool from_portal;  // else a library game stored without a program path
        std::string exe;   // what the client is asked about ("~" the download folder)
    };
    // For the portal's game the empty name is joined to the folder, so the client is asked about
    // the folder itself with a closing slash. The library game has no folder and sends an empty
    // path.
    const std::vector<Case> cases = {
        {"details without a program name", "g5201", true, "~/"},
        {"a library game without a program path", "g5202", false, ""},
    };
    std::size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = downloads_ / c.key;
        if (c.from_portal) {
            Game(c.key, "Unnamed", "u.zip", "", "");
        } else {
            // Stored straight in the library without the portal or a download row, so the start
            // has only this record to go by.
            GameRecord row{};
            SetRecordText(row.gd_uuid, c.key);
            SetRecordText(row.gd_name, "Library");
            row.gd_type = 2;
            ASSERT_EQ(SaveGame("alice", row), kDbOk);
        }
        Send(CmdLaunchGame, c.key);
        const auto locate = client.Wait(CodeLocateGame, ++asked);
        ASSERT_EQ(locate.size(), asked);
        ASSERT_EQ(locate.back().size(), sizeof(GameRecord));
        GameRecord sent{};
        // Copied out of the frame because the test changes the record and sends it back, as the
        // client does.
        std::memcpy(&sent, locate.back().data(), sizeof sent);
        EXPECT_EQ(RecordText(sent.gd_uuid), c.key);
        EXPECT_EQ(RecordText(sent.gd_exe), c.exe == "~/" ? folder.string() + "/" : c.exe);
        EXPECT_FALSE(context.running_game().running());

        // The user picked the program: the client sends the record back, then starts it.
        const fs::path marker = scratch_ / (std::string(c.key) + ".ran");
        // The program lies outside the download folder: what the user picks may be anywhere,
        // unlike a path named by the portal.
        const fs::path program = scratch_ / "picked" / c.key / "start-game";
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\necho ran > '" << marker.string() << "'\n";
        fs::permissions(program, fs::perms::owner_all);
        SetRecordText(sent.gd_exe, program.string());
        bool handled = true;
        // Called directly because Send passes text with a closing zero, while this handler takes a
        // whole record of exact size.
        dispatch_.OnUpdateGame(reinterpret_cast<const char*>(&sent), sizeof sent, &handled);
        Send(CmdLaunchGame, c.key);
        EXPECT_TRUE(test_wait::WaitUntil([&] { return fs::exists(marker); }, 2s));
        const RunningGame game = context.running_game();
        EXPECT_EQ(game.game_id, c.key);
        EXPECT_NE(game.game_start_time, 0u);
        GameRecord stored{};
        ASSERT_TRUE(LoadGame("alice", c.key, stored));
        EXPECT_EQ(RecordText(stored.gd_exe), program.string());
        EXPECT_EQ(stored.last_play_time, game.game_start_time);
        // The count has not grown, so the second start used the stored choice and did not ask
        // again.
        EXPECT_EQ(client.Payloads(CodeLocateGame).size(), asked);
        // The next case expects that no game is running after its first start.
        context.TakeRunningGame();
    }
    EXPECT_TRUE(ui_.boxes.empty());
}

// An archive another account could have written is not unpacked, whatever wrote it that way
// (a download made under umask 000, an ACL, a link from elsewhere): here that account really
// rewrites it with an archive of its own, whose setup would run as the user.
TEST_F(InstallTest, ArchivesAnotherAccountCouldHaveWrittenAreNotUnpacked) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const bool root = other_account::IsRoot();
    // The other account must be able to walk down to the archive, so the scratch folder is opened
    // for passing through.
    ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);
    fs::create_directories(downloads_);
    // Asked of the download folder itself, because support for ACLs depends on the file system it
    // lies on.
    const bool acls = root && other_account::AclsWork(downloads_.string());
    const fs::path ran = scratch_ / "ran";
    const fs::path hostile = scratch_ / "hostile.zip";
    ASSERT_TRUE(sevenzip_test::WriteArchive(
        hostile.string(), Format::Zip,
        {{"setup.sh", "#!/bin/sh\necho theirs > '" + ran.string() + "'\n", Kind::File, 0755}}));
    // The bytes of the other archive, which will replace the good one in place so that path and
    // file stay the same.
    const std::string theirs = Slurp(hostile);
    const std::string other = std::to_string(other_account::kUid);
    struct Case {
        const char* key;
        const char* label;
        std::function<void(const fs::path& zip)> prepare;
        bool needs_acls;  // and root
        bool rewritten;   // the other account rewrites it (root only)
        const char* says;
    };
    const std::vector<Case> cases = {
        {"g7001", "downloaded under umask 000",
         [](const fs::path& zip) { ASSERT_EQ(::chmod(zip.c_str(), 0666), 0); }, false, true,
         "其他用户可以写入"},
        {"g7002", "another account named in its ACL",
         [&](const fs::path& zip) {
             ASSERT_TRUE(other_account::SetFacl({"-m", "u:" + other + ":rw"}, zip));
         },
         true, true, "其他用户可以写入"},
        {"g7003", "another account's file",
         [](const fs::path& zip) {
             ASSERT_EQ(::chown(zip.c_str(), other_account::kUid, other_account::kGid), 0);
         },
         true, true, "属于其他用户"},
        {"g7004", "linked from elsewhere too",
         [&](const fs::path& zip) { fs::create_hard_link(zip, scratch_ / "g7004.zip"); }, false,
         false, "在别处另有链接"},
    };
    std::size_t failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The flag also covers the case that gives the file to another account, since that needs
        // root just as well.
        if (c.needs_acls && !acls) {
            std::printf("skipped: %s (needs root and setfacl)\n", c.label);
            continue;
        }
        Game(c.key, "Rewritten", "game.zip", "setup.sh", "game.sh");
        const fs::path zip = downloads_ / c.key / "game.zip";
        ASSERT_TRUE(sevenzip_test::WriteArchive(zip.string(), Format::Zip,
                                                {{"setup.sh", kSetup, Kind::File, 0755}}));
        // Each case starts from an ordinary mode whatever the umask is, so only what prepare does
        // can lead to the refusal.
        ASSERT_EQ(::chmod(zip.c_str(), 0644), 0);
        c.prepare(zip);
        // Without root the file is not rewritten, yet the case still counts: the archive must be
        // refused for who could write it, not for what it holds.
        if (c.rewritten && root) {
            ASSERT_EQ(other_account::OverwriteAs(other_account::kUid, other_account::kGid,
                                                 zip.string(), theirs),
                      0);
        }
        const std::size_t boxes = ui_.boxes.size();
        Send(CmdInstallGame, c.key);
        ASSERT_EQ(client.Wait(CodeInstallFailed, ++failed).size(), failed);
        ASSERT_TRUE(WaitForInstallsForTesting(5000));
        ASSERT_EQ(ui_.boxes.size(), boxes + 1);
        EXPECT_EQ(ui_.boxes.back().caption, "无法安装游戏");
        EXPECT_NE(ui_.boxes.back().text.find(c.says), std::string::npos) << ui_.boxes.back().text;
        // The box names the archive's full path, so the person knows which file to look at.
        EXPECT_NE(ui_.boxes.back().text.find(zip.string()), std::string::npos);
        EXPECT_FALSE(fs::exists(ran));
        // Both archives hold a setup.sh, so this shows that neither was unpacked.
        EXPECT_FALSE(fs::exists(downloads_ / c.key / "setup.sh"));
        GameRecord row{};
        ASSERT_EQ(LoadDownload("alice", c.key, row), kDbOk);
        EXPECT_EQ(row.is_installed, 0u);
    }
    EXPECT_TRUE(client.Payloads(CodeGameInstalled).empty());
}

// A download folder below a folder others can write to that is not sticky (a games disk
// mounted 0777), or open to another account through its ACL: nothing installs, starts or is
// handed to the opener from there, and the person is told why. Sticky, as /tmp, it is used.
TEST_F(InstallTest, DownloadFoldersOthersCouldReachNeitherInstallStartNorOpen) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path opener = scratch_ / "opener";
    fs::create_directories(opener);
    // Stands in for the desktop's opener and writes each argument on a line of its own, so the
    // test sees what would have been opened.
    std::ofstream(opener / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (scratch_ / "opened").string() << "'\n";
    ASSERT_EQ(::chmod((opener / "xdg-open").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    // The folder goes in front of the old PATH, so this opener is found first while sh and the
    // other tools are still found behind it.
    SetEnv("PATH", opener.string() + ":" + (path ? path : "/usr/bin:/bin"));
    const fs::path disk = scratch_ / "disk";
    downloads_ = disk / "games";
    const fs::path marker = scratch_ / "started";
    // Used both as the setup of g8001 and as the program of g8002, so a single marker shows
    // whether either ran.
    const std::string program = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
    // g8001 installs its setup; g8002 is a program that runs; g8003 a file without its
    // execute bit, which would go to the opener.
    Game("g8001", "Install", "game.zip", "setup.sh", "game.sh");
    ASSERT_TRUE(sevenzip_test::WriteArchive((downloads_ / "g8001" / "game.zip").string(),
                                            Format::Zip,
                                            {{"setup.sh", program, Kind::File, 0755}}));
    Game("g8002", "Start", "game.zip", "", "run.sh");
    std::ofstream(downloads_ / "g8002" / "run.sh") << program;
    ASSERT_EQ(::chmod((downloads_ / "g8002" / "run.sh").c_str(), 0700), 0);
    Game("g8003", "Open", "game.zip", "", "readme.txt");
    std::ofstream(downloads_ / "g8003" / "readme.txt") << "text";

    // Asked after the games were set up, because the folder to be tested exists only from then on.
    const bool acls = other_account::IsRoot() && other_account::AclsWork(downloads_.string());
    struct Case {
        const char* label;
        std::function<void()> prepare;
        const char* says;
    };
    std::vector<Case> cases = {
        {"below a folder everyone may write to", [&] { ASSERT_EQ(::chmod(disk.c_str(), 0777), 0); },
         "下载文件夹的上级文件夹"},
    };
    if (acls) {
        // The mode is put back to 0755 first, so in this case the ACL alone is to blame.
        cases.push_back(
            {"another account named in the download folder's ACL",
             [&] {
                 ASSERT_EQ(::chmod(disk.c_str(), 0755), 0);
                 ASSERT_TRUE(other_account::SetFacl(
                     {"-m", "u:" + std::to_string(other_account::kUid) + ":rwx"}, downloads_));
             },
             "其他用户可以写入下载文件夹"});
    } else {
        std::printf("skipped: the ACL case (needs root and setfacl)\n");
    }
    std::size_t failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.prepare();
        struct Step {
            CommandId command;
            const char* key;
            const char* caption;
        };
        // The four ways into a download folder: installing, running a program, handing a file to
        // the opener and opening the folder. Each has its own caption, but the reason is the same.
        for (const Step& step : {Step{CmdInstallGame, "g8001", "无法安装游戏"},
                                 Step{CmdLaunchGame, "g8002", "无法启动游戏"},
                                 Step{CmdLaunchGame, "g8003", "无法启动游戏"},
                                 Step{CmdOpenGameFolder, "g8002", "无法打开游戏文件夹"}}) {
            SCOPED_TRACE(step.key);
            const std::size_t boxes = ui_.boxes.size();
            Send(step.command, step.key);
            // Only the install finishes after Send has returned; the other commands have shown
            // their box by then.
            if (step.command == CmdInstallGame) {
                ASSERT_EQ(client.Wait(CodeInstallFailed, ++failed).size(), failed);
                ASSERT_TRUE(WaitForInstallsForTesting(5000));
            }
            ASSERT_EQ(ui_.boxes.size(), boxes + 1);
            EXPECT_EQ(ui_.boxes.back().caption, step.caption);
            EXPECT_NE(ui_.boxes.back().text.find(c.says), std::string::npos)
                << ui_.boxes.back().text;
        }
        // Checked after all four commands, so nothing may have run or been opened by any of them.
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_FALSE(fs::exists(scratch_ / "opened"));
        EXPECT_FALSE(ServiceContext::Instance().running_game().running());
    }
    // Sticky, as /tmp is, and no ACL: the game starts and its folder opens.
    ASSERT_EQ(::chmod(disk.c_str(), 01777), 0);
    // The ACL was added by the last case and would still block the folder, whatever the mode of
    // the disk is.
    if (acls) {
        ASSERT_TRUE(other_account::SetFacl({"-b"}, downloads_));
    }
    const std::size_t boxes = ui_.boxes.size();
    Send(CmdLaunchGame, "g8002");
    EXPECT_TRUE(test_wait::WaitUntil([&] { return fs::exists(marker); }, 5s));
    ServiceContext::Instance().TakeRunningGame();
    Send(CmdOpenGameFolder, "g8002");
    // The whole file is compared, so the opener must have been called once with the folder as its
    // only argument. The comparison is repeated because the opener runs on its own and may not
    // have written yet.
    EXPECT_TRUE(test_wait::WaitUntil(
        [&] { return Slurp(scratch_ / "opened") == (downloads_ / "g8002").string() + "\n"; }, 5s));
    EXPECT_EQ(ui_.boxes.size(), boxes);
}

// A game whose program is a link inside its own folder (bin/game -> game.x86_64) starts, from
// the folder the program lies in; a link leading out of the folder does not.
TEST_F(InstallTest, AProgramNamedThroughALinkInsideItsFolderStarts) {
    InstallQueue client;
    ASSERT_TRUE(client.started());
    const fs::path marker = scratch_ / "started";
    Game("g8101", "Linked", "game.zip", "", "bin/game");
    const fs::path bin = downloads_ / "g8101" / "bin";
    fs::create_directories(bin);
    // The program writes down its working folder, which shows where it was started from.
    std::ofstream(bin / "game.x86_64") << "#!/bin/sh\npwd > '" << marker.string() << "'\n";
    ASSERT_EQ(::chmod((bin / "game.x86_64").c_str(), 0755), 0);
    fs::create_symlink("game.x86_64", bin / "game");
    Send(CmdLaunchGame, "g8101");
    ASSERT_TRUE(test_wait::WaitUntil([&] { return fs::exists(marker); }, 5s));
    // The working folder is bin, where the program lies, and not the top folder of the game.
    EXPECT_EQ(Slurp(marker), bin.string() + "\n");
    EXPECT_EQ(ServiceContext::Instance().running_game().game_id, "g8101");
    ServiceContext::Instance().TakeRunningGame();
    EXPECT_TRUE(ui_.boxes.empty());

    // Led out of the game's folder: refused with the reason.
    fs::remove(marker);
    std::ofstream(scratch_ / "outside.sh") << "#!/bin/sh\necho out > '" << marker.string() << "'\n";
    ASSERT_EQ(::chmod((scratch_ / "outside.sh").c_str(), 0755), 0);
    // Removes the link only; its target game.x86_64 stays.
    fs::remove(bin / "game");
    // Seen from downloads/g8101/bin the three steps up lead to the scratch folder, so the link
    // really reaches the runnable outside.sh and is not refused for being broken.
    fs::create_symlink("../../../outside.sh", bin / "game");
    Send(CmdLaunchGame, "g8101");
    // The first start showed no box, so this one belongs to the refusal.
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes.back().caption, "无法启动游戏");
    EXPECT_NE(ui_.boxes.back().text.find("是一个链接"), std::string::npos) << ui_.boxes.back().text;
    EXPECT_FALSE(fs::exists(marker));
}

TEST(RelativeGamePathTest, NamesBecomeRelativePathsOrNothing) {
    // Backslashes count as separators, and empty or "." parts are dropped: ./bin//game becomes
    // bin/game. Any ".." refuses the name, even in a/../b, which would stay inside. Absolute
    // names, names with nothing left and names with a line break give no path.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"game.exe", "game.exe"},    {"bin\\game.exe", "bin/game.exe"},
        {"./bin//game", "bin/game"}, {"..\\game", std::nullopt},
        {"a/../b", std::nullopt},    {"/bin/sh", std::nullopt},
        {"\\bin\\sh", std::nullopt}, {"", std::nullopt},
        {".", std::nullopt},         {"a\nb", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(RelativeGamePath(name), expected) << name;
}

}  // namespace

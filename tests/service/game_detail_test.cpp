// A game's detail from the portal as the record the service installs and starts: where
// its program is (the folder a registry value names, or its download folder) and what a
// launch does when that folder is missing.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "platform/os/registry_store.h"
#include "service/db/user_data.h"
#include "service/game_install.h"
#include "service/service_commands.h"
#include "service/service_context.h"
#include "tests/service/frame_log.h"
#include "tests/service/service_fixture.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test publishes a made-up game in the test portal through Game, then has the service turn
// the portal's answer into a GameRecord. The fixture signs alice in first, and the download rows
// are stored under the same name, so the portal session and the local rows belong to one user.
// Nothing is really downloaded or installed: the folders under downloads_ exist only as text in
// those rows.
class GameDetailTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        scratch_ = install().parent_path();
        JsonDoc session(portal().Control(R"({"op":"session","user":"alice"})"));
        ASSERT_FALSE(session.Text({"sid"}).empty());
        ServiceContext::Instance().set_user_name("alice");
        ServiceContext::Instance().set_sid(session.Text({"sid"}));
        downloads_ = scratch_ / "downloads";
    }

    // Publishes one game in the portal and, unless download_row is false, records its download
    // folder for alice. A false value gives a game with no folder to fall back on. The ASSERT
    // lines leave only this helper, so a failure here is recorded but the calling test runs on.
    void Game(const std::string& key, const std::string& reg_key, const std::string& reg_path,
              const std::string& exe_name, bool download_row = true) {
        // Doubles backslashes so that Windows-style paths survive as JSON text: bin\game.sh is
        // sent as bin\\game.sh. Quotes are not escaped, so arguments must not contain any.
        auto json = [](const std::string& text) {
            std::string out;
            for (char c : text) {
                if (c == '\\') out += '\\';
                out += c;
            }
            return out;
        };
        // In these raw strings the two backslashes of install_name are already JSON escaping for
        // one, which the detail must return as a slash: setup/setup.sh.
        const std::string op = R"({"op":"game","game":{"uuid":")" + key + R"(","name_cn":"Game )" +
                               key +
                               R"(","exe_logo":"logo.jpg","install_name":"setup\\setup.sh",)"
                               R"("zip_name":"game.zip","reg_key":")" +
                               reg_key + R"(","reg_path":")" + json(reg_path) +
                               R"(","exe_name":")" + json(exe_name) + R"("}})";
        ASSERT_NE(portal().Control(op).find("\"ok\": true"), std::string::npos) << op;
        if (!download_row) return;
        GameRecord row{};
        SetRecordText(row.gd_uuid, key);
        SetRecordText(row.http_url, "http://127.0.0.1/games/" + key + ".torrent");
        SetRecordText(row.download_path, (downloads_ / key).string());
        ASSERT_EQ(AddDownloadRow("alice", row), kDbOk);
    }

    fs::path scratch_, downloads_;
};

TEST_F(GameDetailTest, TheProgramIsBelowTheRegistryFolderOrTheDownloadFolder) {
    using os::RegistryHive;
    // Values as a game's own setup leaves them, with their NUL.
    const std::string kUserKey = "Software\\RoadGame";
    // The explicit length keeps the closing NUL in the value: nine characters and the NUL make 10.
    // Without it the string would stop before the NUL.
    ASSERT_EQ(os::WriteRegistryValue(RegistryHive::kCurrentUser, kUserKey, "InstallPath",
                                     std::string("/opt/road\0", 10)),
              os::RegistryStatus::kOk);
    ASSERT_EQ(os::WriteRegistryValue(RegistryHive::kCurrentUser, kUserKey, "WithSlash",
                                     std::string("/opt/road/\0", 11)),
              os::RegistryStatus::kOk);
    ASSERT_EQ(os::WriteRegistryValue(RegistryHive::kLocalMachine, "SOFTWARE\\RoadGame",
                                     "InstallPath", std::string("/srv/road\0", 10)),
              os::RegistryStatus::kOk);
    ASSERT_EQ(os::WriteRegistryValue(RegistryHive::kCurrentUser, kUserKey, "Windows",
                                     std::string("C:\\Games\\Road\0", 14)),
              os::RegistryStatus::kOk);

    struct Case {
        std::string label, reg_key, reg_path, exe_name;
        std::string exe;  // "~" stands for the game's download folder
    };
    // The portal's reg_path holds the hive and the key, while reg_key holds the name of the value
    // inside that key.
    const std::string hkcu = "HKEY_CURRENT_USER\\" + kUserKey;
    // The registry folder is used when both fields are set, and the download folder when either is
    // empty. If both are set but the value is missing, there is no fallback and the program path
    // stays relative. Backslashes in the program name become slashes, while the folder is kept as
    // written, hence the mixed C:\Games\Road/game.exe. A folder that already ends in a slash gets
    // no second one.
    const std::vector<Case> cases = {
        {"registry folder", "InstallPath", hkcu, "bin\\game.sh", "/opt/road/bin/game.sh"},
        {"registry folder with its slash", "WithSlash", hkcu, "game.sh", "/opt/road/game.sh"},
        {"machine hive", "InstallPath", "HKEY_LOCAL_MACHINE\\SOFTWARE\\RoadGame", "game.sh",
         "/srv/road/game.sh"},
        {"no program name", "InstallPath", hkcu, "", "/opt/road/"},
        {"value name only", "InstallPath", "", "bin\\game.sh", "~/bin/game.sh"},
        {"key path only", "", hkcu, "bin\\game.sh", "~/bin/game.sh"},
        {"missing value", "Missing", hkcu, "bin\\game.sh", "bin/game.sh"},
        {"folder of another system", "Windows", hkcu, "game.exe", "C:\\Games\\Road/game.exe"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh key per case, g8010 to g8017, keeps one case's portal entry and download row
        // from answering for another.
        const std::string key = "g80" + std::to_string(10 + n++);
        Game(key, c.reg_key, c.reg_path, c.exe_name);
        GameRecord record{};
        // Filled with non-zero bytes, so the zero checks below pass only if the call itself
        // cleared or set those fields.
        std::memset(&record, 0x5a, sizeof record);
        ASSERT_TRUE(GetGameDetail(key, record));
        const std::string folder = (downloads_ / key).string();
        std::string exe = c.exe;
        // The search is limited to position 0, so this tests for a leading "~": "~/bin/game.sh"
        // becomes the download folder followed by "/bin/game.sh".
        if (exe.rfind("~", 0) == 0) exe = folder + exe.substr(1);
        EXPECT_EQ(RecordText(record.gd_exe), exe);
        EXPECT_EQ(RecordText(record.gd_uuid), key);
        EXPECT_EQ(RecordText(record.gd_name), "Game " + key);
        EXPECT_EQ(RecordText(record.download_path), folder);
        EXPECT_EQ(RecordText(record.install_name), "setup/setup.sh");
        EXPECT_EQ(RecordText(record.zip_name), "game.zip");
        EXPECT_EQ(record.gd_type, 2u);
        EXPECT_EQ(record.is_local, 0u);
        EXPECT_EQ(record.game_dlc_id, 0u);  // zero-filled first
    }
    // The portal knows no such game.
    GameRecord record{};
    EXPECT_FALSE(GetGameDetail("g8999", record));
}

// A program path that is not absolute is never looked up from the service's working
// folder: the client is asked to locate the game, and nothing runs.
TEST_F(GameDetailTest, ARelativeProgramPathAsksTheClientToLocateTheGame) {
    // Listens as the client before the first launch, so that the service's request has a reader.
    FrameLog client(kBrowserQueueName);
    ASSERT_TRUE(client.started());
    const fs::path work = scratch_ / "work";
    const fs::path marker = scratch_ / "ran";
    fs::create_directories(work / "bin");
    // A decoy at the very relative path the games report. Were that path resolved against the
    // working folder, this script would run and leave the marker.
    std::ofstream(work / "bin" / "game.sh")
        << "#!/bin/sh\necho ran > '" << marker.string() << "'\n";
    // The decoy must be executable, or a wrong launch would fail unnoticed and the marker check
    // would prove nothing.
    fs::permissions(work / "bin" / "game.sh", fs::perms::owner_all);
    // The working folder belongs to the whole process, so the old one is kept to be restored after
    // the launches.
    const fs::path before = fs::current_path();
    fs::current_path(work);

    struct Case {
        std::string key, reg_key, reg_path;
        bool download_row;
    };
    // Two ways to end with a relative path: a registry value that does not exist, despite a
    // download row, and no registry fields with no download row either.
    const std::vector<Case> cases = {
        {"g8101", "Missing", "HKEY_CURRENT_USER\\Software\\Nowhere", true},
        {"g8102", "", "", false},  // not downloaded: no folder
    };
    Service_Qel::ServiceCommandDispatch dispatch;
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Game(c.key, c.reg_key, c.reg_path, "bin/game.sh", c.download_row);
        bool handled = true;
        // The size counts the key's closing NUL: 6 for "g8101".
        dispatch.OnLaunchGame(c.key.c_str(), static_cast<uint32_t>(c.key.size() + 1), &handled);
        // FrameLog keeps earlier frames, so the expected count is cumulative: 1 after the first
        // case, 2 after the second. The exact comparison also catches a duplicate request, and
        // back() is the newest one.
        const auto locate = client.Wait(CodeLocateGame, ++asked);
        ASSERT_EQ(locate.size(), asked);
        ASSERT_EQ(locate.back().size(), sizeof(GameRecord));
        GameRecord sent{};
        // The payload is the raw bytes of a record; its size is checked first, so the copy cannot
        // read past the end.
        std::memcpy(&sent, locate.back().data(), sizeof sent);
        EXPECT_EQ(RecordText(sent.gd_uuid), c.key);
        EXPECT_EQ(RecordText(sent.gd_exe), "bin/game.sh");
        EXPECT_FALSE(ServiceContext::Instance().running_game().running());
    }
    // Gives a wrongly started script time to write its marker, since checking for its absence at
    // once could pass too early.
    std::this_thread::sleep_for(200ms);
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace service_test

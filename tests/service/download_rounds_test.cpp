// A game downloaded, deleted from the downloader and downloaded again, on the real programs:
// qor signs in with cached credentials and starts the real qorclient from its installation
// folder; the demo store's own download button (local portal, real browser engine) fetches a
// game that the portal's web seed serves. Each round ends when the portal has been told that
// the download finished; the title bar then says no download runs. Deleting the finished
// download lets the store download the game again, in the same run and after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "core/command_catalogue.h"
#include "core/rsa.h"
#include "service/db/user_data.h"
#include "tests/service/qor_program_harness.h"

namespace qor_program_test {
namespace {

constexpr auto kStartBound = 40s;
constexpr auto kStepBound = 30s;
const std::string kGame = "g1001";

std::map<std::string, std::string> ReadState(const fs::path& file) {
    std::map<std::string, std::string> state;
    for (const std::string& line : Lines(ReadFile(file))) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) state[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return state;
}

std::string Element(const std::string& selector) {
    return "document.querySelector(" + portal_peer::Portal::Quoted(selector) + ")";
}

// Clicks what the selector finds in the page, as a person's click reaches its handlers.
bool Click(portal_peer::Portal& portal, const std::string& page, const std::string& selector) {
    return portal.Evaluate(page,
                           "(function (e) { if (!e || e.disabled) return 'missing'; e.click(); "
                           "return 'clicked'; })(" +
                               Element(selector) + ")",
                           5s) == "clicked";
}

class DownloadRounds {
public:
    DownloadRounds() {
        // The real client (and its skin) in the installation folder instead of the stand-in.
        fs::remove(world_.install() / "qorclient");
        Place(QOR_CLIENT_PROGRAM, world_.install() / "qorclient");
        Place(QOR_CLIENT_SKIN_ARCHIVE, world_.install() / "skin" / "client.ui");
        std::ofstream(control_).close();
        world_.SetProgramEnv("QOR_CLIENT_STATE_FILE", state_.string());
        world_.SetProgramEnv("QOR_CLIENT_DOWNLOAD_STATE_FILE", downloads_.string());
        world_.SetProgramEnv("QOR_CLIENT_TEST_CONTROL", control_.string());
        world_.SetProgramEnv("QOR_CLIENT_SNAPSHOT", (world_.root() / "last-page.png").string());
        world_.portal().Control(R"({"op":"user","name":"alice","password":"secret-1"})");

        // A former run kept the credentials with automatic login on.
        SetSettingValue("install_dir", world_.install().string() + "/");
        EXPECT_EQ(OpenUserDatabase(), 1);
        EXPECT_EQ(SaveCredentials("alice", "secret-1"), 1);
        RsaKeyPairText device_key;
        EXPECT_TRUE(RsaGenerateKeyPair(device_key));
        ServiceSettings settings;
        settings.device_private_key = device_key.privatePem;
        settings.device_public_key = device_key.publicPem;
        settings.auto_login = 1;
        EXPECT_EQ(SaveServiceVersion("alice", settings), 1);
        CloseUserDatabase();

        // The store's first game, served by the portal's web seed.
        std::string data(256 * 1024, '\0');
        std::mt19937 noise(5);
        for (char& c : data) c = static_cast<char>(noise());
        const fs::path source = world_.root() / "g1001.bin";
        std::ofstream(source, std::ios::binary) << data;
        portal_peer::JsonDoc torrent(world_.portal().Control(
            R"({"op":"torrent","path":"/games/g1001.torrent","name":"g1001.zip",)"
            R"("piece_length":16384,"source":")" +
            source.string() + R"("})"));
        EXPECT_FALSE(torrent.Text({"info_hash"}).empty());
    }

    QorWorld& world() { return world_; }
    portal_peer::Portal& portal() { return world_.portal(); }

    // Starts qor; true once the client it started has signed in and shows its first page.
    bool Start() {
        fs::remove(state_);
        run_ = &world_.Start();
        return WaitUntil([&] { return ReadFile(state_).find("logged_in=1") != std::string::npos; },
                         kStartBound);
    }
    bool Stop() {
        run_->Signal(SIGTERM);
        return run_->ExitCode(15s) == 0;
    }
    std::string Trace() const { return run_ ? run_->Trace() : std::string(); }

    // Commands of one code the client sent to this run of the service.
    long Sent(CommandCode code) const {
        const std::string prefix =
            "qor: service_queue " + std::to_string(CommandIdForCode(code)) + " ";
        const auto lines = Lines(Trace());
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    }

    // The portal's notices that the game's download finished.
    std::size_t Finished() {
        std::size_t n = 0;
        for (const test_world::LogEntry& entry : world_.Log("request"))
            n += entry.endpoint == "downloaded" && entry.args.count("uuid") &&
                 entry.args.at("uuid") == kGame;
        return n;
    }

    // The store home's download button, clicked again while the client sends nothing (it
    // refuses a download until the service's settings have reached it, as a person's first
    // click may find).
    bool ClickDownload() {
        const long before = Sent(CodeAddDownload);
        if (!portal().Navigate(portal().Url("store_server", "/"))) return false;
        return WaitUntil(
            [&] {
                return Click(portal(), "store", "#download-" + kGame) &&
                       WaitUntil([&] { return Sent(CodeAddDownload) > before; }, 3s);
            },
            kStepBound);
    }

    // The title bar's counters as the client shows them.
    std::map<std::string, std::string> TitleBar() const { return ReadState(downloads_); }
    bool TitleBarSaysNoDownload() {
        return WaitUntil(
            [&] {
                std::ofstream(control_, std::ios::app) << "note\n";
                const auto state = ReadState(downloads_);
                return state.count("download_visible") && state.at("download_visible") == "0" &&
                       state.at("nodownload_visible") == "1";
            },
            kStepBound);
    }

    // A picture of the frame, kept with the system road's pictures.
    bool Snapshot(const std::string& name) {
        const fs::path folder = fs::path(QOR_SYSTEM_ROAD_ARTEFACTS) / "download-rounds";
        fs::create_directories(folder);
        const fs::path file = folder / (name + ".png");
        fs::remove(file);
        const fs::path drawn = world_.root() / (name + ".png");
        std::ofstream(control_, std::ios::app) << "frame-snapshot " << drawn.string() << "\n";
        if (!WaitUntil([&] { return fs::exists(drawn); }, kStepBound)) return false;
        fs::copy_file(drawn, file, fs::copy_options::overwrite_existing);
        return true;
    }

    // The downloader's delete button of the game, answered when the client asks first.
    bool DeleteInDownloader() {
        std::ofstream(control_, std::ios::app) << "click gamedownload\n";
        if (!portal().WaitForPage(R"("page":"download")", "download")) return false;
        const long before = Sent(CodeDeleteDownload);
        const std::string row = ".download-row[data-game=\"" + kGame + "\"]";
        if (!WaitUntil([&] { return Click(portal(), "download", "#remove-" + kGame); }, kStepBound))
            return false;
        // The downloader page asks first, with a question of its own; yes sends the delete.
        const bool asked = WaitUntil(
            [&] {
                return portal().Evaluate("download", Element("#delete-question") + ".hidden", 5s) ==
                       "false";
            },
            kStepBound);
        if (!asked || !Click(portal(), "download", "#delete-yes")) return false;
        const bool deleted =
            WaitUntil([&] { return Sent(CodeDeleteDownload) > before; }, kStepBound);
        std::ofstream(control_, std::ios::app) << "downloader-click closebtn\n";
        return deleted && WaitUntil([&] { return ReadState(downloads_)["downloader_open"] == "0"; },
                                    kStepBound);
    }

private:
    QorWorld world_;
    QorRun* run_ = nullptr;
    fs::path state_ = world_.root() / "client.state";
    fs::path downloads_ = world_.root() / "client.downloads";
    fs::path control_ = world_.root() / "client.control";
};

}  // namespace

TEST(DownloadRoundsTest, AFinishedDownloadLeavesTheTitleBarAndDeletedCanBeDownloadedAgain) {
    DownloadRounds rounds;
    ASSERT_TRUE(rounds.world().ready());
    ASSERT_TRUE(rounds.Start()) << rounds.Trace();

    // Three rounds: the first download, the game again after its delete in the same run, and
    // again after a delete and a restart of the programs.
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(rounds.ClickDownload()) << rounds.Trace();
        ASSERT_TRUE(WaitUntil([&] { return rounds.Finished() == round; }, kStepBound))
            << rounds.Trace();
        // Finished and announced: the title bar no longer counts it.
        EXPECT_TRUE(rounds.TitleBarSaysNoDownload()) << rounds.TitleBar()["downloadstatus"] << "\n"
                                                     << rounds.Trace();
        EXPECT_TRUE(rounds.Snapshot("finished-" + std::to_string(round)));
        if (round == 3) break;
        ASSERT_TRUE(rounds.DeleteInDownloader()) << rounds.Trace();
        EXPECT_TRUE(rounds.TitleBarSaysNoDownload()) << rounds.TitleBar()["downloadstatus"];
        if (round == 2) {
            ASSERT_TRUE(rounds.Stop()) << rounds.Trace();
            ASSERT_TRUE(rounds.Start()) << rounds.Trace();
        }
    }
    EXPECT_TRUE(rounds.Stop()) << rounds.Trace();
}

}  // namespace qor_program_test

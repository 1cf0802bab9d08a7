/*
 * Drives TorrentSession against a seeder child process on loopback, with a fresh temporary folder
 * and restored environment around each test. A test adds a torrent by its metadata address, then
 * pumps update() until the polled status or a recorded event shows the expected result. Callbacks
 * write into a locked Recorder, which the test thread reads. The tests cover the life of a
 * download (add, pause, resume, delete, shut-down), its stored resume data, the engine's settings
 * and sockets, and the folders and links the session refuses to write to. Some cases need root and
 * are skipped without it.
 */
#include "platform/torrent/torrent_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <libtorrent/settings_pack.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_key.h"
#include "loopback_sockets.h"
#include "seeder_process.h"
#include "tests/common/other_account.h"

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using torrent_test::NonLoopbackSockets;
using torrent_test::SeederProcess;
using wintorrent::TorrentSession;
using wintorrent::TorrentStatus;

// The size after the colon in "--torrent" counts in this unit: "small.zip:1" is a file of 1048576
// bytes, as the link test checks.
constexpr int kMegabyte = 1024 * 1024;

// A file that cannot be opened reads as an empty string, so a missing download compares unequal to
// the seeder's non-empty copy.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What the callbacks reported, from whichever thread reported it.
class Recorder {
public:
    void Error(int code, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace_back(code, text);
    }
    void Event(wintorrent::eTorrentEvent event, const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(event, key);
    }
    int Count(wintorrent::eTorrentEvent event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                              [&](const auto& e) { return e.first == event; }));
    }
    // Hands out a copy, so the caller can walk it without the lock while callbacks go on adding.
    std::vector<std::pair<int, std::string>> errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    // Mutable because the const readers have to lock too.
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> errors_;
    std::vector<std::pair<wintorrent::eTorrentEvent, std::string>> events_;
};

// Gives a test its own root_ with separate places for settings, session data and downloads. The
// callbacks made by MakeSession() capture this fixture, so a session must be gone before the
// fixture is; the tests keep theirs in local variables, which end before TearDown() runs.
class TorrentSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qor-torrent-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        SetEnv("QOR_REGISTRY_DIR", (root_ / "registry").string());
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            SetEnv(proxy, std::nullopt);
        }
        // Has to be stored before a session is made, and after QOR_REGISTRY_DIR points below
        // root_. Port 0 lets the system pick a free port, so parallel runs do not collide.
        ASSERT_TRUE(SetSettingValue(wintorrent::kTorrentListenSetting, "127.0.0.1:0"));
        meta_ = root_ / "cache" / ".torrent";
        save_ = root_ / "games";
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        // The error_code overload does not throw, so a file that cannot be removed does not turn
        // into a test failure here.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Saves the value a variable had before the first change, and later calls for the same name
    // leave that saved value alone. Setting a variable from "a" to "b" and then "c" therefore
    // still restores "a". A saved nullopt means the variable was not set, and TearDown() unsets it
    // again.
    void SetEnv(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_env_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

    // The words mimic a command line: "-m" names the folder where the fast-resume files appear,
    // and "-H" allows web seeds. The port given last does not decide where the session listens
    // here, because the stored listen setting from SetUp() takes precedence, as
    // SettingsKeepEverythingOnLoopback checks.
    std::unique_ptr<TorrentSession> MakeSession(bool web_seeds = true) {
        std::vector<std::string> words = {"-s", (root_ / "cache").string(), "-m", meta_.string(),
                                          "-X"};
        if (web_seeds) words.push_back("-H");
        auto session = std::make_unique<TorrentSession>(
            words, [this](int code, const std::string& text) { recorder_.Error(code, text); },
            [this](wintorrent::eTorrentEvent event, const std::string& key) {
                recorder_.Event(event, key);
            },
            6881);
        session->set_print_debug(std::getenv("QOR_TORRENT_DEBUG") != nullptr);
        return session;
    }

    // Pumps the session as the service's monitor does until done() or the limit.
    static bool PumpUntil(TorrentSession& session, const std::function<bool()>& done,
                          std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // done() runs on this thread right after update(), so it sees what that update
            // brought. A done() that returns false throughout turns the call into a wait of fixed
            // length during which the session is still pumped; the tests use this to show that
            // something does not happen.
            session.update();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Drops the result of get_status(), so a key the session does not know looks like a zeroed
    // status. Tests that must tell the two apart call get_status() themselves.
    static TorrentStatus Status(TorrentSession& session, const std::string& key) {
        TorrentStatus status;
        session.get_status(key, status);
        return status;
    }

    static bool Finished(TorrentSession& session, const std::string& key) {
        return Status(session, key).state == wintorrent::TORRENT_STATE_FINISHED;
    }

    // The name comes from the info hash and not from the key, so the data is found again when the
    // same torrent returns under another sid.
    fs::path ResumeFile(const std::string& info_hash) const {
        return meta_ / (info_hash + ".fastresume");
    }

    fs::path root_;
    fs::path meta_;
    fs::path save_;
    Recorder recorder_;
    std::map<std::string, std::optional<std::string>> saved_env_;
};

// Read as bytes per second, the rate makes 24 MiB take about 1.5 seconds. With a poll every 20 ms
// that leaves dozens of samples between start and finish; an unlimited seeder could be done before
// the progress was seen to rise.
TEST_F(TorrentSessionTest, DownloadsOnLoopbackWithRisingProgressAndFinishesOnce) {
    SeederProcess seeder({"--torrent", "game.zip:24", "--rate", std::to_string(16 * kMegabyte)});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    auto session = MakeSession();
    ASSERT_TRUE(session->is_open());
    const std::string key = seeded.url + "&sid=first";

    ASSERT_TRUE(session->add(key, save_.string()));
    std::vector<float> progress;
    bool checked_sockets = false;
    ASSERT_TRUE(PumpUntil(
        *session,
        [&] {
            const TorrentStatus status = Status(*session, key);
            progress.push_back(status.progress);
            // The window leaves out the start and the end, when connections may not be open yet or
            // may be closed already. The flag is checked after the download, because otherwise a
            // run that skipped the window would pass without the sockets having been looked at.
            if (!checked_sockets && status.progress > 0.2f && status.progress < 0.8f) {
                // Mid-download, with peer and tracker connections open.
                EXPECT_EQ(NonLoopbackSockets(), std::vector<std::string>{});
                checked_sockets = true;
            }
            return status.state == wintorrent::TORRENT_STATE_FINISHED;
        },
        30s));
    EXPECT_TRUE(checked_sockets);
    // Equal neighbours count as sorted, so polls that see no new data are fine; a step backwards
    // fails.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    const auto between = std::count_if(progress.begin(), progress.end(),
                                       [](float p) { return p > 0.0f && p < 1.0f; });
    EXPECT_GE(between, 3) << "progress was not seen rising";

    const TorrentStatus done = Status(*session, key);
    EXPECT_FLOAT_EQ(done.progress, 1.0f);
    EXPECT_EQ(done.total, seeded.size);
    EXPECT_EQ(done.downloaded, seeded.size);
    EXPECT_FALSE(done.paused);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two payloads of 24 MiB.
    EXPECT_TRUE(ReadFile(save_ / seeded.name) == ReadFile(seeded.path));

    // Seeding afterwards still counts as finished, and the finish is told once.
    EXPECT_TRUE(PumpUntil(
        *session, [&] { return recorder_.Count(wintorrent::TORRENT_EVENT_FINISHED) > 0; }, 5s));
    // Keeps pumping after the first finish event, so that a second one would have time to arrive
    // before the count is taken.
    PumpUntil(
        *session, [] { return false; }, 500ms);
    EXPECT_TRUE(Finished(*session, key));
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_FINISHED), 1);
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_ADDED), 1);
    EXPECT_TRUE(recorder_.errors().empty());
}

TEST_F(TorrentSessionTest, SettingsKeepEverythingOnLoopback) {
    auto session = MakeSession();
    ASSERT_TRUE(session->is_open());
    lt::settings_pack settings;
    ASSERT_TRUE(session->get_settings(settings));
    EXPECT_EQ(settings.get_str(lt::settings_pack::listen_interfaces), "127.0.0.1:0");
    for (int name : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
                     lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp}) {
        EXPECT_FALSE(settings.get_bool(name)) << lt::name_for_setting(name);
    }
    EXPECT_EQ(settings.get_str(lt::settings_pack::dht_bootstrap_nodes), "");
    // This libtorrent setting bounds, in seconds, how long the engine waits for trackers to answer
    // its "stopped" announce. ShutDownDuringADownloadIsQuick depends on it being small.
    EXPECT_LE(settings.get_int(lt::settings_pack::stop_tracker_timeout), 1);
    // The setting still reads as port 0, while listen_port() gives the port the system really
    // assigned.
    EXPECT_GT(session->listen_port(), 0);
    EXPECT_EQ(NonLoopbackSockets(), std::vector<std::string>{});
}

// Every uTP peer arrives through the session's one UDP socket: with the system's default
// receive buffer a fast download loses packets whenever the engine's thread waits for a CPU.
TEST_F(TorrentSessionTest, UdpSocketReceivesIntoALargeBuffer) {
    auto session = MakeSession();
    ASSERT_TRUE(session->is_open());
    const int port = session->listen_port();
    ASSERT_GT(port, 0);
    long cap = 0;
    // The kernel's limit for a receive buffer requested with SO_RCVBUF. It differs between
    // machines, so the expected size is worked out from it below.
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    ASSERT_GT(cap, 0);
    std::vector<int> buffers;  // of the UDP sockets bound to the listen port
    // The engine's socket is looked for among this process's own descriptors by type, family and
    // port.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t length = sizeof type;
        // Descriptors that are not sockets, such as files or the folder being listed, make
        // getsockopt fail and are passed over.
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) {
            continue;
        }
        sockaddr_storage address{};
        // The length is both input and output. The call before left it at the size of an int, too
        // short for an address, so it is set again ahead of each call.
        length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != AF_INET ||
            ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) {
            continue;
        }
        int buffer = 0;
        length = sizeof buffer;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length), 0);
        buffers.push_back(buffer);
    }
    ASSERT_EQ(buffers.size(), 1u) << "the session's UDP socket on port " << port;
    // The system grants at most its cap, and reports twice what it grants.
    EXPECT_GE(buffers[0], 2 * std::min<long>(wintorrent::kSocketReceiveBufferBytes, cap));
}

TEST_F(TorrentSessionTest, PauseHoldsTheDownloadAndAddResumesIt) {
    // Slow enough that a pause asked for just after 10% leaves most of the 24 MiB still to fetch.
    SeederProcess seeder({"--torrent", "game.zip:24", "--rate", std::to_string(8 * kMegabyte)});
    ASSERT_TRUE(seeder.ok());
    auto session = MakeSession();
    const std::string key = seeder.torrent().url + "&sid=first";
    ASSERT_TRUE(session->add(key, save_.string()));
    ASSERT_TRUE(PumpUntil(
        *session, [&] { return Status(*session, key).progress > 0.1f; }, 20s));

    ASSERT_TRUE(session->pause(key));
    ASSERT_TRUE(PumpUntil(
        *session, [&] { return Status(*session, key).paused; }, 5s));
    // Blocks already received may still be checked; then nothing moves.
    PumpUntil(
        *session, [] { return false; }, 300ms);
    // Taken after the 300 ms of settling, so blocks that were in flight at the pause are not
    // mistaken for progress during it.
    const TorrentStatus held = Status(*session, key);
    PumpUntil(
        *session, [] { return false; }, 800ms);
    const TorrentStatus later = Status(*session, key);
    EXPECT_TRUE(later.paused);
    EXPECT_EQ(later.downloaded, held.downloaded);
    // Shows that the pause fell in mid-download; a torrent already complete would also stand still
    // and prove nothing.
    EXPECT_LT(later.progress, 1.0f);

    // Adding a key the session already has resumes it. The next line checks the status without
    // pumping, so the resume must be visible as soon as add() returns.
    ASSERT_TRUE(session->add(key, save_.string()));
    EXPECT_FALSE(Status(*session, key).paused);
    ASSERT_TRUE(PumpUntil(
        *session, [&] { return Finished(*session, key); }, 30s));
    EXPECT_TRUE(PumpUntil(
        *session, [&] { return recorder_.Count(wintorrent::TORRENT_EVENT_FINISHED) > 0; }, 5s));
    // Exact counts: the second add() is reported as a resume and not as another add, and repeated
    // polling does not repeat an event.
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_PAUSED), 1);
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_RESUMED), 1);
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_ADDED), 1);
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_FINISHED), 1);
}

// Removing a download, whatever the flags say, leaves its files where they are.
TEST_F(TorrentSessionTest, DeleteNeverRemovesPayload) {
    SeederProcess seeder({"--torrent", "game.zip:20"});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    // Both flags on, then both off. The first flag decides whether the fast-resume file stays; the
    // second asks for the payload to be deleted, and the payload must survive that.
    const struct {
        bool forget_resume;
        bool delete_files;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.forget_resume << c.delete_files);
        // Both folders are emptied so that the second case downloads afresh instead of finding the
        // payload and resume data of the first.
        fs::remove_all(save_);
        fs::remove_all(meta_);
        auto session = MakeSession();
        const std::string key = seeded.url + "&sid=first";
        ASSERT_TRUE(session->add(key, save_.string()));
        ASSERT_TRUE(PumpUntil(
            *session, [&] { return Finished(*session, key); }, 30s));

        ASSERT_TRUE(session->del(key, c.forget_resume, c.delete_files));
        TorrentStatus status;
        // A marker value: seeing 0 afterwards proves that a failing get_status() clears the status
        // instead of leaving the caller's old content in it.
        status.state = 99;
        EXPECT_FALSE(session->get_status(key, status));
        EXPECT_EQ(status.state, 0);
        EXPECT_EQ(status.total, 0);
        // Once the key is gone, a second del() and a pause() are failures, not silent successes.
        EXPECT_FALSE(session->del(key, c.forget_resume, c.delete_files));
        EXPECT_FALSE(session->pause(key));
        // Give the engine the time a deletion would take.
        PumpUntil(
            *session, [] { return false; }, 500ms);
        EXPECT_TRUE(ReadFile(save_ / seeded.name) == ReadFile(seeded.path));
        // Fast-resume data is kept only when the download is meant to come back.
        EXPECT_EQ(fs::exists(ResumeFile(seeded.info_hash)), !c.forget_resume);
    }
}

// After a new login the same torrent comes under a new key; its stored fast-resume data
// is trusted, so the files are not hashed again. A byte changed on disk shows it: a hash
// check would find that piece bad, and with the seeder gone it could not be fetched anew.
TEST_F(TorrentSessionTest, ReAddUnderNewKeyResumesWithoutHashing) {
    SeederProcess seeder({"--torrent", "game.zip:20"});
    ASSERT_TRUE(seeder.ok());
    const auto& seeded = seeder.torrent();
    const fs::path payload = save_ / seeded.name;
    {
        auto session = MakeSession();
        const std::string first = seeded.url + "&sid=first";
        ASSERT_TRUE(session->add(first, save_.string()));
        ASSERT_TRUE(PumpUntil(
            *session, [&] { return Finished(*session, first); }, 30s));
        // Keeps the resume data. The file is looked for straight afterwards without pumping, so
        // del() must have written it by the time it returns.
        ASSERT_TRUE(session->del(first, false, false));
        ASSERT_TRUE(fs::exists(ResumeFile(seeded.info_hash)));
    }
    // Ends the seeding but not the HTTP side: the add() further down still fetches the metadata
    // from this seeder.
    ASSERT_TRUE(seeder.Command("stop"));
    {
        std::fstream file(payload, std::ios::in | std::ios::out | std::ios::binary);
        // Flips one byte in the middle. Reading moves the position on, so it is set back before
        // the write, which a file stream also requires between reading and writing. The inverted
        // byte differs from the old one whatever its value, and the file keeps its size.
        file.seekp(seeded.size / 2);
        char byte = 0;
        file.read(&byte, 1);
        file.seekp(seeded.size / 2);
        byte = static_cast<char>(~byte);
        file.write(&byte, 1);
    }
    // Read after the block above has closed the stream, so the changed byte has reached the file.
    const std::string changed = ReadFile(payload);

    auto session = MakeSession();
    const std::string second = seeded.url + "&sid=second";
    ASSERT_TRUE(session->add(second, save_.string()));
    ASSERT_TRUE(PumpUntil(
        *session, [&] { return Finished(*session, second); }, 10s));
    const TorrentStatus status = Status(*session, second);
    EXPECT_FLOAT_EQ(status.progress, 1.0f);
    EXPECT_EQ(status.downloaded, seeded.size);
    // The changed byte is still there, so the piece was neither checked nor fetched again.
    EXPECT_TRUE(ReadFile(payload) == changed);
}

// A new key for a torrent that is still in the session (paused) resumes that torrent.
TEST_F(TorrentSessionTest, ReAddOfATorrentInTheSessionResumesIt) {
    // At this rate 20 MiB take about 5 seconds, so the torrent is still unfinished when it is
    // paused and added again.
    SeederProcess seeder({"--torrent", "game.zip:20", "--rate", std::to_string(4 * kMegabyte)});
    ASSERT_TRUE(seeder.ok());
    auto session = MakeSession();
    // The two keys differ in the sid alone and lead to the same metadata, so the session has to
    // recognise the torrent by its content and not by its key.
    const std::string first = seeder.torrent().url + "&sid=first";
    const std::string second = seeder.torrent().url + "&sid=second";
    ASSERT_TRUE(session->add(first, save_.string()));
    ASSERT_TRUE(session->pause(first));
    ASSERT_TRUE(PumpUntil(
        *session, [&] { return Status(*session, first).paused; }, 5s));

    ASSERT_TRUE(session->add(second, save_.string()));
    EXPECT_FALSE(Status(*session, second).paused);
    EXPECT_FALSE(Status(*session, first).paused) << "both keys name the one torrent";
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_ADDED), 1);
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_RESUMED), 1);

    // Taking it out under one key takes it out under both.
    ASSERT_TRUE(session->del(second, true, true));
    TorrentStatus status;
    EXPECT_FALSE(session->get_status(first, status));
}

TEST_F(TorrentSessionTest, AddRefusesAddressesThatAreNotTorrentMetadataOverHttp) {
    SeederProcess seeder({"--torrent", "small.zip:1"});
    ASSERT_TRUE(seeder.ok());
    const std::string base = seeder.http_base();
    // The rows go from malformed or unsupported addresses to proper HTTP addresses whose answer is
    // not a torrent, or that nobody answers. The last row writes the scheme in capitals, which is
    // valid because URL schemes ignore case.
    const struct {
        std::string key;
        bool accepted;
    } cases[] = {
        {"", false},
        {"file://" + seeder.torrent().path, false},
        {"ftp://127.0.0.1/small.zip.torrent", false},
        {"javascript:alert(1)", false},
        {"http://", false},
        {base + "/torrents/small.zip.torrent?id=1 &sid=x", false},   // a blank
        {base + "/torrents/missing.torrent?id=1&sid=x", false},      // a 404 page
        {base + "/announce?x=1&sid=x", false},                       // bencoded, not a torrent
        {"http://127.0.0.1:1/small.zip.torrent?id=1&sid=x", false},  // nobody listens
        {"HTTP" + seeder.torrent().url.substr(4) + "&sid=x", true},
    };
    auto session = MakeSession();
    // One session takes all the rows in turn, so a refused key must leave nothing behind:
    // get_status() fails for it, and the single ADDED event belongs to the last row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(session->add(c.key, save_.string()), c.accepted);
        TorrentStatus status;
        EXPECT_EQ(session->get_status(c.key, status), c.accepted);
    }
    EXPECT_EQ(recorder_.Count(wintorrent::TORRENT_EVENT_ADDED), 1);
}

// Web seeds named in a torrent are used only with the word that allows them. The seeder
// stops seeding, so the web seed is the only source.
TEST_F(TorrentSessionTest, WebSeedsOnlyWhenAllowed) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "-H" : "no -H");
        fs::remove_all(save_);
        fs::remove_all(meta_);
        SeederProcess seeder({"--torrent", "game.zip:4", "--web-seed"});
        ASSERT_TRUE(seeder.ok());
        // After this no peer offers the data, but the metadata and the web seed are still served
        // over HTTP.
        ASSERT_TRUE(seeder.Command("stop"));
        auto session = MakeSession(allowed);
        const std::string key = seeder.torrent().url + "&sid=x";
        ASSERT_TRUE(session->add(key, save_.string()));
        // The allowed case ends as soon as the download does, so its limit can be generous. The
        // other case has to wait out its whole limit to show that nothing arrives, so its limit is
        // short.
        const bool finished = PumpUntil(
            *session, [&] { return Finished(*session, key); }, allowed ? 30s : 3s);
        EXPECT_EQ(finished, allowed);
        if (!allowed) {
            EXPECT_EQ(Status(*session, key).downloaded, 0);
        }
    }
}

// No session (it could not be made, or it was closed) answers every call with failure.
TEST_F(TorrentSessionTest, CallsWithoutASessionFail) {
    SeederProcess seeder({"--torrent", "small.zip:1"});
    ASSERT_TRUE(seeder.ok());
    const std::string key = seeder.torrent().url + "&sid=x";

    // A regular file as the parent makes it impossible to create the "meta" folder below it, even
    // for root.
    std::ofstream(root_ / "plain-file") << "x";
    const std::vector<std::string> unusable_meta = {"-s", save_.string(), "-m",
                                                    (root_ / "plain-file" / "meta").string()};
    // Three ways to have no session: a metadata folder that cannot be made, no "-m" at all, and a
    // session that worked, held a torrent and was then closed.
    std::vector<std::unique_ptr<TorrentSession>> sessions;
    sessions.push_back(std::make_unique<TorrentSession>(unusable_meta, nullptr, nullptr, 6881));
    sessions.push_back(std::make_unique<TorrentSession>(
        std::vector<std::string>{"-s", save_.string(), "-X"}, nullptr, nullptr, 6881));
    sessions.push_back(MakeSession());
    ASSERT_TRUE(sessions.back()->add(key, save_.string()));
    sessions.back()->close();

    for (auto& session : sessions) {
        EXPECT_FALSE(session->is_open());
        EXPECT_FALSE(session->add(key, save_.string()));
        EXPECT_FALSE(session->pause(key));
        EXPECT_FALSE(session->del(key, false, false));
        TorrentStatus status;
        status.total = 5;
        EXPECT_FALSE(session->get_status(key, status));
        EXPECT_EQ(status.total, 0);
        EXPECT_EQ(session->listen_port(), 0);
        lt::settings_pack settings;
        EXPECT_FALSE(session->get_settings(settings));
        // update() and close() return nothing to check. They must simply come back when there is
        // no session, and for the third entry this is a second close().
        session->update();
        session->close();
    }
}

// Engine errors reach the error callback, which runs outside the session's lock and may
// call the session.
TEST_F(TorrentSessionTest, EngineErrorsReachTheErrorCallback) {
    SeederProcess seeder({"--torrent", "small.zip:1"});
    ASSERT_TRUE(seeder.ok());
    // A folder where the download's file goes: the engine cannot write it.
    const fs::path folder = save_ / "blocked";
    // Opening a directory for writing fails for root as well, which a file without write
    // permission would not ensure.
    fs::create_directories(folder / "small.zip" / "inside");
    const std::string key = seeder.torrent().url + "&sid=x";
    std::atomic<int> calls{0};
    // The callback is an argument of the constructor, so it cannot name the finished session. It
    // goes through this pointer, which is set before the first add() can cause an engine error.
    TorrentSession* self = nullptr;
    TorrentSession session(
        {"-s", save_.string(), "-m", meta_.string(), "-X"},
        [&](int code, const std::string& text) {
            TorrentStatus status;
            self->get_status(key, status);
            // Recorded before calls is raised: the test thread waits for calls > 0 and then takes
            // front(), which needs the entry to be there already.
            recorder_.Error(code, text);
            ++calls;
        },
        nullptr, 6881);
    self = &session;
    ASSERT_TRUE(session.add(key, folder.string()));
    ASSERT_TRUE(PumpUntil(
        session, [&] { return calls > 0; }, 20s));
    EXPECT_NE(recorder_.errors().front().first, 0);
    EXPECT_FALSE(recorder_.errors().front().second.empty());

    // Once the cause is gone, adding the key again retries and the download completes.
    fs::remove_all(folder / "small.zip");
    ASSERT_TRUE(session.add(key, folder.string()));
    EXPECT_TRUE(PumpUntil(
        session, [&] { return Finished(session, key); }, 20s));
}

// A link in the download folder where the engine would write (the download's own file, put
// there by an archive unpacked into the folder for example) is not written through when it
// leads outside the folder: not at the add, and not when a paused download resumes.
TEST_F(TorrentSessionTest, LinksLeavingTheFolderStopTheDownloadBeforeItWrites) {
    SeederProcess seeder({"--torrent", "small.zip:1"});
    ASSERT_TRUE(seeder.ok());
    auto session = MakeSession();
    // A sibling of the download folder. Anything that appears or changes in it was written through
    // one of the links.
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* label;
        std::function<void(const fs::path& folder)> plant;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the file is a link to a file outside",
         [&](const fs::path& folder) {
             fs::create_symlink(outside / "precious", folder / "small.zip");
         },
         true},
        {"the file is a relative link out of the folder",
         [&](const fs::path& folder) {
             // A relative link is resolved from the folder that holds it: from games/0, two steps
             // up lead to root_, and so to outside/precious.
             fs::create_symlink("../../outside/precious", folder / "small.zip");
         },
         true},
        {"the file is a link to a missing file outside",
         [&](const fs::path& folder) {
             // The target does not exist, so resolving the link finds no file, yet opening it for
             // creation would make "made" outside the folder.
             fs::create_symlink(outside / "made", folder / "small.zip");
         },
         true},
        {"the file is a link that stays inside",
         [&](const fs::path& folder) {
             fs::create_directories(folder / "data");
             // Also a link to a file not there yet, but its target stays below the folder. It must
             // be accepted, and the download ends up in data/small.zip.
             fs::create_symlink("data/small.zip", folder / "small.zip");
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(outside / "precious") << "precious";
        const fs::path folder = save_ / std::to_string(n);
        fs::create_directories(folder);
        c.plant(folder);
        const std::string key = seeder.torrent().url + "&sid=s" + std::to_string(n++);
        // The count before the call shows that a refusal adds exactly one error, and that it is
        // there when add() returns, with no pumping in between.
        const std::size_t errors = recorder_.errors().size();
        EXPECT_EQ(session->add(key, folder.string()), !c.refused);
        if (c.refused) {
            ASSERT_EQ(recorder_.errors().size(), errors + 1);
            // The messages for the user are in Chinese; this word means "link".
            EXPECT_NE(recorder_.errors().back().second.find("链接"), std::string::npos);
        } else {
            EXPECT_TRUE(PumpUntil(
                *session, [&] { return Finished(*session, key); }, 20s));
            EXPECT_EQ(fs::file_size(folder / "data" / "small.zip"), 1u * kMegabyte);
            // All cases use the same torrent. If it stayed in the session, the add() under
            // "resumed" below would resume it in this folder instead of starting in its own.
            session->del(key, true, false);
        }
        EXPECT_EQ(ReadFile(outside / "precious"), "precious");
        EXPECT_FALSE(fs::exists(outside / "made"));
    }

    // Paused, then the file is replaced by a link out: the resume is refused and stays paused.
    const fs::path folder = save_ / "resumed";
    fs::create_directories(folder);
    const std::string key = seeder.torrent().url + "&sid=resumed";
    ASSERT_TRUE(session->add(key, folder.string()));
    ASSERT_TRUE(session->pause(key));
    ASSERT_TRUE(PumpUntil(
        *session, [&] { return Status(*session, key).paused; }, 5s));
    // The file may not have been created yet at the pause; remove() then returns false without an
    // error, and the link can be planted either way.
    fs::remove(folder / "small.zip");
    fs::create_symlink(outside / "precious", folder / "small.zip");
    // Here add() takes the resume path for a known key, which must check the folder again, since
    // it changed after the first add() accepted it.
    EXPECT_FALSE(session->add(key, folder.string()));
    EXPECT_TRUE(Status(*session, key).paused);
    EXPECT_NE(recorder_.errors().back().second.find("链接"), std::string::npos);
    EXPECT_EQ(ReadFile(outside / "precious"), "precious");
}

// The game's folder as another account on the machine would prepare it: the download never
// starts there, and the user is told why. A missing folder is made as the user's own.
TEST_F(TorrentSessionTest, GameFoldersThatOthersCouldChangeAreRefusedWithTheReason) {
    auto session = MakeSession();
    // No server: a folder that passes gets as far as asking for the metadata.
    const std::string key = "http://127.0.0.1:1/games/g1.torrent?sid=";
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    // Describes a download folder and what somebody put into it before the add. The reason is the
    // piece of the user's message that names the cause.
    struct Case {
        const char* label;
        mode_t download_mode;
        std::function<void(const fs::path& game)> plant;
        bool needs_root;
        const char* reason;  // empty: the folder is used
    };
    // Mode 01777 is that of a shared folder like /tmp: everyone may create entries, but the sticky
    // bit stops others from renaming or deleting what is not theirs. That is why the last row is
    // accepted while plain 0777 in the first is refused.
    const std::vector<Case> cases = {
        {"a download folder everyone may write to", 0777, nullptr, false,
         "其他用户可以写入下载文件夹"},
        {"a link planted as the game's folder", 01777,
         [&](const fs::path& game) { fs::create_directory_symlink(elsewhere, game); }, false,
         "是一个链接"},
        {"a game's folder planted by another account", 01777,
         [](const fs::path& game) {
             fs::create_directories(game);
             ::chmod(game.c_str(), 0777);
             ASSERT_EQ(::chown(game.c_str(), 54321, 54321), 0);
         },
         true, "属于其他用户"},
        {"a shared sticky download folder", 01777, nullptr, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Leaves out this one row and goes on with the rest. It happens before the folder is made
        // and before n is raised, so the next row simply takes the unused number.
        if (c.needs_root && ::geteuid() != 0) {
            std::printf("skipped: %s (giving a folder to another account needs root)\n", c.label);
            continue;
        }
        const fs::path download = root_ / ("shared" + std::to_string(n));
        fs::create_directories(download);
        // Set with chmod because the mode of a newly made folder is cut down by the umask, which
        // would usually remove the write bits the case is about.
        ASSERT_EQ(::chmod(download.c_str(), c.download_mode), 0);
        const fs::path game = download / "g1";
        if (c.plant) c.plant(game);
        const std::size_t errors = recorder_.errors().size();
        // The add fails for an accepted folder too, since nothing listens at the address. The rows
        // are therefore told apart by the error text and not by the result.
        EXPECT_FALSE(session->add(key + std::to_string(n++), game.string()));
        ASSERT_EQ(recorder_.errors().size(), errors + 1);
        const std::string text = recorder_.errors().back().second;
        if (*c.reason) {
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_TRUE(fs::is_empty(elsewhere));
        } else {
            // This text means that the connection failed: the folder passed its checks and the
            // session went on to ask for the metadata.
            EXPECT_NE(text.find("无法连接"), std::string::npos) << text;
            struct stat st {};
            // lstat does not follow a link, so the checks below are about the entry itself.
            ASSERT_EQ(::lstat(game.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            // 022 are the write bits of group and others; both must be clear although the parent
            // folder grants them.
            EXPECT_EQ(st.st_mode & 022, 0u);
        }
    }
}

// Whatever the user's umask (000 here), and with a default ACL on the download folder naming
// another account, what the engine writes is the user's alone: that account can write none of
// it.
TEST_F(TorrentSessionTest, WhatTheEngineWritesNobodyElseCanWriteWhateverTheUmask) {
    if (!other_account::IsRoot()) GTEST_SKIP() << "another account needs root";
    // The umask belongs to the whole process, so the engine's threads work under 000 as well. The
    // destructor puts the old one back even when an ASSERT leaves the test early, which keeps it
    // from reaching later tests.
    struct UmaskGuard {
        mode_t before = ::umask(0);
        ~UmaskGuard() { ::umask(before); }
    } umask_guard;
    // mkdtemp makes the folder with mode 0700. The other account must be able to walk down to the
    // download, or its EACCES would come from a closed parent and say nothing about what the
    // engine wrote.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const fs::path download = root_ / "downloads";
    fs::create_directories(download);
    ASSERT_EQ(::chmod(download.c_str(), 0755), 0);
    const std::string other = std::to_string(other_account::kUid);
    if (other_account::AclsWork(download.string())) {
        // New entries below the folder inherit a default ACL, and the kernel then leaves the umask
        // out of account. The write access it grants has to be removed by the modes the session
        // itself asks for.
        ASSERT_TRUE(
            other_account::SetFacl({"-d", "-m", "u:" + other + ":rwx,g::rwx,o::rwx"}, download));
    } else {
        std::printf("no default ACL: setfacl does not work here\n");
    }
    SeederProcess seeder({"--torrent", "game.zip:2"});
    ASSERT_TRUE(seeder.ok());
    const std::string key = seeder.torrent().url + "&sid=umask";
    auto session = MakeSession();
    ASSERT_TRUE(session->add(key, (download / "g1").string()));
    ASSERT_TRUE(PumpUntil(
        *session, [&] { return Finished(*session, key); }, 30s));
    const fs::path zip = download / "g1" / "game.zip";
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    // On a file with an ACL the group bits show the ACL's mask. With the group write bit clear,
    // the entry naming the other account gives no write access either.
    EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(other_account::WriteErrorAs(other_account::kUid, other_account::kGid, zip.string()),
              EACCES);
    // The check before this tries the downloaded file; this one tries to create a new file beside
    // it, which depends on the mode of the folder g1.
    EXPECT_EQ(other_account::OverwriteAs(other_account::kUid, other_account::kGid,
                                         (download / "g1" / "planted").string(), "x"),
              EACCES);
    session.reset();
}

// Shut-down in the middle of a download ends within a bound, also when the tracker no
// longer answers, and stores where the download stood.
TEST_F(TorrentSessionTest, ShutDownDuringADownloadIsQuick) {
    for (const bool stalled_tracker : {false, true}) {
        SCOPED_TRACE(stalled_tracker ? "stalled tracker" : "tracker answers");
        fs::remove_all(save_);
        fs::remove_all(meta_);
        // 24 MiB at this rate need about 6 seconds, so at just over 5% the download is still well
        // under way when the session is closed.
        SeederProcess seeder({"--torrent", "game.zip:24", "--rate", std::to_string(4 * kMegabyte)});
        ASSERT_TRUE(seeder.ok());
        const std::string key = seeder.torrent().url + "&sid=x";
        auto session = MakeSession();
        ASSERT_TRUE(session->add(key, save_.string()));
        ASSERT_TRUE(PumpUntil(
            *session, [&] { return Status(*session, key).progress > 0.05f; }, 20s));
        if (stalled_tracker) {
            // The tracker stops answering while the torrent is active, so a shut-down that waited
            // for its reply to the closing announce would exceed the limit.
            ASSERT_TRUE(seeder.Command("stall"));
        }

        // Callers on other threads keep going while the session goes away.
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i) {
            // One thread pauses and one adds again, while all three poll and pump, so close()
            // meets calls that read and calls that change the torrent. Once the session is closed
            // such calls fail, as CallsWithoutASessionFail checks, and the loops run on until stop
            // is set.
            callers.emplace_back([&, i] {
                while (!stop) {
                    TorrentStatus status;
                    session->get_status(key, status);
                    session->update();
                    if (i == 0) session->pause(key);
                    if (i == 1) session->add(key, save_.string());
                }
            });
        }
        std::this_thread::sleep_for(100ms);
        const auto start = std::chrono::steady_clock::now();
        session->close();
        // Taken before the threads are joined, so it measures close() alone.
        const auto took = std::chrono::steady_clock::now() - start;
        stop = true;
        // The threads use the session through the pointer, so they must have ended before reset()
        // destroys it.
        for (auto& caller : callers) caller.join();
        session.reset();
        EXPECT_LT(took, 4s);
        EXPECT_TRUE(fs::exists(ResumeFile(seeder.torrent().info_hash)));
    }
}

}  // namespace

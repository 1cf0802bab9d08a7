// The real qorclient, offscreen, against the fake service and the local portal.
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_world.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "platform/os/process.h"
#include "tests/common/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ids of the frames the client sends (the ids that travel, not the codes).
constexpr unsigned kIdDeviceLogin = 36, kIdBrowseGameList = 28, kIdBrowseDownloadList = 30,
                   kIdFetchAvatar = 15, kIdGetSettings = 43, kIdGetLevel = 57, kIdLogout = 37,
                   kIdShowLogin = 39, kIdOpen = 41;
constexpr int kCodeShutdown = 16;

using client_test::Frame;
using client_test::ReadFile;
using test_wait::WaitUntil;

// The client's world with its snapshot and the service stand-in's marker.
class ClientWorld : public client_test::ProgramWorld {
public:
    bool WaitForFrame(unsigned id, std::chrono::milliseconds limit = 20s) {
        return service().WaitForFrames(id, 1, limit);
    }
    // Starts qorclient with the given command line pieces and session id.
    os::Process& StartClient(const std::vector<std::string>& args, const std::string& sid,
                             bool large = true, bool sandbox = false) {
        return ProgramWorld::StartClient(args, sid,
                                         {{"QOR_CLIENT_SNAPSHOT", snapshot().string()},
                                          {"QOR_STANDIN_MARKER", marker().string()}},
                                         large, sandbox);
    }
    void PageAction(const std::string& action) { ProgramWorld::PageAction("*", action); }
    fs::path snapshot() const { return root() / "frame.png"; }
    fs::path marker() const { return root() / "standin-ran"; }
};

std::optional<os::ExitStatus> EndOf(os::Process& process, std::chrono::milliseconds limit) {
    return process.WaitFor(test_wait::Stretched(limit));
}

}  // namespace

// Start with a session: the splash until the first page, the login burst in order with its
// lengths, the logged-in controls and the cart counter, the logout's second step, shut-down.
TEST(ProgramClientTest, SessionLoginBurstCartLogoutAndShutdown) {
    ClientWorld world;
    world.StartService();
    const std::string sid = world.Sid("alice");
    ASSERT_FALSE(sid.empty());
    os::Process& client = world.StartClient({"-", "alice"}, sid);
    ASSERT_TRUE(client.valid());

    ASSERT_TRUE(world.WaitForState("first_page", "1")) << "the splash never closed";
    ASSERT_TRUE(world.WaitForState("logged_in", "1"));
    ASSERT_TRUE(world.WaitForFrame(kIdGetLevel));
    // The burst, in order, with the lengths the service reads.
    std::vector<Frame> burst;
    for (const Frame& f : world.Frames()) {
        if (f.id == kIdDeviceLogin || f.id == kIdBrowseGameList || f.id == kIdBrowseDownloadList ||
            f.id == kIdFetchAvatar || f.id == kIdGetSettings || f.id == kIdGetLevel)
            burst.push_back(f);
    }
    ASSERT_EQ(burst.size(), 6u);
    const unsigned ids[] = {kIdDeviceLogin, kIdBrowseGameList, kIdBrowseDownloadList,
                            kIdFetchAvatar, kIdGetSettings,    kIdGetLevel};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(burst[i].id, ids[i]) << i;
    EXPECT_EQ(burst[0].length, 200u);
    EXPECT_EQ(std::string(burst[0].payload.c_str()), "alice");    // user_name first
    EXPECT_EQ(std::string(burst[0].payload.c_str() + 100), sid);  // then sid
    EXPECT_EQ(burst[1].length, 17u);
    EXPECT_EQ(burst[2].length, 17u);
    EXPECT_EQ(burst[2].payload, "Browse download l");
    EXPECT_EQ(burst[3].length, burst[3].payload.size());
    EXPECT_EQ(burst[3].payload.back(), '\0');
    EXPECT_GT(burst[3].length, 1u);
    EXPECT_EQ(burst[4].length, 9u);
    EXPECT_EQ(burst[5].length, 6u);
    ASSERT_TRUE(world.WaitForState("alias", "爱丽丝"));
    const auto state = world.State();
    EXPECT_EQ(state.at("login_visible"), "0");
    EXPECT_EQ(state.at("logout_visible"), "1");
    EXPECT_EQ(state.at("small_screen"), "0");

    // Cart: two items put in by the store page ("id,id," in the cookie) count two.
    std::error_code ignored;
    fs::remove(world.snapshot(), ignored);
    ASSERT_TRUE(world.portal().Navigate(world.portal().Url("store_server", "/")));
    world.PageAction(
        R"js({"eval":"fetch('/cart/add?id=g1001').then(function(){return fetch('/cart/add?id=g1002');}).then(function(){location.href='/cart/show';})"})js");
    ASSERT_TRUE(world.WaitForState("cart", "2"));
    // A picture of the frame with the store page, kept for a person to look at: the one taken
    // after the cart page's load.
    fs::remove(world.snapshot(), ignored);
    if (WaitUntil([&] { return fs::exists(world.snapshot()); }, 5s)) {
        fs::copy_file(world.snapshot(), fs::path(QOR_TEST_OUTPUT_DIR) / "client_frame.png",
                      fs::copy_options::overwrite_existing, ignored);
    }
    EXPECT_EQ(world.State().at("cart_visible"), "1");
    // The cart page, not the store page it replaced, takes the logout's navigation.
    ASSERT_TRUE(world.portal().WaitForPage(
        R"("url":")" + world.portal().Url("store_server", "/cart/show") + "\""));

    // The logout page takes the sid cookie away: the client resets and tells the service once.
    world.PageAction(R"({"navigate":")" + world.portal().Url("user_web_host", "/user/logout.do") +
                     R"("})");
    ASSERT_TRUE(world.WaitForState("logged_in", "0"));
    ASSERT_TRUE(world.WaitForFrame(kIdLogout));
    int logouts = 0;
    for (const Frame& f : world.Frames()) {
        if (f.id == kIdLogout) {
            ++logouts;
            EXPECT_EQ(f.length, 7u);
            EXPECT_EQ(f.payload, std::string("logout", 7));
        }
    }
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(world.State().at("logout_visible"), "0");
    EXPECT_EQ(world.State().at("alias"), "点击登录");

    // CmdShutdown without a pending logout ends the client.
    world.Command("send " + std::to_string(kCodeShutdown) + " shutdown");
    ASSERT_TRUE(world.ServiceSaid("sent"));
    const auto end = EndOf(client, 10s);
    ASSERT_TRUE(end.has_value()) << "CmdShutdown did not end the client";
    EXPECT_EQ(end->code, 0);
}

// A second client hands over with "open"; without a service the client starts it and ends.
TEST(ProgramClientTest, SecondInstanceSendsOpenAndAMissingServiceIsStarted) {
    ClientWorld world;
    {
        os::Process& alone = world.StartClient({}, "");
        const auto end = EndOf(alone, 10s);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->code, 255);
        // The stand-in writes its mark after it made the file.
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(world.marker()) == "started 0\n"; }, 5s))
            << ReadFile(world.marker());
    }
    world.StartService();
    os::Process& first = world.StartClient({}, "");
    ASSERT_TRUE(world.WaitForState("first_page", "1"));
    os::Process& second = world.StartClient({}, "");
    const auto end = EndOf(second, 10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 255);
    ASSERT_TRUE(world.WaitForFrame(kIdOpen, 5s));
    for (const Frame& f : world.Frames()) {
        if (f.id == kIdOpen) EXPECT_EQ(f.payload, std::string("open", 5));
    }
    const auto firstEnd = EndOf(first, 0ms);
    EXPECT_FALSE(firstEnd.has_value())
        << "the first client must go on: ended with " << (firstEnd ? firstEnd->code : 0)
        << " signal " << (firstEnd ? firstEnd->signal : 0);
}

// The engine ends the process with exit() when it cannot start (as root with its sandbox on):
// the client's own threads must not turn that into an abort with a crash report.
TEST(ProgramClientTest, TheEnginesOwnExitIsNoCrash) {
    if (geteuid() != 0) GTEST_SKIP() << "the engine refuses only root with its sandbox on";
    ClientWorld world;
    world.StartService();
    os::Process& client = world.StartClient({"-", "alice"}, "", true, /*sandbox=*/true);
    ASSERT_TRUE(client.valid());
    const auto end = EndOf(client, 60s);
    ASSERT_TRUE(end.has_value()) << "the client did not end";
    EXPECT_EQ(end->signal, 0) << "the client was ended by signal " << end->signal;
    EXPECT_NE(end->code, 0) << "the engine did not refuse to start";
    std::vector<std::string> reports;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(world.root() / "install" / "user_files", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("crash-", 0) == 0) reports.push_back(name);
    }
    EXPECT_TRUE(reports.empty()) << "crash report " << reports.front();
}

// Logged out with items in the cart cookie: the cookie goes, and the service is not asked
// for its login window. Then the service lets go of its name: the client ends within a bound.
TEST(ProgramClientTest, LoggedOutCartIsDroppedAndTheServicesEndEndsTheClient) {
    ClientWorld world;
    world.StartService();
    os::Process& client = world.StartClient({}, "");
    ASSERT_TRUE(world.WaitForState("first_page", "1"));
    EXPECT_EQ(world.State().at("logged_in"), "0");
    // The store page puts a game in the cart; the cookie the store sets must go.
    ASSERT_TRUE(world.portal().Navigate(world.portal().Url("store_server", "/?visit=0")));
    world.PageAction(R"js({"eval":"fetch('/cart/add?id=g1001')"})js");
    portal_peer::JsonDoc added(
        world.portal().Control(R"({"op":"wait","match":{"path":"/cart/add"},"count":1,"timeout":)" +
                               test_wait::Seconds(10) + "}"));
    ASSERT_EQ(added.Text({"ok"}), "true");
    // The cookie store drops it on its own time: the store page is loaded again until a load
    // comes without it (a kept cookie fails at the wait's limit).
    int visit = 0;
    std::string lastCart = "unset";
    WaitUntil(
        [&] {
            const std::string url =
                world.portal().Url("store_server", "/?visit=" + std::to_string(++visit));
            if (!world.portal().Navigate(url, 10s)) return false;
            portal_peer::JsonDoc log(world.portal().Control(R"({"op":"log"})"));
            for (JsonNode* entry : log.Items({"entries"})) {
                if (portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(entry, {"path"})) ==
                    "/") {
                    lastCart = portal_peer::JsonDoc::Text(
                        portal_peer::JsonDoc::Find(entry, {"cookies", "nets_cart_ids"}));
                }
            }
            return lastCart.empty();
        },
        5s);
    EXPECT_EQ(lastCart, "") << "the cart cookie of a logged-out user was kept";
    for (const Frame& f : world.Frames()) EXPECT_NE(f.id, kIdShowLogin);
    EXPECT_NE(world.State().at("cart"), "1");

    const auto released = Clock::now();
    world.Command("release");
    ASSERT_TRUE(world.ServiceSaid("released"));
    const auto end = EndOf(client, 5s);
    ASSERT_TRUE(end.has_value()) << "the client outlived its service";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released).count();
    RecordProperty("service_end_to_client_end_ms", std::to_string(took));
    std::printf("service end to client end: %lld ms\n", static_cast<long long>(took));
    EXPECT_LT(took, 3000);
    EXPECT_EQ(end->code, 0);
}

// A desktop narrower than 1002 pixels gives the small layout; SIGTERM ends the client cleanly.
TEST(ProgramClientTest, ASmallDesktopGivesTheSmallLayout) {
    ClientWorld world;
    world.StartService();
    os::Process& client = world.StartClient({}, "", /*large=*/false);
    ASSERT_TRUE(world.WaitForState("first_page", "1"));
    EXPECT_EQ(world.State().at("small_screen"), "1");
    // SIGTERM runs the normal exit.
    client.Kill(SIGTERM);
    const auto end = EndOf(client, 10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->code, 0);
}

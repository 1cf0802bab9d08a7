// The real qorclient, offscreen, against the fake service and the local portal: the page
// commands of the session, cart, outside browser, clipboard and channels, from trusted and
// foreign pages; the channels, search and history buttons driven like a person would; the
// service's request to open a page; the about and feedback windows.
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
using portal_peer::JsonDoc;

constexpr unsigned kIdFetchAvatar = 15, kIdLogout = 37, kIdShowLogin = 39, kIdOpen = 41;
constexpr int kCodeOpenPage = 32;

using client_test::Frame;
using client_test::ReadFile;
using client_test::ReadState;
using test_wait::WaitUntil;

// The portal, the fake service and one logged-in client (client_world.h), with an
// installation folder whose path needs percent-encoding.
class NavWorld : public client_test::ProgramWorld {
public:
    NavWorld() : ProgramWorld({.install = {.folder = "install/Bright Vale 100%"}}) {
        // The client's own page lies beside it; this one, in its place, sends one command as
        // it loads. The installed file is a link to the build's: it is replaced, not written.
        EXPECT_TRUE(fs::is_regular_file(install() / "comingsoon.htm"));
        fs::remove(install() / "comingsoon.htm");
        std::ofstream(install() / "comingsoon.htm")
            << "<!DOCTYPE html><html><body><h1>即将推出</h1>"
               "<iframe hidden src=\"client://copy-to-clipboard/from-coming-soon\"></iframe>"
               "</body></html>";
        std::ofstream(input_).flush();
    }

    // Service, a portal session and the client logged in with its burst sent.
    void Start() {
        StartService();
        const std::string sid = Sid("alice");
        ASSERT_FALSE(sid.empty());
        ASSERT_TRUE(StartClient({"-", "alice"}, sid,
                                {{"QOR_CLIENT_INPUT", input_.string()},
                                 {"QOR_CLIENT_NAV_STATE", nav_.string()}})
                        .valid());
        ASSERT_TRUE(WaitForState("logged_in", "1"));
        ASSERT_TRUE(WaitUntil([&] { return Count(kIdFetchAvatar) == 1; }, 20s));
        ASSERT_TRUE(WaitForNav("processed", "0"));
        // The login's first page is done with once the store page polls for actions.
        Navigate(portal().Url("store_server", "/"));
    }

    int Count(unsigned id) const { return static_cast<int>(Frames(id).size()); }

    std::map<std::string, std::string> Nav() const { return ReadState(nav_); }
    bool WaitForNav(const std::string& key, const std::string& value,
                    std::chrono::milliseconds limit = 10s) {
        return WaitUntil([&] { return ReadState(nav_)[key] == value; }, limit);
    }
    // One action on the frame, done once the client has taken it.
    void Input(const std::string& line) {
        std::ofstream(input_, std::ios::app) << line << "\n";
        ++inputs_;
        ASSERT_TRUE(WaitForNav("processed", std::to_string(inputs_))) << line;
    }

    // A page action, done once a page has run it (each page reports "__next" after it).
    void PageAction(const std::string& action) {
        const long long since = LastSeq();
        ProgramWorld::PageAction("*", action);
        JsonDoc done(portal().Control(
            R"({"op":"wait","match":{"kind":"call","fn":"__next"},"count":1,"timeout":)" +
            test_wait::Seconds(15) +
            R"(,)"
            R"("since":)" +
            std::to_string(since) + "}"));
        ASSERT_EQ(done.Text({"ok"}), "true") << action;
    }
    // Loads a page and returns once that page (by its address) runs actions.
    void Navigate(const std::string& url) {
        EXPECT_TRUE(portal().Navigate(url)) << "no page at " << url << " that runs actions";
    }
    // Waits until a page matching the call fields runs an action queued for the page name.
    void WaitForPage(const std::string& fields, const std::string& page) {
        EXPECT_TRUE(portal().WaitForPage(fields, page)) << "no page " << fields;
    }
    void PageCommand(const std::string& url) { PageAction(R"({"command":")" + url + R"("})"); }

    long long LastSeq() const { return portal().LastSeq(); }
    // The requests for a path since a sequence number, as their query arguments.
    std::vector<std::map<std::string, std::string>> Requests(const std::string& path,
                                                             long long since = 0) const {
        std::vector<std::map<std::string, std::string>> found;
        for (const test_world::LogEntry& entry : Log("request", since)) {
            if (entry.path == path) found.push_back(entry.args);
        }
        return found;
    }
    bool WaitForRequest(const std::string& path, long long since,
                        std::chrono::milliseconds limit = 10s) {
        return WaitUntil([&] { return !Requests(path, since).empty(); }, limit);
    }

private:
    fs::path input_ = root() / "client.input";
    fs::path nav_ = root() / "client.nav";
    int inputs_ = 0;
};

}  // namespace

// Every command of this half from a foreign page does nothing; from a store page each does
// what it is for.
TEST(ProgramNavigationTest, PageCommandsActOnlyForTrustedPages) {
    NavWorld world;
    world.Start();
    const std::string user = world.portal().Address("user_web_host");
    const std::string main = world.portal().Address("main_web_host");
    const std::vector<std::string> commands = {
        "need-login/",
        "logout/",
        "open-browser/http://" + main + "/faq.php",
        "add-cart/7",
        "redirect-channel/library",
        "change-avatar/",
        "copy-to-clipboard/copied-text",
        "check-login/http://" + user + "/user/my.do",
        "game-detail/g1001",
    };

    // The store's own page seen through another host name is a foreign page.
    const std::string store = world.portal().Address("store_server");
    const std::string foreign = "http://localhost" + store.substr(store.find(':')) + "/";
    world.Navigate(foreign);
    const std::size_t framesBefore = world.Frames().size();
    const long long since = world.LastSeq();
    for (const std::string& command : commands) world.PageCommand("client://" + command);
    // A trusted command after them: once it has arrived, the foreign ones had their chance.
    // Back to the store by the frame's home button, not by anything the foreign page runs.
    world.Input("click home");
    world.WaitForPage(R"("url":")" + world.portal().Url("store_server", "/") + "\"", "*");
    world.PageCommand("client://need-login/");
    ASSERT_TRUE(WaitUntil([&] { return world.Count(kIdOpen) == 1; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(world.Frames().size(), framesBefore + 1) << "a foreign page reached the service";
    EXPECT_EQ(world.Opened(), "");
    const auto nav = world.Nav();
    EXPECT_EQ(nav.at("clipboard"), "");
    EXPECT_EQ(nav.at("confirm_open"), "0");
    EXPECT_EQ(nav.at("channel"), "store");
    EXPECT_TRUE(world.Requests("/user/my.do", since).empty());
    EXPECT_TRUE(world.Requests("/user/game/active.do", since).empty());

    // need-login: CmdOpen with the word and its NUL.
    for (const Frame& f : world.Frames()) {
        if (f.id == kIdOpen) {
            EXPECT_EQ(f.payload, std::string("need-login", 11));
        }
    }

    struct Case {
        std::string command;
        std::function<bool()> done;  // the effect, waited for
        const char* what;
    };
    long long mark = 0;
    const std::vector<Case> cases = {
        {"add-cart/7", [&] { return world.WaitForState("cart", "7", 10s); },
         "the cart counter shows the page's count"},
        {"open-browser/file:///etc/passwd", [&] { return true; }, "nothing (checked below)"},
        {"open-browser/http://" + main + "/faq.php",
         [&] {
             return WaitUntil([&] { return world.Opened() == "http://" + main + "/faq.php\n"; },
                              5s);
         },
         "the desktop's browser gets the web address, and only it"},
        {"copy-to-clipboard/copied-text",
         [&] { return world.WaitForNav("clipboard", "copied-text"); },
         "the clipboard holds the argument"},
        {"change-avatar/",
         [&] { return WaitUntil([&] { return world.Count(kIdFetchAvatar) == 2; }, 10s); },
         "the avatar is fetched again"},
        {"check-login/http://" + user + "/user/my.do",
         [&] { return world.WaitForRequest("/user/my.do", mark); },
         "the page opens with a session"},
        {"redirect-channel/news", [&] { return true; }, "nothing for another word"},
        {"redirect-channel/library",
         [&] {
             return world.WaitForRequest("/user/game/active.do", mark) &&
                    world.WaitForNav("channel", "library") &&
                    world.WaitForNav("library_selected", "1");
         },
         "the library channel and its page"},
        {"game-detail/g1&cmd=ping",
         [&] {
             if (!world.WaitForRequest("/user/game/active.do", mark)) return false;
             const auto args = world.Requests("/user/game/active.do", mark).back();
             return args.size() == 1 && args.count("game_id") &&
                    args.at("game_id") == "g1&cmd=ping";
         },
         "the library page for the game, its id one query value"},
        {"logout/", [&] { return world.WaitForNav("confirm_open", "1"); }, "the log-out question"},
    };
    for (const Case& c : cases) {
        world.Navigate(world.portal().Url("store_server", "/"));
        mark = world.LastSeq();
        world.PageCommand("client://" + c.command);
        EXPECT_TRUE(c.done()) << c.command << ": " << c.what;
    }
    EXPECT_EQ(world.Opened(), "http://" + main + "/faq.php\n") << "a file was handed to the opener";

    // check-login opens web addresses only: a script or a local file would run in the frame
    // with the trusted page's rights. Each would ask the store for its path if it ran.
    const std::string store_host = world.portal().Address("store_server");
    std::ofstream(world.install() / "local.htm")
        << "<html><body><img src='http://" << store_host << "/file-page-ran'></body></html>";
    struct Hostile {
        std::string target;
        const char* path;  // asked for only if the target ran
    };
    const std::vector<Hostile> hostile = {
        {"javascript:fetch('http://" + store_host + "/script-ran')", "/script-ran"},
        {"JavaScript:fetch('http://" + store_host + "/script-ran-2')", "/script-ran-2"},
        {"file://" + (world.install() / "local.htm").string(), "/file-page-ran"},
        {"data:text/html,<img src='http://" + store_host + "/data-ran'>", "/data-ran"},
        {"http:///script-ran-3", "/script-ran-3"},
    };
    for (const Hostile& h : hostile) {
        world.Navigate(world.portal().Url("store_server", "/"));
        mark = world.LastSeq();
        world.PageCommand("client://check-login/" + h.target);
        // The same command with a web address after it: once that page is asked for, the
        // hostile one had its turn.
        world.PageCommand("client://check-login/http://" + user + "/user/my.do");
        EXPECT_TRUE(world.WaitForRequest("/user/my.do", mark)) << h.target;
        EXPECT_TRUE(world.Requests(h.path, mark).empty()) << h.target << " ran";
    }
    // The question is closed by the sweep with "cancel": nobody is logged out.
    world.Input("closechildren");
    EXPECT_TRUE(world.WaitForNav("confirm_open", "0"));
    EXPECT_EQ(world.Count(kIdLogout), 0);
    EXPECT_EQ(world.Count(kIdShowLogin), 0) << "logged in: no login window asked for";
}

// Channels, search box, history buttons, the store game page marking the store channel, the
// service's CmdOpenPage raising a hidden frame, and the about/feedback pair.
TEST(ProgramNavigationTest, ChannelsSearchHistoryOpenPageAndDialogs) {
    NavWorld world;
    world.Start();
    // The empty box shows its placeholder from the start, before any focus has come and gone.
    EXPECT_EQ(world.Nav().at("search_text"), "请输入要搜索的内容");

    // Search: the box's text reaches the store byte for byte, "#&?$" as blanks.
    struct Search {
        const char* typed;
        const char* how;  // click or return
        const char* searched;
    };
    for (const Search& s : {Search{"C++", "click", "C++"}, Search{"a#b&c", "return", "a b c"},
                            Search{"50% 折扣?$x", "click", "50% 折扣  x"}}) {
        const long long mark = world.LastSeq();
        world.Input(std::string("text searchEdit ") + s.typed);
        if (std::string(s.how) == "click") {
            world.Input("click searchBtn");
        } else {
            world.Input("notify searchEdit return");
        }
        ASSERT_TRUE(world.WaitForRequest("/index/search", mark)) << s.typed;
        const auto args = world.Requests("/index/search", mark).back();
        EXPECT_EQ(args.size(), 1u) << s.typed;
        EXPECT_EQ(args.count("sk") ? args.at("sk") : "", s.searched) << s.typed;
    }
    // The placeholder is not searched; focus clears it and switches the button's picture.
    {
        world.Input("notify searchEdit killfocus");
        world.Input("text searchEdit ");
        world.Input("notify searchEdit killfocus");
        EXPECT_EQ(world.Nav().at("search_text"), "请输入要搜索的内容");
        EXPECT_EQ(world.Nav().at("search_image"), "file='search_button.png' source='0,0,29,24'");
        const long long mark = world.LastSeq();
        world.Input("click searchBtn");
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(world.Requests("/index/search", mark).empty());
        world.Input("notify searchEdit setfocus");
        EXPECT_EQ(world.Nav().at("search_text"), "");
        EXPECT_EQ(world.Nav().at("search_image"), "file='search_button.png' source='0,24,29,48'");
    }

    // History: two pages on, back, forward; the buttons follow the browser.
    world.Input("click provider");
    world.WaitForPage(R"("page":"provider")", "provider");
    world.Input("click demo");
    world.WaitForPage(R"("page":"list")", "list");
    EXPECT_TRUE(world.WaitForNav("prev_enabled", "1"));
    EXPECT_TRUE(world.WaitForNav("next_enabled", "0"));
    world.Input("click prev");
    world.WaitForPage(R"("page":"provider")", "provider");
    EXPECT_TRUE(world.WaitForNav("next_enabled", "1"));
    world.Input("click next");
    world.WaitForPage(R"("page":"list")", "list");
    EXPECT_TRUE(world.WaitForNav("next_enabled", "0"));

    // The information channel shows the local page, which may drive the client.
    world.Input("click info");
    EXPECT_TRUE(world.WaitForNav("clipboard", "from-coming-soon"))
        << "the local page was not shown or not trusted";
    auto nav = world.Nav();
    EXPECT_EQ(nav.at("channel"), "info");
    EXPECT_EQ(nav.at("storelayout_visible"), "0");
    EXPECT_EQ(nav.at("infolayout_visible"), "1");
    EXPECT_EQ(nav.at("storenav_visible"), "0") << "the store's navigation is the store's";
    EXPECT_EQ(nav.at("account_visible"), "1") << "the account and 退出 stay in every channel";

    // An action set for the next load runs once, in the page that loaded.
    {
        // The store's navigation comes back with the store.
        world.Input("click store");
        EXPECT_TRUE(world.WaitForNav("storenav_visible", "1"));
        world.WaitForPage(R"("page":"store")", "store");
        // A load still under way (the store's) would end after the action is set and take it.
        ASSERT_TRUE(world.WaitForNav("loading", "0"));
        const long long mark = world.LastSeq();
        world.Input("after-load-activate");
        world.Input("click recommend");
        world.WaitForPage(R"("page":"list")", "list");
        // The action runs when the load has ended; only then may the next page load.
        JsonDoc clicked(world.portal().Control(
            R"({"op":"wait","match":{"kind":"call","fn":"$.click"},"count":1,"timeout":)" +
            test_wait::Seconds(15) + R"(,"since":)" + std::to_string(mark) + "}"));
        ASSERT_EQ(clicked.Text({"ok"}), "true") << "the after-load action never ran";
        world.Input("click provider");
        world.WaitForPage(R"("page":"provider")", "provider");
        int clicks = 0;
        JsonDoc log(world.portal().Control(R"({"op":"log","since":)" + std::to_string(mark) + "}"));
        for (JsonNode* entry : log.Items({"entries"})) {
            if (JsonDoc::Text(JsonDoc::Find(entry, {"fn"})) != "$.click") continue;
            ++clicks;
            EXPECT_EQ(JsonDoc::Text(JsonDoc::Find(entry, {"page"})), "list");
        }
        EXPECT_EQ(clicks, 1);
    }

    // The store channel, then the library, then a store game page marks the store again.
    long long mark = world.LastSeq();
    world.Input("click store");
    EXPECT_TRUE(world.WaitForNav("storelayout_visible", "1"));
    EXPECT_EQ(world.Nav().at("channel"), "store");
    world.WaitForPage(R"("page":"store")", "store");
    mark = world.LastSeq();
    world.Input("click library");
    EXPECT_TRUE(world.WaitForRequest("/user/game/active.do", mark));
    EXPECT_TRUE(world.WaitForNav("channel", "library"));
    EXPECT_EQ(world.Nav().at("library_selected"), "1");
    EXPECT_EQ(world.Nav().at("account_visible"), "1") << "退出 and the account in the library";
    EXPECT_EQ(world.Nav().at("storenav_visible"), "0");
    // The library page may still be loading: a page being left loses the action, so the
    // navigation goes by the road that sends it again.
    world.Navigate(world.portal().Url("store_server", "/game/show/id/42"));
    EXPECT_TRUE(world.WaitForNav("store_selected", "1"));
    EXPECT_EQ(world.Nav().at("library_selected"), "0");

    // Closed by its button the frame hides; CmdOpenPage brings it back with the page.
    world.Input("click closebtn");
    ASSERT_TRUE(world.WaitForNav("frame_visible", "0"));
    mark = world.LastSeq();
    world.Command("send " + std::to_string(kCodeOpenPage) + " library");
    ASSERT_TRUE(world.ServiceSaid("sent"));
    EXPECT_TRUE(world.WaitForNav("frame_visible", "1"));
    EXPECT_TRUE(world.WaitForRequest("/user/game/active.do", mark));
    EXPECT_TRUE(world.WaitForNav("channel", "library"));

    // About and feedback: one of the two at a time; each closes by its button.
    const fs::path out = QOR_TEST_OUTPUT_DIR;
    world.Input("about");
    ASSERT_TRUE(world.WaitForNav("about_open", "1"));
    world.Input("feedback");
    EXPECT_EQ(world.Nav().at("about_or_feedback_open"), "1");
    std::this_thread::sleep_for(300ms);
    world.Input("dialog-grab " + (out / "client_about.png").string());
    world.Input("dialog-click closebtn");
    EXPECT_TRUE(world.WaitForNav("about_or_feedback_open", "0"));
    EXPECT_EQ(world.Nav().at("about_open"), "0");
    world.Input("feedback");
    ASSERT_TRUE(world.WaitForNav("about_or_feedback_open", "1"));
    world.Input("about");
    EXPECT_EQ(world.Nav().at("about_open"), "0") << "about opened beside feedback";
    std::this_thread::sleep_for(300ms);
    world.Input("dialog-grab " + (out / "client_feedback.png").string());
    world.Input("dialog-click closebtn");
    EXPECT_TRUE(world.WaitForNav("about_or_feedback_open", "0"));
    world.Input("about");
    EXPECT_TRUE(world.WaitForNav("about_open", "1")) << "about after feedback closed";
}

// 签到 is the frame's, in every channel: the portal's pages (store, library) check in where
// they are; the local page of 资讯 and 社区 holds no check-in, so the store opens and checks
// in. Each time the person reads the portal's answer, never a failure.
TEST(ProgramNavigationTest, CheckInWorksInEveryChannel) {
    NavWorld world;
    world.Start();
    struct Case {
        const char* channel;
        const char* page;   // the page that checks in
        const char* after;  // the channel afterwards
    };
    // Each channel's page is a new one (the store's after the library's): the page waited for
    // is not one being left.
    const Case cases[] = {
        {"library", "library", "library"},
        {"store", "store", "store"},
        {"info", "store", "store"},
        {"community", "store", "store"},
    };
    const std::string checked_in = "签到成功，经验 +5（55/200）";
    const std::string again = "今天已经签到过了，明天再来吧";
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        if (std::string(c.channel) == "info" || std::string(c.channel) == "community") {
            world.PageCommand("client://copy-to-clipboard/left-" + std::string(c.channel));
            ASSERT_TRUE(world.WaitForNav("clipboard", "left-" + std::string(c.channel)));
            world.Input(std::string("click ") + c.channel);
            ASSERT_TRUE(world.WaitForNav("clipboard", "from-coming-soon"));
        } else {
            world.Input(std::string("click ") + c.channel);
            world.WaitForPage(std::string(R"("page":")") + c.page + "\"", c.page);
        }
        long long mark = world.LastSeq();
        world.Input("click attendbtn");
        JsonDoc shown(world.portal().Control(
            std::string(R"({"op":"wait","match":{"kind":"call","fn":"Attend.show","page":")") +
            c.page + R"("},"count":1,"timeout":)" + test_wait::Seconds(20) + R"(,"since":)" +
            std::to_string(mark) + "}"));
        ASSERT_EQ(shown.Text({"ok"}), "true") << "no page checked in";
        // What the page shows the person, once its answer came.
        std::string toast;
        EXPECT_TRUE(WaitUntil(
            [&] {
                mark = world.LastSeq();
                world.PageAction(
                    R"js({"eval":"__report('toast', [(document.getElementById('toast') || {}).)js"
                    R"js(textContent || ''])"})js");
                for (const test_world::LogEntry& entry : world.Log("call", mark)) {
                    if (entry.fn == "toast" && !entry.call_args.empty()) toast = entry.call_args[0];
                }
                return !toast.empty();
            },
            20s));
        EXPECT_EQ(toast, first ? checked_in : again);
        first = false;
        EXPECT_EQ(world.Nav().at("channel"), c.after);
    }
}

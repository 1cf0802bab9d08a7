// The frame's menus, the settings window and the version window in the real qorclient,
// offscreen, against the fake service and the local portal.
#include <QImage>

#include "core/command_catalogue.h"
#include "library_world.h"

namespace {

using namespace library_test;

constexpr int kCodeSettings = 39, kCodeVersion = 42;

void StartLoggedIn(World& world) {
    world.StartService();
    const std::string sid = world.Sid("alice");
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(world.StartClient("alice", sid).valid());
    ASSERT_TRUE(world.WaitForState("logged_in", "1"));
}

std::size_t Count(const std::vector<std::string>& paths, const std::string& path) {
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
}

// Opens a menu from its button and chooses an item.
void Choose(World& world, const std::string& button, const std::string& item) {
    ASSERT_EQ(world.Drive("click " + button), "ok") << button;
    ASSERT_EQ(world.WaitShown("menu_" + item).rfind("v=1", 0), 0u) << item;
    ASSERT_EQ(world.Drive("click menu_" + item), "ok");
    ASSERT_TRUE(world.WaitGone("menu_" + item)) << "the menu closes once an item is chosen";
}

}  // namespace

// Each item of the settings, user, add-game and category menus opens its page, its window or
// the desktop's browser; the store's category names stay text.
TEST(ProgramMenuTest, EveryItemOpensItsPageOrWindow) {
    World world;
    world.portal().Control(
        R"({"op":"set","categories":[{"id":"7","name":"Tom's \"<b>\""},{"id":"help","name":"帮助"},)"
        R"({"id":"a/b?c","name":"路径"}]})");
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(world));

    // Pages of the user web host.
    struct Page {
        const char* button;
        const char* item;
        const char* path;
    };
    for (const Page& p : {Page{"usermenu", "order", "/user/order/list.do"},
                          Page{"usermenu", "mykey", "/user/game/cd_key_list.do"},
                          Page{"usermenu", "payment", "/user/order/log_list.do"},
                          Page{"usermenu", "coupon", "/user/order/coupon.do"},
                          Page{"usermenu", "msghistory", "/user/message.do"},
                          Page{"usermenu", "userinfo", "/user/setting.do"},
                          Page{"usermenu", "myavatar", "/user/avatar.do"},
                          Page{"addgame", "addcoupon", "/user/order/coupon.do"}}) {
        SCOPED_TRACE(p.item);
        const std::size_t before = Count(world.Requests("user_web"), p.path);
        ASSERT_NO_FATAL_FAILURE(Choose(world, p.button, p.item));
        EXPECT_TRUE(
            WaitUntil([&] { return Count(world.Requests("user_web"), p.path) > before; }, 10s));
    }

    // Windows, each closed again by its own button.
    struct Window {
        const char* button;
        const char* item;
        const char* shows;
        const char* close;
    };
    for (const Window& w :
         {Window{"settingbtn", "syssettings", "settinglbl", "settinglbl:cancelbtn"},
          Window{"usermenu", "logout", "confirmtext", "confirmtext:cancelbtn"},
          Window{"addgame", "addlocal", "filebtn", "filebtn:cancelbtn"},
          Window{"settingbtn", "checkversion", "loadingctrl", ""}}) {
        SCOPED_TRACE(w.item);
        ASSERT_NO_FATAL_FAILURE(Choose(world, w.button, w.item));
        ASSERT_EQ(world.WaitShown(w.shows).rfind("v=1", 0), 0u);
        if (*w.close == '\0') {
            // The version window closes once the service has answered.
            world.Command(std::string("send ") + std::to_string(kCodeVersion) + " ");
            ASSERT_EQ(world.WaitShown("notneedupdate:closebtn").rfind("v=1", 0), 0u);
            world.Drive("click notneedupdate:closebtn");
        } else {
            world.Drive(std::string("click ") + w.close);
        }
        EXPECT_TRUE(world.WaitGone(w.shows));
    }
    EXPECT_TRUE(world.FramesWithId(CmdLogout).empty()) << "the question was cancelled";

    // The desktop's browser: help on the main web host, account pages on the passport host.
    ASSERT_NO_FATAL_FAILURE(Choose(world, "settingbtn", "help"));
    const std::string faq = world.portal().Url("main_web_host", "/faq.php");
    EXPECT_TRUE(WaitUntil([&] { return world.Opened().find(faq) != std::string::npos; }, 10s))
        << world.Opened();
    const std::string passport = world.portal().Url("passport_web_host", "/", "https");
    for (const char* item : {"changepwd", "changeemail"}) {
        const std::size_t before = world.Opened().size();
        ASSERT_NO_FATAL_FAILURE(Choose(world, "usermenu", item));
        EXPECT_TRUE(WaitUntil(
            [&] { return world.Opened().find(passport, before) != std::string::npos; }, 10s))
            << world.Opened();
    }

    // The category menu from the store, opened by the pointer; names shown as text.
    ASSERT_EQ(world.Drive("hover category"), "ok");
    ASSERT_EQ(world.WaitShown("menu_7").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Text("menu_7"), "Tom's \"<b>\"");
    EXPECT_EQ(world.Text("menu_a/b?c"), "路径");
    world.Drive("shot menu_7 " + std::string(QOR_TEST_OUTPUT_DIR) + "/library_category_menu.png");
    world.Drive("click menu_a/b?c");
    EXPECT_TRUE(world.WaitForRequest("store", "/game/list/category/a%2Fb%3Fc"))
        << "the id is one path segment";
    ASSERT_NO_FATAL_FAILURE(Choose(world, "category", "7"));
    EXPECT_TRUE(world.WaitForRequest("store", "/game/list/category/7"));
    // Kept: an id that is a menu word acts as that word.
    const std::size_t opened = world.Opened().size();
    ASSERT_NO_FATAL_FAILURE(Choose(world, "category", "help"));
    EXPECT_TRUE(
        WaitUntil([&] { return world.Opened().find(faq, opened) != std::string::npos; }, 10s));

    // Escape closes a menu without acting; the picture of an open menu.
    ASSERT_EQ(world.Drive("click settingbtn"), "ok");
    ASSERT_EQ(world.WaitShown("menu_about").rfind("v=1", 0), 0u);
    world.Drive("shot menu_about " + std::string(QOR_TEST_OUTPUT_DIR) +
                "/library_settings_menu.png");
    world.Drive("key menu_about escape");
    EXPECT_TRUE(world.WaitGone("menu_about"));
    EXPECT_EQ(world.Drive("get settinglbl"), "none");
    // The store is asked for its categories once per run.
    EXPECT_EQ(Count(world.Requests("store"), "/api/category"), 1u);
}

// Without categories from the store the menu holds the two fixed items.
TEST(ProgramMenuTest, NoCategoriesGiveTheTwoFixedItems) {
    World world;
    world.portal().Control(R"({"op":"set","categories":[]})");
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(world));
    ASSERT_EQ(world.Drive("hover category"), "ok");
    ASSERT_EQ(world.WaitShown("menu_3").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Text("menu_3"), "奇幻");
    EXPECT_EQ(world.Text("menu_4"), "灵异");
    world.Drive("click menu_3");
    EXPECT_TRUE(world.WaitForRequest("store", "/game/list/category/3"));
}

// Settings from the service, changed in the window (the folder picker answered and once
// cancelled) and sent back whole; the version window with a newer version and with none.
TEST(ProgramSettingsTest, SettingsRoundTripAndTheVersionWindow) {
    World world;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(world));
    SettingsRecord kept{};
    kept.auto_run = 1;
    kept.auto_login = 0;
    kept.pcconfig_upload = 1;
    std::strcpy(kept.download_path, "/srv/old games");
    world.SendBytes(kCodeSettings, std::string(reinterpret_cast<const char*>(&kept), sizeof(kept)));
    const fs::path folder = world.root() / "新的游戏";
    fs::create_directories(folder);

    ASSERT_NO_FATAL_FAILURE(Choose(world, "settingbtn", "syssettings"));
    ASSERT_EQ(world.WaitShown("autorun").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Drive("get autorun").substr(0, 7), "v=1 c=1");
    EXPECT_EQ(world.Drive("get autologin").substr(0, 7), "v=1 c=0");
    EXPECT_EQ(world.Text("settinglbl"), "启动和登录");
    world.Drive("shot settinglbl " + std::string(QOR_TEST_OUTPUT_DIR) + "/library_settings.png");
    world.Drive("click autologin");
    world.Drive("click downloadopt");
    ASSERT_EQ(world.WaitShown("openpathbtn").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Text("settinglbl"), "下载设置");
    EXPECT_EQ(world.Drive("get autorun"), "none") << "the other page is hidden";
    EXPECT_EQ(world.Text("settinglbl:pathedit"), "/srv/old games");
    world.Drive("click openpathbtn");
    ASSERT_TRUE(WaitUntil([&] { return world.Drive("cancelpick", 2s) == "ok"; }, 10s));
    EXPECT_EQ(world.Text("settinglbl:pathedit"), "/srv/old games");
    world.Drive("click openpathbtn");
    ASSERT_TRUE(world.Pick(folder.string()));
    EXPECT_TRUE(
        WaitUntil([&] { return world.Text("settinglbl:pathedit") == folder.string(); }, 10s));
    world.Drive("shot settinglbl " + std::string(QOR_TEST_OUTPUT_DIR) +
                "/library_settings_download.png");
    EXPECT_TRUE(world.FramesWithId(CmdUpdateSettings).empty()) << "nothing before save";
    world.Drive("click settinglbl:savebtn");
    ASSERT_TRUE(world.WaitForFrames(CmdUpdateSettings, 1));
    const Frame sent = world.FramesWithId(CmdUpdateSettings)[0];
    ASSERT_EQ(sent.length, sizeof(SettingsRecord));
    SettingsRecord record{};
    std::memcpy(&record, sent.payload.data(), sizeof(record));
    EXPECT_EQ(record.auto_run, 1u);
    EXPECT_EQ(record.auto_login, 1u);
    EXPECT_EQ(Field(record.download_path), folder.string());
    EXPECT_EQ(record.pcconfig_upload, 1u);
    EXPECT_TRUE(world.WaitGone("settinglbl"));

    // The version window: none newer, then a newer one.
    ASSERT_NO_FATAL_FAILURE(Choose(world, "settingbtn", "checkversion"));
    ASSERT_TRUE(world.WaitForFrames(CmdCheckVersion, 1));
    EXPECT_EQ(world.FramesWithId(CmdCheckVersion)[0].payload, std::string("upgrade") + '\0');
    world.Command(std::string("send ") + std::to_string(kCodeVersion) + " ");
    ASSERT_EQ(world.WaitShown("notneedupdate:closebtn").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Text("notneedupdate"), "已经是最新版本，无需更新。");
    EXPECT_EQ(world.Drive("get notneedupdate:updatebtn"), "none");
    EXPECT_EQ(world.Drive("get notneedupdate:quitbtn"), "none");
    EXPECT_EQ(world.Drive("get checkupdate"), "none");
    world.Drive("click notneedupdate:closebtn");
    ASSERT_TRUE(world.WaitGone("notneedupdate"));
    // An answer without a window changes nothing.
    world.Command(std::string("send ") + std::to_string(kCodeVersion) + " 9.9");

    ASSERT_NO_FATAL_FAILURE(Choose(world, "settingbtn", "checkversion"));
    ASSERT_EQ(world.WaitShown("checkupdate").rfind("v=1", 0), 0u);
    world.Command(std::string("send ") + std::to_string(kCodeVersion) + " 0.4.3.205");
    ASSERT_EQ(world.WaitShown("versionlbl").rfind("v=1", 0), 0u);
    EXPECT_EQ(world.Text("versionlbl"), "发现新版本[ V0.4.3.205 ]，是否进行更新？");
    EXPECT_EQ(world.Text("versionlbl:updatebtn"), "更新");
    EXPECT_EQ(world.Text("versionlbl:quitbtn"), "取消");
    EXPECT_EQ(world.Drive("get versionlbl:closebtn"), "none");
    world.Drive("shot versionlbl " + std::string(QOR_TEST_OUTPUT_DIR) + "/library_version.png");
    world.Drive("click versionlbl:quitbtn");
    ASSERT_TRUE(world.WaitForFrames(CmdQuit, 1));
    EXPECT_EQ(world.FramesWithId(CmdQuit)[0].payload, std::string("quit") + '\0');
    EXPECT_EQ(world.WaitShown("versionlbl").rfind("v=1", 0), 0u) << "the window stays";
    world.Drive("click versionlbl:updatebtn");
    ASSERT_TRUE(world.WaitForFrames(CmdStartUpgrade, 1));
    EXPECT_EQ(world.FramesWithId(CmdStartUpgrade)[0].payload, std::string("upgrade") + '\0');
    EXPECT_TRUE(world.WaitGone("versionlbl"));
}

// The title bar's account and cart controls act on a click although they sit in the band that
// drags the window: signed out 登录 asks the service for its login window; signed in 购物车 and
// its count open the cart.
TEST(ProgramTitleBarTest, LoginAndCartActInsideTheDragBand) {
    {
        World world;
        world.StartService();
        ASSERT_TRUE(world.StartClient("", "").valid());
        ASSERT_EQ(world.WaitShown("login").rfind("v=1", 0), 0u);
        const unsigned showLogin = CommandIdForCode(CodeShowLogin);
        ASSERT_EQ(world.Drive("click login"), "ok");
        ASSERT_TRUE(world.WaitForFrames(showLogin, 1)) << world.DriverLog();
        EXPECT_EQ(world.FramesWithId(showLogin)[0].payload, std::string("need-login", 11));
        // Signed out the cart asks for the login too.
        ASSERT_EQ(world.Drive("click carttext"), "ok");
        EXPECT_TRUE(world.WaitForFrames(showLogin, 2));
    }
    World signedIn;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(signedIn));
    for (const char* control : {"carttext", "cart"}) {
        SCOPED_TRACE(control);
        ASSERT_EQ(signedIn.WaitShown(control).rfind("v=1", 0), 0u);
        const std::size_t before = Count(signedIn.Requests("store"), "/cart/show");
        ASSERT_EQ(signedIn.Drive(std::string("click ") + control), "ok");
        EXPECT_TRUE(WaitUntil(
            [&] { return Count(signedIn.Requests("store"), "/cart/show") > before; }, 10s));
    }
}

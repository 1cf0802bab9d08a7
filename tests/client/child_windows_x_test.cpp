// The client's child windows on a real X server with a window manager (Xvfb and openbox):
// each one, opened and closed again and again, is mapped every time it opens. A dialog the
// window manager lost stays unmapped while the client holds it shown, and a modal one then
// blocks the frame with nothing to click.
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

#include "library_world.h"

namespace {

using namespace library_test;

constexpr int kCodeVersion = 42;
constexpr int kOpenings = 50;

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

void Stop(os::Process& process) {
    if (!process.valid()) return;
    process.Kill(SIGTERM);
    if (!process.WaitFor(std::chrono::seconds(10))) {
        process.Kill(SIGKILL);
        process.Wait();
    }
}

// A display of its own, managed by openbox, and a connection to look at its windows.
class XDesktop {
public:
    ~XDesktop() {
        if (connection_ != nullptr) xcb_disconnect(connection_);
        Stop(manager_);
        Stop(server_);
    }

    // Empty once the display runs with its window manager; else why it does not.
    std::string Start(const fs::path& logs) {
        const std::string xvfb = FindProgram("Xvfb"), openbox = FindProgram("openbox");
        if (xvfb.empty() || openbox.empty())
            return "Xvfb or openbox is not installed (scripts/install-deps.sh installs both)";
        for (int attempt = 0; attempt < 20 && connection_ == nullptr; ++attempt) {
            const int number = 300 + (static_cast<int>(getpid()) * 7 + attempt * 31) % 600;
            const std::string n = std::to_string(number);
            if (fs::exists("/tmp/.X" + n + "-lock") || fs::exists("/tmp/.X11-unix/X" + n)) continue;
            display_ = ":" + n;
            os::ProcessOptions options;
            options.stderr_path = (logs / "xvfb.log").string();
            server_ = os::StartProcess(
                {xvfb, display_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, options);
            if (!server_.valid()) return "Xvfb did not start";
            WaitUntil([&] { return Connect() || server_.WaitFor(std::chrono::milliseconds(0)); },
                      20s);
            if (connection_ == nullptr) Stop(server_);  // another display took the number
        }
        if (connection_ == nullptr) return "no X display could be started";
        os::ProcessOptions options;
        options.environment = {{"DISPLAY", display_}};
        options.stderr_path = (logs / "openbox.log").string();
        manager_ = os::StartProcess({openbox, "--sm-disable"}, options);
        if (!manager_.valid() || !WaitUntil([&] { return ManagerRuns(); }, 20s))
            return "openbox did not start on " + display_;
        return {};
    }

    const std::string& display() const { return display_; }

    // The titles of the viewable windows the window manager manages for an owner (dialogs).
    std::vector<std::string> ShownDialogs() {
        std::vector<std::string> titles;
        for (xcb_window_t window :
             Property<xcb_window_t>(Root(), Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
            const auto owner =
                Property<xcb_window_t>(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
            if (owner.empty() || owner[0] == XCB_WINDOW_NONE || !Viewable(window)) continue;
            const auto name = Property<char>(window, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"));
            titles.emplace_back(name.begin(), name.end());
        }
        return titles;
    }
    bool Shown(const std::string& title) {
        for (const std::string& shown : ShownDialogs())
            if (shown == title) return true;
        return false;
    }

private:
    bool Connect() {
        xcb_connection_t* connection = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return false;
        }
        connection_ = connection;
        return true;
    }
    bool ManagerRuns() {
        return !Property<xcb_window_t>(Root(), Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW)
                    .empty();
    }
    xcb_window_t Root() { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }
    xcb_atom_t Atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                connection_,
                xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
                nullptr),
            &std::free);
        return reply ? reply->atom : XCB_ATOM_NONE;
    }
    template <typename T>
    std::vector<T> Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096),
                nullptr),
            &std::free);
        if (!reply || reply->type != type) return {};
        const auto* values = static_cast<const T*>(xcb_get_property_value(reply.get()));
        return std::vector<T>(values, values + xcb_get_property_value_length(reply.get()) /
                                                   static_cast<int>(sizeof(T)));
    }
    bool Viewable(xcb_window_t window) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> reply(
            xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, window), nullptr),
            &std::free);
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    std::string display_;
    os::Process server_;
    os::Process manager_;
    xcb_connection_t* connection_ = nullptr;
};

// Retries a click until the control is there to take it (a menu item while its menu opens).
bool ClickWhenShown(World& world, const std::string& name) {
    return WaitUntil([&] { return world.Drive("click " + name, 2s) == "ok"; }, 15s);
}

}  // namespace

TEST(ProgramChildWindowsTest, EachChildWindowIsMappedEveryTimeItOpens) {
    World world;
    XDesktop desktop;
    const std::string why = desktop.Start(world.root());
    if (!why.empty()) GTEST_SKIP() << why;
    world.StartService();
    const std::string sid = world.Sid("alice");
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(
        world
            // No session bus: without an address the bus library would fork a bus launcher
            // from its own thread, and a child forked from this many-threaded sanitized client
            // may spin for ever on a lock another thread held, with the client waiting on it.
            .StartClient("alice", sid,
                         {{"QT_QPA_PLATFORM", "xcb"},
                          {"DISPLAY", desktop.display()},
                          {"DBUS_SESSION_BUS_ADDRESS",
                           "unix:path=" + (world.root() / "no-session-bus").string()}})
            .valid());
    ASSERT_TRUE(world.WaitForState("logged_in", "1"));

    struct Child {
        const char* title;  // the confirmation has none and is named after the frame
        std::function<bool()> open;
        std::function<bool()> close;
    };
    auto menu = [&](const char* button, const char* item) {
        return [&world, button, item] {
            return ClickWhenShown(world, button) &&
                   ClickWhenShown(world, std::string("menu_") + item);
        };
    };
    auto click = [&](const char* name) {
        return [&world, name] { return ClickWhenShown(world, name); };
    };
    const Child children[] = {
        {"系统设置", menu("settingbtn", "syssettings"), click("settinglbl:cancelbtn")},
        {"添加本地游戏", menu("addgame", "addlocal"), click("filebtn:cancelbtn")},
        {"Brightvale", click("logout"), click("confirmtext:cancelbtn")},
        {"检查更新", menu("settingbtn", "checkversion"),
         [&] {
             world.Command("send " + std::to_string(kCodeVersion) + " ");
             return ClickWhenShown(world, "notneedupdate:closebtn");
         }},
        {"关于Brightvale", menu("settingbtn", "about"),
         [&] { return world.Drive("close 关于Brightvale") == "ok"; }},
        {"下载管理", click("gamedownload"), [&] { return world.Drive("close 下载管理") == "ok"; }},
    };
    for (const Child& child : children) {
        for (int opening = 1; opening <= kOpenings; ++opening) {
            SCOPED_TRACE(std::string(child.title) + ", opening " + std::to_string(opening));
            ASSERT_TRUE(child.open());
            ASSERT_TRUE(WaitUntil([&] { return desktop.Shown(child.title); }, 20s))
                << "the window is not mapped";
            ASSERT_TRUE(child.close());
            ASSERT_TRUE(WaitUntil([&] { return desktop.ShownDialogs().empty(); }, 20s))
                << "the window did not close";
        }
    }
}

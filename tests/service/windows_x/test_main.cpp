// The service's windows on a display of their own: Xvfb with openbox, started before the
// application object, which then draws there (xcb) instead of offscreen. Listing the tests
// starts no display.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/duilib/duilib.h"
#include "platform/os/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tries the PATH folders in order and returns the first entry this user may execute, or an empty
// string when there is none. Without a PATH it looks in /usr/bin and /bin.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        // An empty PATH entry traditionally means the current folder; it is skipped, so
        // "::/usr/bin" searches /usr/bin alone.
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Asks with SIGTERM, then kills after ten seconds and reaps. A process that never started is
// ignored, so callers need not know how far Start() came.
void Stop(os::Process& process) {
    if (!process.valid()) return;
    process.Kill(SIGTERM);
    if (!process.WaitFor(std::chrono::seconds(10))) {
        process.Kill(SIGKILL);
        process.Wait();
    }
}

// Tests the condition before the clock, so it runs at least once even with a limit of zero.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An X server of the program's own with openbox managing it.
class Desktop {
public:
    ~Desktop() {
        // The manager is a client of the server, so it goes first, while its display still exists.
        Stop(manager_);
        Stop(server_);
    }

    // Empty once the display runs with its window manager; else why it does not.
    std::string Start() {
        const std::string xvfb = FindProgram("Xvfb"), openbox = FindProgram("openbox");
        if (xvfb.empty() || openbox.empty())
            return "Xvfb or openbox is not installed (scripts/install-deps.sh installs both)";
        for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
            // Numbers run from 300 to 899. Process id 1000 gives 7000 % 600 = 400, so display 700,
            // then 731 on the next attempt. The id spreads test programs that run side by side.
            const int number = 300 + (static_cast<int>(getpid()) * 7 + attempt * 31) % 600;
            const std::string name = ":" + std::to_string(number);
            if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock") ||
                fs::exists("/tmp/.X11-unix/X" + std::to_string(number)))
                continue;
            server_ =
                os::StartProcess({xvfb, name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
            if (!server_.valid()) return "Xvfb did not start";
            // The wait also ends when Xvfb exits, so a failed number does not cost the full 20
            // seconds. Since either event ends it, Reachable is asked once more to tell them
            // apart.
            if (WaitFor([&] { return Reachable(name) || server_.WaitFor(std::chrono::seconds(0)); },
                        std::chrono::seconds(20)) &&
                Reachable(name)) {
                display_ = name;
            } else {
                Stop(server_);  // another display took the number
            }
        }
        if (display_.empty()) return "no X display could be started";
        os::ProcessOptions options;
        options.environment = {{"DISPLAY", display_}};
        manager_ = os::StartProcess({openbox, "--sm-disable"}, options);
        // A running process is not enough: until openbox has announced itself, a window shown by a
        // test might not be managed yet.
        if (!manager_.valid() || !WaitFor([&] { return ManagerRuns(); }, std::chrono::seconds(20)))
            return "openbox did not start on " + display_;
        return {};
    }
    const std::string& display() const { return display_; }

private:
    static bool Reachable(const std::string& name) {
        // xcb_connect returns an object even when it fails, so the error is asked for separately
        // and the disconnect is needed in both cases.
        xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
        const bool ok = !xcb_connection_has_error(connection);
        xcb_disconnect(connection);
        return ok;
    }
    // The window manager announces itself on the root window.
    bool ManagerRuns() const {
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        bool runs = false;
        if (!xcb_connection_has_error(c)) {
            // The protocol takes the name by length, hence the size without the terminating zero.
            const char name[] = "_NET_SUPPORTING_WM_CHECK";
            std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr),
                &std::free);
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            if (atom) {
                std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
                    xcb_get_property_reply(
                        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                        nullptr),
                    &std::free);
                // A property that is not set still gets a reply, with type none and length zero,
                // so a non-null reply alone proves nothing.
                runs = reply && reply->type == XCB_ATOM_WINDOW &&
                       xcb_get_property_value_length(reply.get()) > 0;
            }
        }
        xcb_disconnect(c);
        return runs;
    }

    os::Process server_, manager_;
    std::string display_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has to parse the flags before this test can see them.
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    Desktop desktop;
    const std::string why = desktop.Start();
    if (!why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // Both variables must be set before QApplication is constructed, which picks its platform
    // plugin and connects to the display there. The 1 replaces inherited values.
    setenv("DISPLAY", desktop.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        // The block ends the application, and with it its X connection, before desktop's
        // destructor stops the server.
        QApplication app(argc, argv);
        DuiLib::CPaintManagerUI::SetInstance(nullptr);
        DuiLib::CPaintManagerUI::SetResourcePath(QOR_SERVICE_SKIN_DIR);
        DuiLib::CPaintManagerUI::SetResourceZip("service.ui");
        result = RUN_ALL_TESTS();
    }
    return result;
}

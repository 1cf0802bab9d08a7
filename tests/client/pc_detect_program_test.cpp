// The PC check in the real qorclient: a store page's client://pc-detect/<id> opens the
// detecting dialog, then the result window; the device report reaches the portal and the
// flagged settings the fake service.
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/records.h"
#include "core/settings_key.h"
#include "foundation_env_client.h"
#include "gtest/gtest.h"
#include "pc_detect_fixture.h"
#include "platform/os/process.h"
#include "portal_peer.h"
#include "tests/common/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kIdUpdateSettings = 42;
constexpr int kCodeShutdown = 16;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using test_wait::WaitUntil;

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

TEST(ProgramPCDetectTest, APagesCheckShowsTheDialogThenTheResultAndReportsTheDevice) {
    client_test::Scratch scratch;
    const fs::path root = scratch.root();
    portal_peer::Portal portal({.registry = scratch.registry().string(),
                                .state_dir = (root / "portal").string(),
                                .extra = {}});
    ASSERT_TRUE(portal.ready());
    SetSettingValue("install_dir", (root / "install").string());
    fs::copy_file(QOR_FAKE_SERVICE, root / "install" / "qor-standin");
    SetSettingValue("service", "qor-standin");
    const fs::path device = root / "device";
    pc_fixture::BuildPc(device, "/");
    SetSettingValue("directx_dir", pc_fixture::DirectXDir(device).string());
    portal.Control(pc_fixture::kPcConfig);
    portal.Control(pc_fixture::GameOp("g2001", R"(,"pc_tj_mem":"16","pc_tj_cpu":"Intel Core i7")"));

    const fs::path log = root / "service.log", control = root / "service.control",
                   status = root / "service.status", state = root / "client.state",
                   trace = root / "pcdetect.trace", screens = root / "screens.json";
    std::ofstream(screens) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                              R"("height":1080,"dpi":96,"dpr":1}]})";
    os::Process service =
        os::StartProcess({QOR_FAKE_SERVICE, log.string(), control.string(), status.string()});
    ASSERT_TRUE(service.valid());
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(status).find("ready") != std::string::npos; }, 5s));
    const std::string sid =
        portal_peer::JsonDoc(portal.Control(R"({"op":"session","user":"alice"})")).Text({"sid"});
    ASSERT_FALSE(sid.empty());

    os::ProcessOptions options;
    options.environment = {
        {"QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string()},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QOR_CLIENT_STATE_FILE", state.string()},
        {"QOR_DEVICE_ROOT", device.string()},
        {"QOR_PCDETECT_TRACE", trace.string()},
        {"QOR_SESSION_ID", sid},
    };
    os::Process client =
        os::StartProcess({std::string(QOR_BIN_DIR) + "/qorclient", "-", "alice"}, options);
    ASSERT_TRUE(client.valid());
    auto stateIs = [&](const std::string& line) {
        return ReadFile(state).find(line + "\n") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return stateIs("first_page=1") && stateIs("logged_in=1"); }, 30s));

    // The page sends the command as a store page does.
    portal.Control(R"({"op":"next","page":"*","action":{"command":"client://pc-detect/g2001"}})");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(trace).find("result shown") != std::string::npos; }, 20s))
        << ReadFile(trace);
    const std::string text = ReadFile(trace);
    EXPECT_EQ(Lines(text, "dialog shown").size(), 1u);
    // Every step of the bar, in order, reached the dialog while the result stayed hidden.
    const auto progress = Lines(text, "progress ");
    ASSERT_EQ(progress.size(), 11u) << text;
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].rfind("progress " + std::to_string(i * 10) + " ", 0), 0u);
        EXPECT_NE(progress[i].find("result_visible=0"), std::string::npos) << progress[i];
    }
    EXPECT_EQ(progress.back(), "progress 100 dialog_visible=1 result_visible=0");
    EXPECT_LT(text.find("progress 100"), text.find("result shown"));
    const auto results = Lines(text, "result cpu");
    ASSERT_EQ(results.size(), 1u);
    // One layout per item: the processor and memory ask for more than the fixture has; the
    // disk is that of a download folder the service has not named yet (no size: not met).
    EXPECT_EQ(results[0],
              "result cpustdlayout gcrmdlayout memstdlayout dxrmdlayout osrmdlayout hdfaillayout");
    EXPECT_NE(text.find("  cpulcllbl=Intel Core i5-2400 CPU\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  dxlcllbl=DirectX 11.0\n"), std::string::npos);
    EXPECT_NE(text.find("  memrmdlbl=16GB\n"), std::string::npos);

    // The device report, once, then the settings flagged for the user to the service.
    portal_peer::JsonDoc reports(
        portal.Control(R"({"op":"wait","match":{"endpoint":"device_info"},"count":1,"timeout":)" +
                       test_wait::Seconds(10) + "}"));
    EXPECT_EQ(reports.Items({"entries"}).size(), 1u);
    std::string settings;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::istringstream in(ReadFile(log));
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                unsigned id = 0, length = 0;
                std::string hex;
                fields >> id >> length >> hex;
                if (id != kIdUpdateSettings) continue;
                settings.clear();
                for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                    settings += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
                return true;
            }
            return false;
        },
        10s));
    ASSERT_EQ(settings.size(), sizeof(SettingsRecord));
    SettingsRecord record;
    std::memcpy(&record, settings.data(), sizeof(record));
    EXPECT_EQ(record.pcconfig_upload, 1u);

    // The service shuts the client down while the result is shown: the sweep closes it and
    // the client ends normally.
    std::ofstream(control, std::ios::app) << "send " << kCodeShutdown << " shutdown\n";
    const auto end = client.WaitFor(test_wait::Stretched(15s));
    ASSERT_TRUE(end.has_value()) << "the client did not end with the result window open";
    EXPECT_EQ(end->code, 0);
    EXPECT_NE(ReadFile(trace).find("closed"), std::string::npos);
    std::ofstream(control, std::ios::app) << "quit\n";
    if (!service.WaitFor(3s)) {
        service.Kill(SIGKILL);
        service.Wait();
    }
}

// SIGTERM while the detecting dialog waits for a slow store: the client still ends normally.
TEST(ProgramPCDetectTest, TheClientEndsWhileACheckWaitsForTheStore) {
    client_test::Scratch scratch;
    const fs::path root = scratch.root();
    portal_peer::Portal portal({.registry = scratch.registry().string(),
                                .state_dir = (root / "portal").string(),
                                .extra = {}});
    ASSERT_TRUE(portal.ready());
    SetSettingValue("install_dir", (root / "install").string());
    portal.Control(R"({"op":"script","server":"store","endpoint":"/api/gameDetail/id/g-slow",)"
                   R"("replies":[{"delay":20,"json":{"flag":1}}]})");
    const fs::path log = root / "service.log", control = root / "service.control",
                   status = root / "service.status", state = root / "client.state",
                   trace = root / "pcdetect.trace";
    os::Process service =
        os::StartProcess({QOR_FAKE_SERVICE, log.string(), control.string(), status.string()});
    ASSERT_TRUE(service.valid());
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(status).find("ready") != std::string::npos; }, 5s));
    os::ProcessOptions options;
    options.environment = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QOR_CLIENT_STATE_FILE", state.string()},
        {"QOR_PCDETECT_TRACE", trace.string()},
    };
    os::Process client = os::StartProcess({std::string(QOR_BIN_DIR) + "/qorclient"}, options);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(state).find("first_page=1\n") != std::string::npos; }, 30s));
    portal.Control(R"({"op":"next","page":"*","action":{"command":"client://pc-detect/g-slow"}})");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(trace).find("progress 10 ") != std::string::npos; }, 20s));
    client.Kill(SIGTERM);
    const auto end = client.WaitFor(test_wait::Stretched(15s));
    ASSERT_TRUE(end.has_value()) << "the client hung with the check's dialog open";
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->code, 0);
    EXPECT_EQ(ReadFile(trace).find("result shown"), std::string::npos);
    std::ofstream(control, std::ios::app) << "quit\n";
    if (!service.WaitFor(3s)) {
        service.Kill(SIGKILL);
        service.Wait();
    }
}

}  // namespace

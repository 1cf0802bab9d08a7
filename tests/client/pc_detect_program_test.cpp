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

#include "client_world.h"
#include "core/records.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "pc_detect_fixture.h"
#include "platform/os/process.h"
#include "tests/common/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kIdUpdateSettings = 42;
constexpr int kCodeShutdown = 16;

using client_test::ReadFile;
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
    client_test::ProgramWorld world;
    const fs::path root = world.root();
    portal_peer::Portal& portal = world.portal();
    ASSERT_TRUE(portal.ready());
    const fs::path device = root / "device";
    pc_fixture::BuildPc(device, "/");
    SetSettingValue("directx_dir", pc_fixture::DirectXDir(device).string());
    portal.Control(pc_fixture::kPcConfig);
    portal.Control(pc_fixture::GameOp("g2001", R"(,"pc_tj_mem":"16","pc_tj_cpu":"Intel Core i7")"));

    const fs::path trace = root / "pcdetect.trace";
    world.StartService();
    const std::string sid = world.Sid("alice");
    ASSERT_FALSE(sid.empty());
    os::Process& client = world.StartClient(
        {"-", "alice"}, sid,
        {{"QOR_DEVICE_ROOT", device.string()}, {"QOR_PCDETECT_TRACE", trace.string()}});
    ASSERT_TRUE(client.valid());
    auto stateIs = [&](const std::string& key) { return world.State()[key] == "1"; };
    ASSERT_TRUE(WaitUntil([&] { return stateIs("first_page") && stateIs("logged_in"); }, 30s));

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
            const std::vector<client_test::Frame> frames = world.Frames(kIdUpdateSettings);
            if (frames.empty()) return false;
            settings = frames.front().payload;
            return true;
        },
        10s));
    ASSERT_EQ(settings.size(), sizeof(SettingsRecord));
    SettingsRecord record;
    std::memcpy(&record, settings.data(), sizeof(record));
    EXPECT_EQ(record.pcconfig_upload, 1u);

    // The service shuts the client down while the result is shown: the sweep closes it and
    // the client ends normally.
    world.Command("send " + std::to_string(kCodeShutdown) + " shutdown");
    const auto end = client.WaitFor(test_wait::Stretched(15s));
    ASSERT_TRUE(end.has_value()) << "the client did not end with the result window open";
    EXPECT_EQ(end->code, 0);
    EXPECT_NE(ReadFile(trace).find("closed"), std::string::npos);
}

// SIGTERM while the detecting dialog waits for a slow store: the client still ends normally.
TEST(ProgramPCDetectTest, TheClientEndsWhileACheckWaitsForTheStore) {
    client_test::ProgramWorld world;
    portal_peer::Portal& portal = world.portal();
    ASSERT_TRUE(portal.ready());
    portal.Control(R"({"op":"script","server":"store","endpoint":"/api/gameDetail/id/g-slow",)"
                   R"("replies":[{"delay":20,"json":{"flag":1}}]})");
    const fs::path trace = world.root() / "pcdetect.trace";
    world.StartService();
    os::Process& client = world.StartClient({}, "", {{"QOR_PCDETECT_TRACE", trace.string()}},
                                            /*large=*/false);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(world.WaitForState("first_page", "1", 30s));
    portal.Control(R"({"op":"next","page":"*","action":{"command":"client://pc-detect/g-slow"}})");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(trace).find("progress 10 ") != std::string::npos; }, 20s));
    client.Kill(SIGTERM);
    const auto end = client.WaitFor(test_wait::Stretched(15s));
    ASSERT_TRUE(end.has_value()) << "the client hung with the check's dialog open";
    EXPECT_EQ(end->signal, 0);
    EXPECT_EQ(end->code, 0);
    EXPECT_EQ(ReadFile(trace).find("result shown"), std::string::npos);
}

}  // namespace

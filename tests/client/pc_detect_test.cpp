// The PC capability check: its rules as tables, then whole checks in this process (real
// windows offscreen, the local portal, a fixture PC and this machine's own /proc and /sys).
#include "client/pc_detect.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "client/client_frame.h"
#include "client/client_state.h"
#include "client/page_command_handlers.h"
#include "core/command_catalogue.h"
#include "core/command_frame.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "json/json.h"
#include "pc_detect_fixture.h"
#include "platform/device/local_device_info.h"
#include "tests/common/portal_world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- the rules ---

TEST(PCDetectRulesTest, TextHelpers) {
    const struct {
        std::string text, what, with, result;
        bool replaced;
    } replaces[] = {
        {"Intel(R) Xeon(R) CPU", "(R)", "", "Intel Xeon(R) CPU", true},
        {"ATI Radeon ATI", "ATI", "AMD", "AMD Radeon ATI", true},
        {"Radeon", "ATI", "AMD", "Radeon", false},
        {"", "(TM)", "", "", false},
    };
    for (const auto& c : replaces) {
        std::string text = c.text;
        EXPECT_EQ(ReplaceFirst(text, c.what, c.with), c.replaced) << c.text;
        EXPECT_EQ(text, c.result);
    }
    const struct {
        const char* text;
        double version;
    } versions[] = {
        {"DirectX 11", 11.0}, {"DirectX 9.0c", 9.0}, {"9.0c", 0.0},         {"DirectX 10.1", 10.1},
        {"DirectX", 0.0},     {"Direct X 9", 0.0},   {"DirectX  12", 12.0}, {"", 0.0}};
    for (const auto& c : versions)
        EXPECT_DOUBLE_EQ(ParseVersionAfterBlank(c.text), c.version) << c.text;
    const struct {
        std::string text, trimmed;
    } trims[] = {{" \t\r\nIntel CPU \n", "Intel CPU"},
                 {" \t \r\n", ""},
                 {"a b", "a b"},
                 {std::string("\0 x \0", 5), std::string("\0 x \0", 5)},
                 {"\vkeep\f", "\vkeep\f"}};
    for (const auto& c : trims) EXPECT_EQ(TrimText(c.text), c.trimmed);
}

TEST(PCDetectRulesTest, NamesFromTheSystemAreCleanedAsTheCheckShowsThem) {
    EXPECT_EQ(CleanProcessorName("  Intel(R) Core(TM) i5-2400 CPU \t"), "Intel Core i5-2400 CPU");
    EXPECT_EQ(CleanProcessorName("Intel(R) Xeon(R) CPU"), "Intel Xeon(R) CPU");
    // Bytes of 0x80 and above become zero bytes (kept as designed): the label ends there.
    const std::string zeroed = CleanProcessorName("AMD 锐龙 5 ");
    EXPECT_EQ(zeroed.size(), std::strlen("AMD 锐龙 5"));
    EXPECT_STREQ(zeroed.c_str(), "AMD ");
    EXPECT_EQ(CleanVideoControllerName("ATI Radeon HD 5450 "), "AMD Radeon HD 5450 ");
    EXPECT_EQ(CleanVideoControllerName("Intel(R) HD Graphics(TM) (R)"), "Intel HD Graphics (R)");
    // Graphics names keep every character.
    EXPECT_EQ(CleanVideoControllerName("摩尔线程(R) MTT S80"), "摩尔线程 MTT S80");
    EXPECT_EQ(CleanOSName("Microsoft Windows 7 Ultimate |C:\\Windows|\\Device\\Harddisk0"),
              "Microsoft Windows 7 Ultimate");
    EXPECT_STREQ(CleanOSName("Debian 12 (Bücherwurm)").c_str(), "Debian 12 (B");
}

TEST(PCDetectRulesTest, Verdicts) {
    using V = PCVerdict;
    const std::uint64_t G = 1ull << 30;
    const struct {
        std::uint64_t local, standard, recommended;
        V verdict;
    } sizes[] = {
        {4 * G, 2 * G, 4 * G, V::kRecommended},
        {4 * G, 2 * G, 8 * G, V::kStandard},
        {4 * G, 0, 8 * G, V::kStandard},
        {4 * G, 6 * G, 8 * G, V::kFail},
        {0, 0, 8 * G, V::kFail},
        {4 * G, 2 * G, 0, V::kFail},
        {4 * G, 2 * G, UINT64_MAX, V::kStandard},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(NumericVerdict(c.local, c.standard, c.recommended), c.verdict) << c.local;
    EXPECT_EQ(NumericVerdict(11.0, 9.0, 11.0), V::kRecommended);
    EXPECT_EQ(NumericVerdict(10.0, 9.0, 11.0), V::kStandard);
    EXPECT_EQ(NumericVerdict(9.0, 9.0, 0.0), V::kFail);

    const ScoreMap cpu = {{"Intel Core i3", 300},
                          {"Intel Core i5", 520},
                          {"Intel Core i7", 700},
                          {"Intel Core i5-2400", 999}};
    const struct {
        const char *local, *standard, *recommended;
        V verdict;
    } scores[] = {
        {"Intel Core i5-2400", "Intel Core i3", "Intel Core i5", V::kRecommended},
        // The shorter key sorts first and wins over the exact one: 520, not 999.
        {"Intel Core i5-2400", "Intel Core i3", "Intel Core i7", V::kStandard},
        {"Intel Core i5-2400", "Intel Core i7", "Intel Core i7", V::kFail},
        {"Intel Core i5-2400", "Intel Core i3", "Unknown CPU", V::kFail},
        {"Intel Core i5-2400", "Unknown CPU", "Intel Core i7", V::kStandard},
        {"AMD Ryzen", "Intel Core i3", "Intel Core i5", V::kFail},
    };
    for (const auto& c : scores)
        EXPECT_EQ(ScoreVerdict(cpu, c.local, c.standard, c.recommended), c.verdict)
            << c.recommended;

    const ScoreMap os = {{"Windows 7", 40}, {"Windows 10", 60}, {"Debian 12", 60}, {"Zero", 0}};
    const struct {
        const char *local, *standard, *recommended;
        V verdict;
        std::vector<std::string> names = {};  // os-release's distribution with its version
    } systems[] = {
        {"Debian 12 (bookworm)", "Windows 7", "Windows 10,Debian 12", V::kRecommended},
        // Scores are compared, not names: Windows 10 scores what Debian 12 does.
        {"Debian 12 (bookworm)", "Windows 7", "Windows 10", V::kRecommended},
        {"Debian 12 (bookworm)", "Windows 7,,Debian 12", "Windows 7", V::kStandard},
        {"Debian 12 (bookworm)", "Debian 12", "", V::kFail},
        {"Debian 12 (bookworm)", "Debian 12", ",,", V::kFail},
        {"Debian 12 (bookworm)", "Debian 12", " Debian 12", V::kStandard},  // no trimming
        {"FreeBSD", "Windows 7", "Windows 10", V::kFail},
        {"Zero OS", "Zero", "Zero", V::kFail},
        // The shown name holds no key; the distribution and version match one, case aside.
        {"Debian GNU/Linux 12 (bookworm)",
         "Windows 7",
         "Debian 12",
         V::kRecommended,
         {"Debian GNU/Linux 12", "debian 12"}},
        {"Debian GNU/Linux 12 (bookworm)",
         "Debian 12",
         "Windows 11",
         V::kStandard,
         {"Debian GNU/Linux 12", "debian 12"}},
        {"Debian GNU/Linux 11 (bullseye)",
         "Debian 12",
         "Debian 12",
         V::kFail,
         {"Debian GNU/Linux 11", "debian 11"}},
        {"Debian GNU/Linux trixie/sid", "Debian 12", "Debian 12", V::kFail, {}},
    };
    for (const auto& c : systems)
        EXPECT_EQ(SystemVerdict(os, c.local, c.names, c.standard, c.recommended), c.verdict)
            << c.local << ": " << c.standard << " / " << c.recommended;
}

// Requirement sizes are "gigabytes" texts and scores are digit runs from the store: every text
// gives a defined value.
// What the system could not read is shown as missing and fails: an empty processor or
// graphics name is no unrated device, no DirectX is no version; the disk is a mount point.
TEST(PCDetectRulesTest, WhatTheSystemLacksFailsAndIsShownAsMissing) {
    PCSpec local;
    local.mem = 8ull << 30;
    local.os = "Debian GNU/Linux 12 (bookworm)";
    local.osNames = {"Debian GNU/Linux 12", "debian 12"};
    local.hd = 4ull << 30;
    PCSpec need;
    need.cpu = "Intel Core i3";
    need.gc = "GeForce GT 730";
    need.mem = 2ull << 30;
    need.directx = "DirectX 9.0c";
    need.os = "Debian 12";
    need.hd = 1ull << 30;
    const ScoreMap cpu = {{"Intel Core i3", 300}}, gc = {{"GeForce GT 730", 100}};
    const ScoreMap os = {{"Debian 12", 60}};
    const PCDetectResult result = RatePC(local, need, need, cpu, gc, os, "/srv/games");
    const std::vector<std::string> layouts = {"cpufaillayout", "gcfaillayout", "memrmdlayout",
                                              "dxfaillayout",  "osrmdlayout",  "hdrmdlayout"};
    EXPECT_EQ(result.layouts, layouts);
    EXPECT_EQ(result.labels.at("dxlcllbl"), "未安装DirectX");
    EXPECT_EQ(result.labels.at("hdlcllbl"), "/srv/games：剩余4GB");
    local.directx = "11.0";
    EXPECT_EQ(RatePC(local, need, need, cpu, gc, os, "/").labels.at("dxlcllbl"), "DirectX 11.0");
}

TEST(PCDetectRulesTest, StoreNumbersSaturate) {
    const struct {
        const char* text;
        std::uint64_t bytes;
    } sizes[] = {{"2", 2ull << 30},
                 {"1.5", 1610612736},
                 {"0.5", 536870912},
                 {"-1", 0},
                 {"-0.5", 0},
                 {"nan", 0},
                 {"abc", 0},
                 {"1e30", UINT64_MAX},
                 {"1e999", UINT64_MAX},
                 {"17179869184", UINT64_MAX}};
    for (const auto& c : sizes) {
        JsonNode* object = JsonParse((std::string(R"({"m":")") + c.text + "\"}").c_str());
        ASSERT_NE(object, nullptr);
        std::uint64_t value = 12345;
        ReadGigabytesMember(object, "m", &value);
        EXPECT_EQ(value, c.bytes) << c.text;
        ReadGigabytesMember(object, "absent", &value);
        EXPECT_EQ(value, c.bytes) << "a missing member leaves the value";
        JsonDelete(object);
    }
    JsonNode* scores = JsonParse(
        R"({"a":"520","b":"99999999999999999999999","c":"-99999999999","d":"x1","e":"+7z",)"
        R"("f":"2147483647","g":"2147483648"})");
    ASSERT_NE(scores, nullptr);
    ScoreMap map;
    FillScoreMap(&map, scores);
    JsonDelete(scores);
    const ScoreMap expected = {{"a", 520}, {"b", INT32_MAX},  {"c", INT32_MIN}, {"d", 0},
                               {"e", 7},   {"f", 2147483647}, {"g", INT32_MAX}};
    EXPECT_EQ(map, expected);
}

// --- whole checks in this process ---

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int CountLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0;
    return n;
}

// The client's pieces the check needs: the frame (the windows' owner) with the real skin,
// the processor, the local portal, "service_queue" read by this test, and a trace file.
class PCDetectWorld {
public:
    PCDetectWorld() {
        EXPECT_TRUE(scratch_.portal().ready());
        scratch_.Set("QOR_PCDETECT_TRACE", trace_.string());
        DuiLib::CPaintManagerUI::SetInstance(nullptr);
        DuiLib::CPaintManagerUI::SetResourcePath(QOR_SOURCE_SKIN_DIR);
        DuiLib::CPaintManagerUI::SetResourceZip("");
        EXPECT_TRUE(StartQueueListener(kServiceQueueName, [this](const char* data, uint32_t size) {
            CommandId id = 0;
            FrameBuffer payload;
            uint32_t length = 0;
            if (!UnpackCommandFrame(data, size, &id, &payload, &length)) return;
            std::lock_guard lock(framesMutex_);
            frames_.emplace_back(id, std::string(payload.get(), length));
        }));
        frame_ = new CClientFrameWnd("", nullptr);
        EXPECT_NE(frame_->Create(nullptr, "Brightvale", 0x10CF0000, 0x300, 0, 0, 800, 572),
                  nullptr);
        MainFrame = frame_;
        EXPECT_TRUE(ClientProcessor().Start());
        ResetClient();
    }
    ~PCDetectWorld() {
        MainFrame = nullptr;
        EXPECT_TRUE(ClientProcessor().StopWithin(5000));
        DuiLib::DestroyWindow(frame_->GetHWND());
        Pump(50);
        delete frame_;
        QueueManager::Instance().StopAll();
        ResetClient();
        device::LocalDeviceInfo::Configure({});
    }

    static void ResetClient() {
        ClientContext& context = ClientContext::Instance();
        context.cpuScores.clear();
        context.videoScores.clear();
        context.osScores.clear();
        context.pcDetect = PCSpec{};
        context.setSessionId("");
        ClientSettings = SettingsRecord{};
    }

    static void Pump(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    static bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (done()) return true;
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }

    // One check as a page starts it, on a thread of its own (as an engine thread would);
    // the result window is closed as soon as it shows its result. Returns what it showed.
    struct Check {
        PCDetectResult shown;
        double milliseconds = 0;
        std::string trace;
        int requests = 0;
    };
    Check Run(const std::string& gameId) {
        const std::size_t traceBefore = ReadText(trace_).size();
        const std::size_t logBefore = PortalRequests();
        const int before = PCDetectResultsShown();
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        std::thread opener([&] {
            HandlePCDetect(("client://pc-detect/" + gameId).c_str());
            done = true;
        });
        Check check;
        const bool shown = PumpUntil(
            [&] {
                const HWND window = frame_->ChildHandle(ChildWindow::kPCDetect);
                return PCDetectResultsShown() > before && window && DuiLib::IsWindowVisible(window);
            },
            std::chrono::seconds(20));
        check.milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        EXPECT_TRUE(shown) << "no result window for " << gameId;
        check.shown = LastShownPCDetect();
        if (!snapshot_.empty()) {
            EXPECT_TRUE(PumpUntil([&] { return fs::exists(snapshot_); }, std::chrono::seconds(5)))
                << "no picture of the result window";
        }
        if (!extraWhileShown_) {
            DuiLib::PostMessage(frame_->ChildHandle(ChildWindow::kPCDetect), WM_CLOSE, 1, 0);
        } else {
            extraWhileShown_();
        }
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }, std::chrono::seconds(10)));
        opener.join();
        check.trace = ReadText(trace_).substr(traceBefore);
        check.requests = static_cast<int>(PortalRequests() - logBefore);
        return check;
    }

    std::size_t PortalRequests() { return scratch_.Log().size(); }
    std::vector<std::pair<CommandId, std::string>> Frames() {
        std::lock_guard lock(framesMutex_);
        return frames_;
    }

    portal_peer::Portal& portal() { return scratch_.portal(); }
    CClientFrameWnd* frame() { return frame_; }
    const fs::path& root() const { return scratch_.root(); }
    test_world::Scratch& scratch() { return scratch_; }
    std::function<void()> extraWhileShown_;
    fs::path snapshot_;  // waited for before the result window is closed

private:
    test_world::PortalWorld scratch_;
    fs::path trace_ = scratch_.root() / "pcdetect.trace";
    CClientFrameWnd* frame_ = nullptr;
    std::mutex framesMutex_;
    std::vector<std::pair<CommandId, std::string>> frames_;
};

// Exactly one of each item's three layouts is visible.
void ExpectOneLayoutPerItem(const PCDetectResult& shown) {
    for (const char* item : kPCDetectItems) {
        int visible = 0;
        for (const std::string& name : shown.layouts) visible += name.rfind(item, 0) == 0;
        EXPECT_EQ(visible, 1) << item;
    }
    EXPECT_EQ(shown.layouts.size(), 6u);
}

// "std", "rmd" or "fail" for the item's visible layout.
std::string LayoutOf(const PCDetectResult& shown, const std::string& item) {
    for (const char* kind : {"std", "rmd", "fail"}) {
        for (const std::string& name : shown.layouts)
            if (name == item + kind + "layout") return kind;
    }
    return "none";
}

// The fixture PC against the portal's requirement and score tables: a table of requirements
// giving each item's three verdicts, then the device report once per user, a second check
// that probes only the disk, and the figures.
TEST(PCDetectCheckTest, FixturePcAgainstThePortalsTables) {
    PCDetectWorld world;
    const fs::path device = world.root() / "device";
    fs::create_directories(world.root() / "downloads");
    const fs::path mounted = fs::canonical(world.root() / "downloads");
    pc_fixture::BuildPc(device, mounted);
    device::LocalDeviceInfo::Configure({device.string(), ""});
    SetSettingValue("directx_dir", pc_fixture::DirectXDir(device).string());
    world.portal().Control(pc_fixture::kPcConfig);
    const std::string sid =
        portal_peer::JsonDoc(world.portal().Control(R"({"op":"session","user":"alice"})"))
            .Text({"sid"});
    ASSERT_FALSE(sid.empty());
    ClientContext::Instance().setSessionId(sid);
    std::snprintf(ClientSettings.download_path, sizeof(ClientSettings.download_path), "%s",
                  (mounted / "games" / "not-made-yet").c_str());

    // Cold: everything is read, the device is reported once, the settings go to the service.
    world.portal().Control(pc_fixture::GameOp("g-all"));
    const PCDetectWorld::Check cold = world.Run("g-all");
    ExpectOneLayoutPerItem(cold.shown);
    for (const char* item : kPCDetectItems) EXPECT_EQ(LayoutOf(cold.shown, item), "rmd") << item;
    const auto& labels = cold.shown.labels;
    EXPECT_EQ(labels.at("cpulcllbl"), pc_fixture::kCpu);
    EXPECT_EQ(labels.at("gclcllbl"), pc_fixture::kGc);
    EXPECT_EQ(labels.at("memlcllbl"), "8GB");
    EXPECT_EQ(labels.at("dxlcllbl"), "DirectX 11.0");
    EXPECT_EQ(labels.at("oslcllbl"), pc_fixture::kOs);
    EXPECT_EQ(labels.at("hdlcllbl").rfind(mounted.string() + "：剩余", 0), 0u)
        << labels.at("hdlcllbl");
    EXPECT_EQ(labels.at("memstdlbl"), "2GB");
    EXPECT_EQ(labels.at("memrmdlbl"), "8GB");
    EXPECT_EQ(labels.at("hdstdlbl"), "1MB");
    EXPECT_EQ(labels.at("dxstdlbl"), "DirectX 9.0c");
    EXPECT_EQ(labels.at("osrmdlbl"), "Windows 11,Debian GNU/Linux 12");
    // The dialog showed its progress before the result window came up.
    EXPECT_NE(cold.trace.find("progress 10 dialog_visible=1 result_visible=0"), std::string::npos)
        << cold.trace;
    EXPECT_NE(cold.trace.find("progress 100"), std::string::npos);
    EXPECT_LT(cold.trace.find("progress 100"), cold.trace.find("result shown"));
    EXPECT_EQ(CountLines(cold.trace, "probe "), 6) << cold.trace;
    EXPECT_EQ(cold.requests, 3) << "score tables, requirements, device report";
    ASSERT_TRUE(PCDetectWorld::PumpUntil(
        [&] {
            for (const auto& f : world.Frames())
                if (f.first == CmdUpdateSettings) return true;
            return false;
        },
        std::chrono::seconds(5)));
    {
        portal_peer::JsonDoc reports(world.portal().Control(
            R"({"op":"wait","match":{"endpoint":"device_info"},"count":1,"timeout":1})"));
        const auto entries = reports.Items({"entries"});
        ASSERT_EQ(entries.size(), 1u);
        JsonNode* data = portal_peer::JsonDoc::Find(entries[0], {"push", "data"});
        EXPECT_EQ(portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(data, {"cpu"})),
                  pc_fixture::kCpu);
        EXPECT_EQ(portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(data, {"memory"})), "8GB");
        EXPECT_EQ(portal_peer::JsonDoc::Text(portal_peer::JsonDoc::Find(data, {"directx"})),
                  "11.0");
    }

    // The table: each row changes some requirements; the other items stay recommended.
    const struct {
        const char* game;
        const char* pc;
        const char* item;
        const char* layout;
    } cases[] = {
        {"cpu-std", R"(,"pc_tj_cpu":"Intel Core i7")", "cpu", "std"},
        {"cpu-fail", R"(,"pc_bz_cpu":"Intel Core i7","pc_tj_cpu":"Intel Core i7")", "cpu", "fail"},
        {"cpu-unrated", R"(,"pc_tj_cpu":"Some CPU")", "cpu", "fail"},
        {"gc-std", R"(,"pc_tj_gc":"GeForce RTX 3080")", "gc", "std"},
        {"gc-fail", R"(,"pc_bz_gc":"GeForce RTX 3080","pc_tj_gc":"GeForce RTX 3080")", "gc",
         "fail"},
        {"mem-std", R"(,"pc_tj_mem":"16")", "mem", "std"},
        {"mem-beyond-range", R"(,"pc_tj_mem":"1e30")", "mem", "std"},
        {"mem-fail", R"(,"pc_bz_mem":"12","pc_tj_mem":"16")", "mem", "fail"},
        {"mem-negative", R"(,"pc_tj_mem":"-1")", "mem", "fail"},
        {"dx-std", R"(,"pc_tj_directx":"DirectX 12")", "dx", "std"},
        {"dx-fail", R"(,"pc_bz_directx":"DirectX 12","pc_tj_directx":"DirectX 12")", "dx", "fail"},
        {"dx-no-blank", R"(,"pc_tj_directx":"9.0c")", "dx", "fail"},
        {"os-std", R"(,"pc_tj_os":"Windows 11")", "os", "std"},
        {"os-fail", R"(,"pc_bz_os":"Windows 7","pc_tj_os":"Windows 11")", "os", "fail"},
        {"os-empty", R"(,"pc_tj_os":"")", "os", "fail"},
        {"hd-std", R"(,"pc_tj_hd":"1e30")", "hd", "std"},
        {"hd-fail", R"(,"pc_bz_hd":"1e30","pc_tj_hd":"1e30")", "hd", "fail"},
    };
    for (const auto& c : cases) {
        world.portal().Control(pc_fixture::GameOp(c.game, c.pc));
        const PCDetectWorld::Check check = world.Run(c.game);
        ExpectOneLayoutPerItem(check.shown);
        for (const char* item : kPCDetectItems) {
            EXPECT_EQ(LayoutOf(check.shown, item), item == std::string(c.item) ? c.layout : "rmd")
                << c.game << ": " << item;
        }
        // Warm: only the requirements are asked for and only the disk is probed.
        EXPECT_EQ(check.requests, 1) << c.game;
        EXPECT_EQ(CountLines(check.trace, "probe "), 1) << c.game << "\n" << check.trace;
        EXPECT_NE(check.trace.find("probe disk"), std::string::npos);
    }
    // An unknown game: no requirements, so every item fails (the fixture's names are keys of
    // the score tables, so none is let through as unrated).
    const PCDetectWorld::Check unknown = world.Run("no-such-game");
    ExpectOneLayoutPerItem(unknown.shown);
    for (const char* item : kPCDetectItems)
        EXPECT_EQ(LayoutOf(unknown.shown, item), "fail") << item;

    // The report went once for the user; the settings went to the service once, flagged.
    int settingsFrames = 0;
    for (const auto& [id, payload] : world.Frames()) {
        if (id != CmdUpdateSettings) continue;
        ++settingsFrames;
        ASSERT_EQ(payload.size(), sizeof(SettingsRecord));
        SettingsRecord record;
        std::memcpy(&record, payload.data(), sizeof(record));
        EXPECT_EQ(record.pcconfig_upload, 1u);
        EXPECT_EQ(std::string(record.download_path), ClientSettings.download_path);
    }
    EXPECT_EQ(settingsFrames, 1);
    portal_peer::JsonDoc reports(world.portal().Control(
        R"({"op":"wait","match":{"endpoint":"device_info"},"count":2,"timeout":0})"));
    EXPECT_EQ(reports.Items({"entries"}).size(), 1u);

    // A picture of a result with all three verdicts, for a person to look at.
    world.snapshot_ = fs::path(QOR_TEST_OUTPUT_DIR) / "pc_detect_result.png";
    std::error_code ignored;
    fs::remove(world.snapshot_, ignored);
    world.scratch().Set("QOR_PCDETECT_SNAPSHOT", world.snapshot_.string());
    world.portal().Control(pc_fixture::GameOp(
        "g-mixed",
        R"(,"pc_tj_cpu":"Intel Core i7","pc_tj_mem":"16","pc_bz_hd":"1e30","pc_tj_hd":"1e30")"));
    const PCDetectWorld::Check mixed = world.Run("g-mixed");
    EXPECT_EQ(mixed.shown.layouts,
              (std::vector<std::string>{"cpustdlayout", "gcrmdlayout", "memstdlayout",
                                        "dxrmdlayout", "osrmdlayout", "hdfaillayout"}));
    world.scratch().Set("QOR_PCDETECT_SNAPSHOT", std::nullopt);
    world.snapshot_.clear();

    // Figures: a cold check against the median of the warm ones.
    std::vector<double> warm;
    for (int i = 0; i < 5; ++i) warm.push_back(world.Run("g-all").milliseconds);
    std::sort(warm.begin(), warm.end());
    std::printf(
        "pc check: cold %.1f ms (3 requests, 6 probes); warm median %.1f ms "
        "(1 request, 1 probe)\n",
        cold.milliseconds, warm[warm.size() / 2]);
    RecordProperty("cold_ms", std::to_string(cold.milliseconds));
    RecordProperty("warm_ms", std::to_string(warm[warm.size() / 2]));
}

// A second check while one is open does nothing; the service's "show" brings an open result
// window to the front without a second modal loop; a result window closed by the sweep while
// its check still runs ends the check's dialog too, and the late result is dropped.
TEST(PCDetectCheckTest, OneCheckAtATimeAndWindowsThatGoAway) {
    PCDetectWorld world;
    const fs::path device = world.root() / "device";
    pc_fixture::BuildPc(device, "/");
    device::LocalDeviceInfo::Configure({device.string(), ""});
    world.portal().Control(pc_fixture::kPcConfig);
    world.portal().Control(pc_fixture::GameOp("g1"));

    std::atomic<bool> secondReturned{false};
    world.extraWhileShown_ = [&] {
        // A second page command returns at once and opens nothing.
        std::thread second([&] {
            HandlePCDetect("client://pc-detect/g1");
            secondReturned = true;
        });
        EXPECT_TRUE(PCDetectWorld::PumpUntil([&] { return secondReturned.load(); },
                                             std::chrono::seconds(5)));
        second.join();
        // CmdShowPCDetect while the result is shown: returns at once, the window stays.
        const auto start = Clock::now();
        world.frame()->ShowExistingPCDetect();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
        const HWND window = world.frame()->ChildHandle(ChildWindow::kPCDetect);
        EXPECT_TRUE(DuiLib::IsWindowVisible(window));
        world.frame()->CloseChildWindows();
    };
    const PCDetectWorld::Check check = world.Run("g1");
    ExpectOneLayoutPerItem(check.shown);
    EXPECT_EQ(CountLines(check.trace, "dialog shown"), 1);
    EXPECT_FALSE(world.frame()->IsChildOpen(ChildWindow::kPCDetect));
    EXPECT_FALSE(CPCDetectWnd::IsOpen());
    EXPECT_FALSE(CPogressDlg::IsOpen());

    // The sweep while the check waits for the store: the opener returns without showing a
    // result, and nothing is left open.
    world.portal().Control(
        R"({"op":"script","server":"store","endpoint":"/api/gameDetail/id/g-slow",)"
        R"("replies":[{"delay":1.5,"json":{"flag":1}}]})");
    const int before = PCDetectResultsShown();
    std::atomic<bool> done{false};
    std::thread opener([&] {
        HandlePCDetect("client://pc-detect/g-slow");
        done = true;
    });
    ASSERT_TRUE(PCDetectWorld::PumpUntil(
        [&] { return world.frame()->ChildHandle(ChildWindow::kPCDetect) != nullptr; },
        std::chrono::seconds(5)));
    PCDetectWorld::Pump(100);
    world.frame()->ShowExistingPCDetect();  // hidden while its check runs: stays hidden
    EXPECT_FALSE(DuiLib::IsWindowVisible(world.frame()->ChildHandle(ChildWindow::kPCDetect)));
    world.frame()->CloseChildWindows();
    EXPECT_TRUE(PCDetectWorld::PumpUntil([&] { return done.load(); }, std::chrono::seconds(5)));
    opener.join();
    // The check itself finishes later and its updates find no window.
    struct Marker : Dispatcher::Command {
        std::atomic<bool>* ran;
        explicit Marker(std::atomic<bool>* r) : ran(r) {}
        bool Execute() override {
            *ran = true;
            return true;
        }
    };
    std::atomic<bool> checkEnded{false};
    ClientProcessor().Post(new Marker(&checkEnded));
    EXPECT_TRUE(
        PCDetectWorld::PumpUntil([&] { return checkEnded.load(); }, std::chrono::seconds(10)));
    PCDetectWorld::Pump(50);
    EXPECT_EQ(PCDetectResultsShown(), before);
    EXPECT_FALSE(CPCDetectWnd::IsOpen());
    EXPECT_FALSE(CPogressDlg::IsOpen());
}

// This machine's own /proc and /sys: no display adapter, no DirectX folder. Every item still
// shows exactly one layout, and the names shown are the system's.
TEST(PCDetectCheckTest, ThisMachine) {
    PCDetectWorld world;
    device::LocalDeviceInfo::Configure({"/", ""});
    world.portal().Control(pc_fixture::kPcConfig);
    world.portal().Control(pc_fixture::GameOp("g1"));
    // A picture of what this machine lacks, for a person to look at.
    world.snapshot_ = fs::path(QOR_TEST_OUTPUT_DIR) / "pc_detect_this_machine.png";
    std::error_code ignored;
    fs::remove(world.snapshot_, ignored);
    world.scratch().Set("QOR_PCDETECT_SNAPSHOT", world.snapshot_.string());
    const PCDetectWorld::Check check = world.Run("g1");
    ExpectOneLayoutPerItem(check.shown);
    device::WMILocalDeviceInfo real;
    EXPECT_STREQ(check.shown.labels.at("cpulcllbl").c_str(),
                 CleanProcessorName(real.GetProcessorName()).c_str());
    // No DirectX folder: the machine has none, and says so.
    EXPECT_EQ(check.shown.labels.at("dxlcllbl"), "未安装DirectX");
    EXPECT_EQ(LayoutOf(check.shown, "dx"), "fail");
    // No display adapter: no name, and nothing to let through as unrated.
    if (real.GetVideoControllerName().empty()) {
        EXPECT_EQ(check.shown.labels.at("gclcllbl"), "");
        EXPECT_EQ(LayoutOf(check.shown, "gc"), "fail");
    }
    EXPECT_EQ(check.shown.labels.at("memlcllbl"), FormatByteSize(real.GetTotalPhysicalMemory()));
    // Without a session the disk is the file cache's.
    const std::string drive = DriveOfFolder(GetFileCacheDir());
    EXPECT_FALSE(drive.empty());
    EXPECT_EQ(check.shown.labels.at("hdlcllbl").rfind(drive + "：剩余", 0), 0u)
        << check.shown.labels.at("hdlcllbl");
    std::printf(
        "this machine: cpu \"%s\", gc \"%s\", memory %s, os \"%s\", disk %s\n",
        check.shown.labels.at("cpulcllbl").c_str(), check.shown.labels.at("gclcllbl").c_str(),
        check.shown.labels.at("memlcllbl").c_str(), check.shown.labels.at("oslcllbl").c_str(),
        check.shown.labels.at("hdlcllbl").c_str());
    EXPECT_EQ(CountLines(check.trace, "request device_info"), 0) << "no session, no report";
}

}  // namespace

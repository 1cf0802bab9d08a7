// Latency from a progress message leaving the service's side to the page's SetGameInfo call:
// lists of 14 records at 1 Hz sent to the real qorclient (offscreen) while the library page
// (store browser) and the downloader's page are open. Each call is stamped by the page's own
// clock as it runs.
//   client_download_bench [seconds]     (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "foundation_env_client.h"
#include "platform/os/process.h"
#include "portal_peer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portal_peer::JsonDoc;

namespace {

// A file that is missing or can't be opened reads as an empty string, so the waits below take it
// as "not written yet" rather than as an error.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls by reading the whole file again every 20 ms until the text appears anywhere in it. Text
// left from an earlier step matches at once, so each wait needs a word that only the awaited step
// writes. False means the limit passed.
bool WaitFor(const fs::path& path, const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Wall-clock seconds since the epoch, with fractions. It has to be the system clock, because the
// result is compared with Date.now() from the pages; a steady clock counts from an unrelated
// start.
double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Nearest rank, without interpolation: for 30 values p = 0.95 gives 0.95 * 29 + 0.5 = 28.05, so
// index 28, the second largest. No values give -1. The vector is a copy, so sorting leaves the
// caller's order alone.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    client_test::Scratch scratch;
    // The portal has to outlive the measuring, as its log is read only at the end; the extra 120 s
    // cover the start-up waits and the shutdown.
    portal_peer::Portal portal(
        portal_peer::Options{.registry = scratch.registry().string(),
                             .state_dir = (scratch.root() / "portal").string(),
                             .extra = {},
                             .lifetime_seconds = seconds + 120});
    SetSettingValue("install_dir", (scratch.root() / "install").string());
    const fs::path log = scratch.root() / "service.log", control = scratch.root() / "control",
                   status = scratch.root() / "status", state = scratch.root() / "client.state",
                   dlstate = scratch.root() / "download.state", hooks = scratch.root() / "hooks",
                   screens = scratch.root() / "screens.json";
    std::ofstream(screens) << R"({"screens":[{"name":"s1","x":0,"y":0,"width":1920,)"
                              R"("height":1080,"dpi":96,"dpr":1}]})";
    std::ofstream(hooks).close();
    os::Process service =
        os::StartProcess({QOR_FAKE_SERVICE, log.string(), control.string(), status.string()});
    if (!WaitFor(status, "ready", 5s)) return 1;
    // The session is opened on the portal beforehand, and its id goes to the client through the
    // environment, with the matching user name as an argument.
    const std::string sid =
        JsonDoc(portal.Control(R"({"op":"session","user":"alice"})")).Text({"sid"});
    os::ProcessOptions options;
    // The offscreen platform takes its screen layout from the file written above: one screen of
    // 1920 x 1080 at 96 dpi.
    options.environment = {
        {"QT_QPA_PLATFORM", "offscreen:configfile=" + screens.string()},
        {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-proxy-server"},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"QOR_CLIENT_STATE_FILE", state.string()},
        {"QOR_CLIENT_DOWNLOAD_STATE_FILE", dlstate.string()},
        {"QOR_CLIENT_TEST_CONTROL", hooks.string()},
        {"QOR_SESSION_ID", sid},
    };
    os::Process client =
        os::StartProcess({std::string(QOR_BIN_DIR) + "/qorclient", "-", "alice"}, options);
    if (!WaitFor(state, "logged_in=1", 30s)) return 2;
    // 14 downloads listed; the library page and the downloader's page open.
    std::vector<GameRecord> records(kGameRecordsPerMessage);
    for (std::size_t r = 0; r < records.size(); ++r) {
        // Clears the whole record first, so fields not set here go out as zeros.
        std::memset(&records[r], 0, sizeof(GameRecord));
        records[r].game_dlc_id = 1;
        // The names run from bench-0 upwards; the report at the end picks out the first and last
        // record by them.
        SetRecordText(records[r].gd_uuid, "bench-" + std::to_string(r));
        // 4 GiB doesn't fit in 32 bits, hence the ull before the shift.
        records[r].total = 4ull << 30;
        records[r].rate = 3 << 20;
        records[r].add_time = 1700000000;
    }
    SendGameRecordList(CodeDownloadList, records.data(), records.size(), kBrowserQueueName);
    portal.Control(R"({"op":"next","page":"*","action":{"navigate":")" +
                   portal.Url("user_web_host", "/user/game/active.do") + R"("}})");
    std::this_thread::sleep_for(2s);
    // Appended, so the client's hooks file keeps growing and is never replaced under its reader;
    // the wait on the download state confirms that the click took effect.
    std::ofstream(hooks, std::ios::app) << "click gamedownload\n";
    if (!WaitFor(dlstate, "downloader_open=1", 10s)) return 3;
    std::this_thread::sleep_for(3s);
    // Each page stamps its calls with its own clock as they run (the report that carries them
    // to the portal goes out one request after another, later).
    for (const char* page : {"library", "download"}) {
        // Wraps the page's SetGameInfo: the arguments are copied into a real array, the time is
        // added as the last one, and the original is called with them. The stamp is taken before
        // the original does its work. The page must have defined the function by now, hence the
        // pauses above.
        portal.Control(std::string(R"({"op":"next","page":")") + page +
                       R"(","action":{"eval":"var o=window.SetGameInfo;window.SetGameInfo=)"
                       R"(function(){var a=[].slice.call(arguments);a.push(Date.now());)"
                       R"(o.apply(null,a);};"}})");
    }
    std::this_thread::sleep_for(1s);

    // Message i carries progress i in every record; its send time is kept.
    std::map<int, double> sent;
    for (int i = 1; i <= seconds; ++i) {
        for (GameRecord& record : records) record.progress = static_cast<uint32_t>(i % 100);
        const auto tick = std::chrono::steady_clock::now();
        // Taken just before the send, so the time spent handing the message to the queue counts as
        // latency.
        sent[i % 100] = Now();
        SendGameRecordList(CodeDownloadProgress, records.data(), records.size(), kBrowserQueueName);
        // Sleeping until a point counted from before the send keeps the period at one second,
        // however long the send itself took within it.
        std::this_thread::sleep_until(tick + 1s);
    }
    std::this_thread::sleep_for(2s);

    // page -> first and last record's latency per message, in ms.
    std::map<std::string, std::vector<double>> first, last;
    // The log is fetched once, after the pause that lets the last calls be reported.
    JsonDoc entries(portal.Control(R"({"op":"log"})"));
    for (JsonNode* entry : entries.Items({"entries"})) {
        if (JsonDoc::Text(JsonDoc::Find(entry, {"fn"})) != "SetGameInfo") continue;
        const std::string page = JsonDoc::Text(JsonDoc::Find(entry, {"page"}));
        JsonNode* args = JsonDoc::Find(entry, {"args"});
        JsonIterator it = args ? JsonBegin(args) : nullptr;
        if (it == nullptr || it == JsonEnd(args)) continue;
        const std::string uuid = JsonDoc::Text(*it);
        ++it;
        const int progress = std::atoi(JsonDoc::Text(*it).c_str());
        // The progress argument leads back to the send time; calls with a progress that was not
        // sent are dropped.
        const auto found = sent.find(progress);
        if (found == sent.end()) continue;
        std::string stamp;
        // The iterator stands on the second argument, so seven steps lead to the ninth, where the
        // wrapper's stamp sits behind eight original ones. A call of eight arguments, made without
        // the wrapper, runs to the end here and is skipped for its empty stamp.
        for (int skip = 0; skip < 7 && it != JsonEnd(args); ++skip) ++it;
        if (it != JsonEnd(args)) stamp = JsonDoc::Text(*it);
        if (stamp.empty()) continue;
        // The stamp is in milliseconds and the send time in seconds: a send at 1000.250 s and a
        // stamp of 1000262 give 12 ms.
        const double ms = std::atof(stamp.c_str()) - found->second * 1000.0;
        // Each call carries one record, so comparing the first with the last shows how much later
        // the end of the list reaches the page.
        if (uuid == "bench-0") first[page].push_back(ms);
        if (uuid == "bench-13") last[page].push_back(ms);
    }
    std::printf("%d messages of %u records at 1 Hz\n", seconds, kGameRecordsPerMessage);
    std::printf(
        "| page | record | calls | p50 ms | p95 ms | max ms |\n|---|---|---|---|---|---|\n");
    // Pointers to the two maps let one loop print both without copying them.
    for (const auto& [name, table] :
         {std::pair<const char*, decltype(first)*>{"first", &first}, {"last", &last}}) {
        for (const auto& [page, values] : *table) {
            std::printf("| %s | %s | %zu | %.1f | %.1f | %.1f |\n", page.c_str(), name,
                        values.size(), Percentile(values, 0.5), Percentile(values, 0.95),
                        Percentile(values, 1.0));
        }
    }
    std::ofstream(hooks, std::ios::app) << "";
    // The length 9 is the eight letters of "shutdown" and the closing zero byte.
    SendCommand(CodeShutdown, "shutdown", 9, kBrowserQueueName);
    // A client that doesn't end by itself within 10 s is killed, and then waited for so that it
    // doesn't remain as a zombie.
    if (!client.WaitFor(10s)) {
        client.Kill(SIGKILL);
        client.Wait();
    }
    // The service is told to quit only after the client has gone, so the client still has it while
    // closing.
    std::ofstream(control, std::ios::app) << "quit\n";
    if (!service.WaitFor(3s)) {
        service.Kill(SIGKILL);
        service.Wait();
    }
    QueueManager::Instance().StopAll();
    return 0;
}

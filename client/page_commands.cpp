#include "client/page_commands.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "client/page_command_handlers.h"

namespace {

// Commands a page sends before the client can run them (the first page loads while the frame
// is made and before the service sent the settings) are kept, in order, and run once what
// they need is there, on a thread of their own, as the engine's threads run the others.
struct KeptCommand {
    SchemeCallback handler;
    std::string url;
    bool needsSettings;
};

struct KeptCommands {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<KeptCommand> waiting;
    bool frameReady = false;
    bool settingsReady = false;
    bool stopping = false;
    bool runnerStarted = false;
    bool running = false;  // the runner is inside a command

    bool Ready(bool needsSettings) const { return frameReady && (!needsSettings || settingsReady); }
};

// Lives until the process ends: the runner is detached, and never touches a freed object.
KeptCommands& Kept() {
    static auto* kept = new KeptCommands;
    return *kept;
}

void RunKeptCommands() {
    KeptCommands& kept = Kept();
    std::unique_lock lock(kept.mutex);
    while (!kept.stopping) {
        const auto next =
            std::find_if(kept.waiting.begin(), kept.waiting.end(),
                         [&](const KeptCommand& c) { return kept.Ready(c.needsSettings); });
        if (next == kept.waiting.end()) {
            kept.changed.wait(lock);
            continue;
        }
        const KeptCommand command = *next;
        kept.waiting.erase(next);
        kept.running = true;
        lock.unlock();
        command.handler(command.url.c_str());
        lock.lock();
        kept.running = false;
        kept.changed.notify_all();
    }
}

// True when the command was kept (or dropped at exit); false when it may run now. A command
// that could run waits all the same behind kept ones of its kind, so they run in order.
bool KeepUntilReady(SchemeCallback handler, const char* url, bool needsSettings) {
    KeptCommands& kept = Kept();
    std::lock_guard lock(kept.mutex);
    if (kept.stopping) return true;
    const bool behind = std::any_of(
        kept.waiting.begin(), kept.waiting.end(),
        [&](const KeptCommand& c) { return c.needsSettings == needsSettings || !c.needsSettings; });
    if (kept.Ready(needsSettings) && !behind) return false;
    kept.waiting.push_back({handler, url, needsSettings});
    if (!kept.runnerStarted) {
        kept.runnerStarted = true;
        std::thread(RunKeptCommands).detach();
    }
    kept.changed.notify_all();
    return true;
}

// A page command whose handler needs the frame (and, for a download, the settings).
template <SchemeCallback Handler, bool NeedsSettings = false>
void WhenReady(const char* url) {
    if (url == nullptr || KeepUntilReady(Handler, url, NeedsSettings)) return;
    Handler(url);
}

}  // namespace

std::vector<ClientPageCommand>& ClientPageCommands() {
    // Registered in this order; registration stops at the first refusal.
    static std::vector<ClientPageCommand> commands = {
        {"need-login", WhenReady<HandleNeedLogin>},
        {"logout", WhenReady<HandleLogout>},
        {"show-game", WhenReady<HandleShowGame>},
        {"start-game", WhenReady<HandleStartGame>},
        {"download-game", WhenReady<HandleDownloadGame, true>},
        {"re-download-game", WhenReady<HandleReDownloadGame, true>},
        {"open-browser", WhenReady<HandleOpenBrowser>},
        {"add-cart", WhenReady<HandleAddCart>},
        {"install-game", WhenReady<HandleInstallGame>},
        {"open-download-dir", WhenReady<HandleOpenDownloadDir>},
        {"download-ready", WhenReady<HandleDownloadReady>},
        {"download-update", WhenReady<HandleDownloadUpdate>},
        {"game-library-process-update", WhenReady<HandleGameLibraryProcessUpdate>},
        {"download-action", WhenReady<HandleDownloadAction>},
        {"check-game-status", WhenReady<HandleCheckGameStatus>},
        {"redirect-channel", WhenReady<HandleRedirectChannel>},
        {"change-avatar", WhenReady<HandleChangeAvatar>},
        {"add-local-game", WhenReady<HandleAddLocalGame>},
        {"copy-to-clipboard", WhenReady<HandleCopyToClipboard>},
        {"delete-message", WhenReady<HandleDeleteMessage>},
        {"document-ready", WhenReady<HandleDocumentReady>},
        {"check-login", WhenReady<HandleCheckLogin>},
        {"game-detail", WhenReady<HandleGameDetail>},
        {"pc-detect", WhenReady<HandlePCDetect>},
    };
    return commands;
}

void RegisterClientPageCommands() {
    for (const ClientPageCommand& command : ClientPageCommands()) {
        if (!RegisterSchemeCallback(command.name, command.callback)) break;
    }
}

void PageCommandsFrameReady() {
    KeptCommands& kept = Kept();
    std::lock_guard lock(kept.mutex);
    kept.frameReady = true;
    kept.changed.notify_all();
}

void PageCommandsSettingsReady() {
    KeptCommands& kept = Kept();
    std::lock_guard lock(kept.mutex);
    kept.settingsReady = true;
    kept.changed.notify_all();
}

void ClearClientPageCommands() {
    // The table takes its own lock, so a lookup on an engine thread sees either the
    // callback or none.
    ClearSchemeCallbacks();
    KeptCommands& kept = Kept();
    std::lock_guard lock(kept.mutex);
    kept.stopping = true;
    kept.waiting.clear();
    kept.changed.notify_all();
}

bool KeptPageCommandRunning() {
    KeptCommands& kept = Kept();
    std::lock_guard lock(kept.mutex);
    return kept.running;
}

#include "service/torrent_hooks.h"

#include <atomic>

namespace {

class StandInTorrent : public TorrentHooks {
public:
    int StartTorrentService() override { return 1; }
    void StopTorrentService() override {}
    void ReAddUserDownloads(const std::string&) override {}
};

StandInTorrent stand_in;
std::atomic<TorrentHooks*> current{nullptr};

}  // namespace

TorrentHooks& GetTorrentHooks() {
    // A single load, so a concurrent reset cannot turn the tested pointer null.
    TorrentHooks* hooks = current.load();
    return hooks != nullptr ? *hooks : stand_in;
}

void SetTorrentHooks(TorrentHooks* hooks) { current.store(hooks); }

// The torrent session as the rest of the service calls it. Until the torrent code is in,
// a stand-in answers: the session starts, and re-adding a user's downloads does nothing.
#pragma once

#include <string>

class TorrentHooks {
public:
    virtual ~TorrentHooks() = default;
    // 1 when the session runs.
    virtual int StartTorrentService() = 0;
    virtual void StopTorrentService() = 0;
    // Adds the user's unfinished, not deleted downloads to the session again.
    virtual void ReAddUserDownloads(const std::string& user_name) = 0;
};

TorrentHooks& GetTorrentHooks();
// nullptr puts the stand-in back. The object must outlive its use.
void SetTorrentHooks(TorrentHooks* hooks);

// The frame's download list and library lists, and the page calls that show them.
#include <algorithm>
#include <cstring>

#include "browser/cef_web_browser.h"
#include "browser/js_string.h"
#include "client/client_frame.h"
#include "client/download_text.h"
#include "platform/duilib/driver_hook.h"

namespace {

// Keys compare on the record field's 99 characters.
bool SameKey(const GameRecord& record, const std::string& key) {
    // The key is cut to what the record's field can hold beside its terminator, since an uncut
    // longer key could never equal the text stored in the record.
    return RecordText(record.gd_uuid) == key.substr(0, sizeof(record.gd_uuid) - 1);
}

// Serves const and non-const lists alike and gives the first match or end(). The iterator points
// into a list that other threads may change, so callers hold m_lock for as long as they use it.
template <class List>
auto FindByKey(List& list, const std::string& key) {
    return std::find_if(list.begin(), list.end(),
                        [&](const GameRecord& record) { return SameKey(record, key); });
}

// Call with m_lock held. A record equal to a listed one is dropped and the listed copy stays as it
// was, so adding again does not refresh it.
bool AppendUnlisted(std::vector<GameRecord>& list, const GameRecord& record) {
    if (std::find(list.begin(), list.end(), record) != list.end()) return false;
    list.push_back(record);
    return true;
}

}  // namespace

void CClientFrameWnd::AddDownloadRecord(const GameRecord& record) {
    // A download the person deleted (the service keeps its row, flagged, with its files) is no
    // download: listed, it would answer a new download of its game and count.
    if (record.is_delete != 0) return;
    std::lock_guard guard(m_lock);
    AppendUnlisted(m_downloads, record);
}

std::optional<GameRecord> CClientFrameWnd::FindDownload(const std::string& key) const {
    std::lock_guard guard(m_lock);
    const auto found = FindByKey(m_downloads, key);
    if (found == m_downloads.end()) return std::nullopt;
    return *found;
}

std::vector<GameRecord> CClientFrameWnd::Downloads() const {
    std::lock_guard guard(m_lock);
    // The copy is made before the guard goes, so the caller can walk it without the lock; changes
    // to it do not reach the list.
    return m_downloads;
}

bool CClientFrameWnd::MarkDownloadFinished(const std::string& url) {
    std::lock_guard guard(m_lock);
    const auto found =
        std::find_if(m_downloads.begin(), m_downloads.end(),
                     [&](const GameRecord& record) { return RecordText(record.http_url) == url; });
    if (found == m_downloads.end()) return false;
    found->is_completed = 1;
    const std::string uuid = JsStringLiteral(RecordText(found->gd_uuid));
    // The entry is taken out and added again with 1, the same completed mark FillDownloadPage
    // passes, so the page lists it as finished. Both calls run with m_lock still held, as found
    // points into the list.
    RunInDownloadPage("DeleteGame(" + uuid + ");");
    RunInDownloadPage("AddGame(" + uuid + ",1);");
    return true;
}

bool CClientFrameWnd::MarkDownloadInstalled(const std::string& key) {
    std::lock_guard guard(m_lock);
    const auto found = FindByKey(m_downloads, key);
    if (found == m_downloads.end()) return false;
    found->is_installed = 1;
    return true;
}

void CClientFrameWnd::RemoveDownload(const std::string& key) {
    {
        // The lock covers only the erase and is released before the browser is asked for its URL.
        // A key that isn't listed changes nothing here, yet the button update below still follows.
        std::lock_guard guard(m_lock);
        const auto found = FindByKey(m_downloads, key);
        if (found != m_downloads.end()) m_downloads.erase(found);
    }
    const std::string gamePage = UserWebUrl("/user/game/active.do");
    // The test for an empty gamePage matters because find("") succeeds at position 0, which would
    // make every URL count as the game page.
    if (!m_bClosing.load() && !gamePage.empty() &&
        GetWebBrowser()->GetURL().find(gamePage) != std::string::npos) {
        UpdateGameButton();
    }
}

void CClientFrameWnd::UpdateDownloadCounters() {
    int downloading = 0, paused = 0;
    {
        std::lock_guard guard(m_lock);
        for (const GameRecord& record : m_downloads) {
            // Completed is tested before paused, so a finished record counts nowhere even if its
            // pause flag is still set. One finished, one paused and two running records give
            // downloading 2 and paused 1.
            if (record.is_completed != 0) continue;
            if (record.is_paused != 0) {
                ++paused;
            } else {
                ++downloading;
            }
        }
    }
    // The counts are already taken and the lock released, so the window's controls are touched
    // without holding it; once closing, neither the controls nor the driver hear of the change.
    if (m_bClosing.load()) return;
    const std::string text = DownloadCounterText(downloading, paused);
    if (text.empty()) {
        ShowControl("HorizontalLayoutUIdownload", false);
        ShowControl("HorizontalLayoutUINodownload", true);
    } else {
        ShowControl("HorizontalLayoutUIdownload", true);
        SetControlText("downloadstatus", text);
        ShowControl("HorizontalLayoutUINodownload", false);
    }
    DuiLib::TellDriver(DuiLib::DriverMoment::kClientDownloadsChanged, this);
}

void CClientFrameWnd::FillDownloadPage() {
    std::lock_guard guard(m_lock);
    // Stays false for an empty list or one with only finished downloads, and then the page is
    // switched to its 'done' panel. Deleted records are skipped before they can set it.
    bool unfinished = false;
    for (const GameRecord& record : m_downloads) {
        if (record.is_delete != 0) continue;
        RunInDownloadPage("AddGame(" + JsStringLiteral(RecordText(record.gd_uuid)) + "," +
                          (record.is_completed ? "1" : "0") + ");");
        if (record.is_completed == 0) unfinished = true;
    }
    if (!unfinished) RunInDownloadPage("ShowPanel('done');");
}

void CClientFrameWnd::ShowDownloadProgress(const GameRecord& record) {
    const std::string key = RecordText(record.gd_uuid);
    const std::string call = SetGameInfoCall(record);
    const bool installed = record.is_completed != 0 && record.is_installed != 0;
    // The store page gets the call before the lock is taken and whether or not the download is
    // listed.
    if (m_bLibraryPageReady.load()) RunInStorePage(call);
    std::lock_guard guard(m_lock);
    // The listed copy follows the service's word on pausing, finishing and installing, so the
    // title bar's counters count what runs now (a finished notice that never came, a download
    // paused from elsewhere).
    const auto listed = FindByKey(m_downloads, key);
    if (listed != m_downloads.end()) {
        listed->is_paused = record.is_paused;
        listed->trouble = record.trouble;
        // Completed and installed are only ever raised here, so a late report that still carries 0
        // cannot undo what MarkDownloadFinished or MarkDownloadInstalled set. Pause and trouble
        // follow the report both ways.
        if (record.is_completed != 0) listed->is_completed = 1;
        if (installed) listed->is_installed = 1;
    }
    // The status switch is sent only if the download page took the first call and the download is
    // unfinished: 'normal' for a paused one, 'downloading' for a running one.
    if (!RunInDownloadPage(call) || record.is_completed != 0) return;
    RunInDownloadPage("SwitchGameStatus(" + JsStringLiteral(RecordText(record.gd_uuid)) +
                      (record.is_paused ? ",'normal');" : ",'downloading');"));
}

void CClientFrameWnd::AddLocalGameRecord(const GameRecord& record) {
    std::lock_guard guard(m_lock);
    AppendUnlisted(m_localGames, record);
}

void CClientFrameWnd::AddPortalGameRecord(const GameRecord& record) {
    std::lock_guard guard(m_lock);
    AppendUnlisted(m_portalGames, record);
}

std::optional<GameRecord> CClientFrameWnd::FindLibraryGame(const std::string& key) const {
    std::lock_guard guard(m_lock);
    // Local games are searched first, so a key found in both lists yields the local record.
    for (const std::vector<GameRecord>* list : {&m_localGames, &m_portalGames}) {
        const auto found = FindByKey(*list, key);
        if (found != list->end()) return *found;
    }
    return std::nullopt;
}

bool CClientFrameWnd::HasLocalGameExe(const std::string& path) const {
    std::lock_guard guard(m_lock);
    // The path must match the stored text exactly, character for character; portal games are not
    // looked at.
    return std::any_of(m_localGames.begin(), m_localGames.end(),
                       [&](const GameRecord& record) { return RecordText(record.gd_exe) == path; });
}

std::vector<GameRecord> CClientFrameWnd::LocalGames() const {
    std::lock_guard guard(m_lock);
    return m_localGames;
}

std::vector<GameRecord> CClientFrameWnd::PortalGames() const {
    std::lock_guard guard(m_lock);
    return m_portalGames;
}

bool CClientFrameWnd::SetLibraryGamePlayTime(const std::string& key, uint32_t time) {
    std::lock_guard guard(m_lock);
    // Same order as FindLibraryGame and it stops at the first match, so the record changed is the
    // one that method returns; a second copy in the portal list keeps its old time.
    for (std::vector<GameRecord>* list : {&m_localGames, &m_portalGames}) {
        const auto found = FindByKey(*list, key);
        if (found != list->end()) {
            found->last_play_time = time;
            return true;
        }
    }
    return false;
}

void CClientFrameWnd::RunInStorePage(const std::string& code) {
    // Code sent while closing is dropped without a word to the caller.
    if (m_bClosing.load()) return;
    GetWebBrowser()->ExecuteJavaScript(code.c_str());
}

// Program instance, skin folder and skin archive.
#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <unistd.h>

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/duilib/ui_internal.h"
#include "platform/duilib/ui_manager.h"
#include "platform/duilib/ui_thread.h"
#include "platform/duilib/ui_window_host.h"
#include "platform/os/program_path.h"

namespace DuiLib {
namespace {

// Holds the skin settings and the contents read from a cached archive, shared by the static
// methods of CPaintManagerUI. The mutex m guards the other fields and is not recursive, so a
// method that holds it must not call another that takes it. LoadResource copies the settings out
// under the lock and reads the disk without it, so a slow read does not hold up other callers.
struct SkinState {
    std::mutex m;
    HINSTANCE instance = nullptr;
    std::string currentPath;
    std::string resourcePath;
    std::string resourceZip;
    bool cachedZip = false;
    // Entries of the cached archive read so far, keyed by normalised name.
    std::string cachedZipPath;
    std::map<std::string, std::string> cachedEntries;
    // Sum of the content sizes in cachedEntries, names not counted. It must be reset whenever the
    // map is cleared, or the limit check in LoadResource would refuse entries too early.
    size_t cachedBytes = 0;
};

SkinState& Skin() {
    static SkinState state;
    return state;
}

// Empty stays empty, so an unset path is not turned into the root folder: "/a" gives "/a/", ""
// gives "".
std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

std::string ProgramFolder() {
    const std::string folder = os::RunningProgramFolder();
    return folder.empty() ? std::string("./") : folder + "/";
}

// Brings requested names and archive entry names to one spelling so they can be compared.
// Backslashes are turned first, or a leading ".\" would not be seen as "./": ".\img\a.png" becomes
// "./img/a.png", then "img/a.png".
std::string Normalise(std::string name) {
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    return name;
}

// No skin entry is larger: a hostile archive cannot make us inflate more.
constexpr size_t kMaxEntryBytes = 16u << 20;
// Entries kept in memory for a cached archive, at most.
constexpr size_t kMaxCachedBytes = 32u << 20;

// Reads one entry of a zip by name. The archive is read from its start and
// only the wanted entry is inflated, so a damaged or oversized other entry,
// or a cut-off tail behind the entry, does not matter.
bool ReadZipEntry(const std::string& zipPath, const std::string& wanted, std::string& out) {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    archive_read_support_filter_all(a);
    if (archive_read_open_filename(a, zipPath.c_str(), 16384) != ARCHIVE_OK) {
        archive_read_free(a);
        return false;
    }
    bool found = false;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a, &entry);
        // A header with a mere warning is still usable; the end of the archive or a worse result
        // stops the search.
        if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) break;
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* raw = archive_entry_pathname(entry);
        if (Normalise(raw ? raw : "") != wanted) continue;
        // The stated size, when there is one, refuses a large entry before any inflating. The loop
        // below counts as well, since the size may be absent or wrong.
        if (archive_entry_size_is_set(entry) &&
            archive_entry_size(entry) > static_cast<la_int64_t>(kMaxEntryBytes)) {
            break;
        }
        std::string data;
        char buf[16384];
        bool ok = true;
        for (;;) {
            const la_ssize_t got = archive_read_data(a, buf, sizeof(buf));
            if (got == 0) break;
            // Tested before the append, so data cannot pass the limit: exactly 16 MiB is accepted,
            // one byte more is not.
            if (got < 0 || data.size() + static_cast<size_t>(got) > kMaxEntryBytes) {
                ok = false;
                break;
            }
            data.append(buf, static_cast<size_t>(got));
        }
        // out changes only after a complete read, so a failure leaves the caller's string as it
        // was.
        if (ok) {
            out = std::move(data);
            found = true;
        }
        // The first entry with the wanted name decides, even when reading it failed; a later
        // duplicate is not tried.
        break;
    }
    archive_read_free(a);
    return found;
}

bool ReadFile(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    // Only the input stream is tested. An empty file sets failbit on s, yet counts as read, with
    // empty data.
    if (in.bad()) return false;
    data = s.str();
    return true;
}

}  // namespace

void CPaintManagerUI::SetInstance(HINSTANCE hInst) {
    {
        std::lock_guard<std::mutex> guard(Skin().m);
        Skin().instance = hInst;
    }
    // Called after the lock is released, so the skin state is not held while Qt builds the
    // application.
    EnsureApplication();
}

HINSTANCE CPaintManagerUI::GetInstance() {
    std::lock_guard<std::mutex> guard(Skin().m);
    return Skin().instance;
}

CDuiString CPaintManagerUI::GetInstancePath() { return ProgramFolder(); }

CDuiString CPaintManagerUI::GetCurrentPath() {
    std::lock_guard<std::mutex> guard(Skin().m);
    if (!Skin().currentPath.empty()) return Skin().currentPath;
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) ? WithSlash(buf) : std::string();
}

// Only remembers the path; the process's working directory does not change. Null or empty drops
// the remembered path, and GetCurrentPath asks the system again.
void CPaintManagerUI::SetCurrentPath(LPCTSTR pStrPath) {
    std::lock_guard<std::mutex> guard(Skin().m);
    Skin().currentPath = WithSlash(pStrPath ? pStrPath : "");
}

void CPaintManagerUI::SetResourcePath(LPCTSTR pStrPath) {
    std::string path = Normalise(pStrPath ? pStrPath : "");
    // Normalise has already cut "./" down to empty, so both forms mean the program's folder. With
    // the program in "/opt/app", "skin" ends up as "/opt/app/skin/".
    if (path.empty() || path == ".") {
        path = ProgramFolder();
    } else if (path[0] != '/') {
        path = ProgramFolder() + path;
    }
    std::lock_guard<std::mutex> guard(Skin().m);
    Skin().resourcePath = WithSlash(path);
}

CDuiString CPaintManagerUI::GetResourcePath() {
    std::lock_guard<std::mutex> guard(Skin().m);
    return Skin().resourcePath;
}

void CPaintManagerUI::SetResourceZip(LPCTSTR pstrZip, bool bCachedResourceZip) {
    std::lock_guard<std::mutex> guard(Skin().m);
    const std::string zip = Normalise(pstrZip ? pstrZip : "");
    // Setting the same archive again keeps what was read, even when the caching flag changes.
    if (zip != Skin().resourceZip) {
        Skin().cachedEntries.clear();
        Skin().cachedBytes = 0;
        Skin().cachedZipPath.clear();
    }
    Skin().resourceZip = zip;
    Skin().cachedZip = bCachedResourceZip;
}

CDuiString CPaintManagerUI::GetResourceZip() {
    std::lock_guard<std::mutex> guard(Skin().m);
    return Skin().resourceZip;
}

bool CPaintManagerUI::IsCachedResourceZip() {
    std::lock_guard<std::mutex> guard(Skin().m);
    return Skin().cachedZip;
}

bool CPaintManagerUI::LoadResource(const CDuiString& rawName, std::string& data) {
    const std::string name = Normalise(rawName.Str());
    if (name.empty()) return false;
    std::string resourcePath, zip;
    bool cached = false;
    {
        std::lock_guard<std::mutex> guard(Skin().m);
        resourcePath = Skin().resourcePath.empty() ? ProgramFolder() : Skin().resourcePath;
        zip = Skin().resourceZip;
        cached = Skin().cachedZip;
    }
    // An absolute path is a file outside the skin (an avatar, a game's
    // icon), also while an archive is set.
    if (name[0] == '/') return ReadFile(name, data);
    if (zip.empty()) return ReadFile(resourcePath + name, data);
    // "ui.zip" with the skin folder "/opt/app/skin/" gives "/opt/app/skin/ui.zip".
    const std::string zipPath = zip[0] == '/' ? zip : resourcePath + zip;
    if (!cached) return ReadZipEntry(zipPath, name, data);
    {
        std::lock_guard<std::mutex> guard(Skin().m);
        SkinState& s = Skin();
        // Compares the full path because SetResourcePath can point the same relative archive name
        // at another file without clearing the cache.
        if (s.cachedZipPath != zipPath) {
            s.cachedEntries.clear();
            s.cachedBytes = 0;
            s.cachedZipPath = zipPath;
        }
        auto it = s.cachedEntries.find(name);
        if (it != s.cachedEntries.end()) {
            data = it->second;
            return true;
        }
    }
    // Read without the lock, so two threads may both miss and inflate the same entry; the emplace
    // below then stores and counts it once.
    if (!ReadZipEntry(zipPath, name, data)) return false;
    std::lock_guard<std::mutex> guard(Skin().m);
    SkinState& s = Skin();
    // The archive may have been switched during the read, so the path is checked again. Nothing is
    // evicted: with 30 MiB held, a 3 MiB entry is returned but not stored. The emplace stands last
    // because it changes the map.
    if (s.cachedZipPath == zipPath && s.cachedBytes + data.size() <= kMaxCachedBytes &&
        s.cachedEntries.emplace(name, data).second) {
        s.cachedBytes += data.size();
    }
    return true;
}

void CPaintManagerUI::MessageLoop() { RunMessageLoop(); }

// Drops the cached contents but keeps the settings, so a later LoadResource still works and fills
// the cache anew.
void CPaintManagerUI::Term() {
    std::lock_guard<std::mutex> guard(Skin().m);
    Skin().cachedEntries.clear();
    Skin().cachedBytes = 0;
    Skin().cachedZipPath.clear();
}

// All measures but the one-pixel margin scale with size: at 32 the corner radius is 6.4 and the
// pen 3.2 wide.
QImage DrawDefaultIcon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(1, 1, size - 2, size - 2), size / 5.0, size / 5.0);
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, QColor(0x3A, 0x8D, 0xDE));
    g.setColorAt(1, QColor(0x1F, 0x5F, 0xA8));
    p.fillPath(path, g);
    p.setPen(QPen(Qt::white, size / 10.0));
    p.drawEllipse(QRectF(size * 0.28, size * 0.28, size * 0.44, size * 0.44));
    p.drawLine(QPointF(size * 0.58, size * 0.58), QPointF(size * 0.76, size * 0.76));
    return img;
}

// Id 7 tries "icon_7.png", then "icon_7.ico". A file that loads but does not decode counts as
// missing, and the drawn icon in three sizes is the last resort. QPixmap needs the application
// object to exist first.
QIcon LoadIconResource(UINT id) {
    QIcon icon;
    for (const char* ext : {".png", ".ico"}) {
        std::string data;
        if (CPaintManagerUI::LoadResource(CDuiString("icon_") + std::to_string(id) + ext, data)) {
            QImage img;
            if (img.loadFromData(reinterpret_cast<const uchar*>(data.data()),
                                 static_cast<int>(data.size()))) {
                icon.addPixmap(QPixmap::fromImage(img));
                return icon;
            }
        }
    }
    for (int size : {16, 32, 48}) icon.addPixmap(QPixmap::fromImage(DrawDefaultIcon(size)));
    return icon;
}

}  // namespace DuiLib

/*
 * Keeps one engine profile for each storage folder in use, and one in memory for the empty path,
 * each with a map of its cookies that the program's cookie calls read. Make opens a profile, fills
 * the map from the folder's SQLite file and then follows the engine's cookie signals.
 * CookieManager posts its work to the GUI thread, where profiles and maps are used, and visits go
 * on from there to the event thread. A scheme handler shared by the profiles cancels custom-scheme
 * requests and passes their serials to EngineContext. DestroyAll runs after the pages are gone and
 * waits, bounded, for the cookie files.
 */
#include "platform/cef/profile_store.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <chrono>
#include <thread>

#include "platform/cef/browser_frame.h"
#include "platform/cef/browser_host.h"
#include "platform/cef/engine_context.h"

namespace cef_engine {

namespace {

// A navigation that set out for a web address carries the headers the network gave it there
// (its user agent) into wherever a server's or a service worker's redirect sends it. A page's
// own navigation to a custom-scheme address, whether it is scripted, a refresh or a click, and
// whenever it comes, never went to the network and carries none. The engine labels both kinds
// alike; the headers tell them apart.
bool CameByAHop(const QMap<QByteArray, QByteArray>& headers) {
    // Walks the whole map because a lookup by key would find just one spelling; "user-agent" has
    // to count as well.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare("User-Agent", Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// A page's custom-scheme request arrives here marked by the page's request
// watcher (BrowserHost) and is handed to its scheme handler factory; the
// request itself is cancelled so the page stays as it is.
class CancellingSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QMap<QByteArray, QByteArray> headers = job->requestHeaders();
        // A missing header or one that is no number gives 0, which is no entry's serial: such a
        // request is cancelled and nothing else happens. Any other serial is either dispatched or
        // dropped below, so its pending entry does not stay behind.
        const std::uint64_t serial = headers.value(kCommandHeader).toULongLong();
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        if (!serial) return;
        if (CameByAHop(headers)) {
            qDebug("page command refused: reached by a server's or a worker's redirect: %s",
                   qPrintable(job->requestUrl().toString()));
            EngineContext::Get().DropPendingCommand(serial);
            return;
        }
        EngineContext::Get().DispatchPendingCommand(serial);
    }
};

// How long shutting down waits for the stores to reach their folders.
constexpr auto kStoreWriteBound = std::chrono::seconds(5);

// Expects the host in lower case. A cookie domain without a leading dot matches that host alone;
// ".example.com" matches "example.com" and "a.example.com" but not "badexample.com", because the
// dot is part of the compared ending.
bool DomainMatches(const QString& host, const QString& cookie_domain) {
    const QString domain = cookie_domain.toLower();
    if (!domain.startsWith(QLatin1Char('.'))) return host == domain;
    const QString bare = domain.mid(1);
    return host == bare || host.endsWith(domain);
}

bool PathMatches(const QString& request_path, const QString& cookie_path) {
    if (cookie_path.isEmpty() || cookie_path == QLatin1String("/")) return true;
    if (request_path == cookie_path) return true;
    if (!request_path.startsWith(cookie_path)) return false;
    // The prefix must end at a path segment: "/app" covers "/app/x" but not "/apple". The index is
    // in range, since a path that starts with cookie_path and is not equal to it is longer.
    return cookie_path.endsWith(QLatin1Char('/')) ||
           request_path.at(cookie_path.size()) == QLatin1Char('/');
}

// The engine keeps a store's cookies in the SQLite file "Cookies" of its
// folder, but tells of them only as they change. The cookies a folder kept
// from an earlier run are read from that file once, when its store opens.
// A sealed cookie (its value encrypted) comes back with sealed set.
struct SavedCookie {
    QNetworkCookie cookie;
    bool sealed = false;
};

// A missing file, one that cannot be opened and a failed query all give an empty list. Written
// then finds the store's lasting cookies unsaved, and DestroyAll tries again.
std::vector<SavedCookie> ReadCookieFile(const QString& folder) {
    std::vector<SavedCookie> cookies;
    const QByteArray file = QFile::encodeName(folder + QStringLiteral("/Cookies"));
    if (!QFile::exists(QFile::decodeName(file))) return cookies;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and that handle must be
        // closed too; closing a null one does nothing.
        sqlite3_close(db);
        return cookies;
    }
    sqlite3_stmt* statement = nullptr;
    const char* query =
        "SELECT host_key, name, value, length(encrypted_value), path, expires_utc, is_secure, "
        "is_httponly FROM cookies";
    if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
        // The text is fetched before its length, because sqlite3_column_bytes then counts the
        // converted UTF-8 bytes. A NULL column becomes an empty array.
        const auto text = [statement](int column) {
            const auto* bytes = sqlite3_column_text(statement, column);
            return QByteArray(bytes ? reinterpret_cast<const char*>(bytes) : "",
                              sqlite3_column_bytes(statement, column));
        };
        // The engine counts time in microseconds since 1601.
        constexpr qint64 kEpochOffsetSeconds = 11644473600LL;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        while (sqlite3_step(statement) == SQLITE_ROW) {
            SavedCookie saved;
            const QByteArray value = text(2);
            // An empty value alone is not enough, as a cookie may really have none; there must be
            // encrypted bytes beside it.
            saved.sealed = value.isEmpty() && sqlite3_column_int64(statement, 3) > 0;
            QNetworkCookie& cookie = saved.cookie;
            cookie.setName(text(1));
            cookie.setValue(value);
            cookie.setDomain(QString::fromUtf8(text(0)));
            cookie.setPath(QString::fromUtf8(text(4)));
            cookie.setSecure(sqlite3_column_int(statement, 6) != 0);
            cookie.setHttpOnly(sqlite3_column_int(statement, 7) != 0);
            // A file time of 13300000000000000 is 13300000000 seconds, and less the offset it is
            // Unix time 1655526400. With 0 the cookie gets no date, which makes it a session
            // cookie.
            const qint64 expires = sqlite3_column_int64(statement, 5);
            if (expires > 0) {
                const QDateTime when =
                    QDateTime::fromSecsSinceEpoch(expires / 1000000 - kEpochOffsetSeconds, Qt::UTC);
                // Expired rows are left out, so Written does not wait for the engine to clear them
                // from the file.
                if (when <= now) continue;
                cookie.setExpirationDate(when);
            }
            cookies.push_back(saved);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return cookies;
}

std::vector<QNetworkCookie> LoadSavedCookies(const QString& folder) {
    std::vector<QNetworkCookie> cookies;
    for (const SavedCookie& saved : ReadCookieFile(folder)) {
        // The real value of a sealed cookie is not known here; keeping it would show the program
        // an empty value.
        if (!saved.sealed) cookies.push_back(saved.cookie);
    }
    return cookies;
}

// A session cookie has no date to compare and does not expire here. One whose time is exactly now
// already counts as expired.
bool Expired(const QNetworkCookie& cookie, const QDateTime& now) {
    return !cookie.isSessionCookie() && cookie.expirationDate() <= now;
}

}  // namespace

ProfileStore::ProfileStore(const CefSettings& settings, std::vector<std::string> custom_schemes)
    : settings_(settings),
      custom_schemes_(std::move(custom_schemes)),
      scheme_handler_(std::make_unique<CancellingSchemeHandler>()) {}

// The body runs before the members are destroyed, so the profiles go while the scheme handler
// installed in them still exists. After an earlier DestroyAll there are no entries left and
// nothing to wait for.
ProfileStore::~ProfileStore() { DestroyAll(); }

// Domain, path and name together identify a cookie: a new value replaces the old one, while the
// same name under another path is a cookie of its own.
ProfileStore::CookieKey ProfileStore::KeyOf(const QNetworkCookie& cookie) {
    return {cookie.domain(), cookie.path(), cookie.name()};
}

// Compares the text of the paths, so callers pass them through QDir::cleanPath first. The pointer
// stays good while entries_ grows, because the entries are held by unique_ptr; DestroyAll ends it.
ProfileStore::Entry* ProfileStore::Find(const QString& path) {
    for (auto& entry : entries_) {
        if (entry->path == path) return entry.get();
    }
    return nullptr;
}

// Does not look for an existing entry, so callers try Find first; otherwise two profiles would
// share one folder.
ProfileStore::Entry* ProfileStore::Make(const QString& path) {
    auto entry = std::make_unique<Entry>();
    entry->path = path;
    if (path.isEmpty()) {
        // A profile made without a name is off the record: its cookies stay in memory and go with
        // it.
        entry->profile = std::make_unique<QWebEngineProfile>();
    } else {
        // Permissions are narrowed to the owner just for a folder created here; one that already
        // exists keeps its own.
        if (!QDir(path).exists() && QDir().mkpath(path)) {
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The number keeps the names apart: entries leave entries_ all together, so its size does
        // not fall while a profile is open. With one entry present the next is "qor-2".
        entry->profile =
            std::make_unique<QWebEngineProfile>(QStringLiteral("qor-%1").arg(entries_.size() + 1));
        entry->profile->setPersistentStoragePath(path);
        entry->profile->setCachePath(path);
        entry->profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        // Read before the signals are connected, so a change the engine reports later replaces
        // what the file said.
        for (const QNetworkCookie& cookie : LoadSavedCookies(path)) {
            entry->cookies[KeyOf(cookie)] = cookie;
        }
    }
    QWebEngineProfile* profile = entry->profile.get();
    if (!settings_.user_agent.empty()) profile->setHttpUserAgent(ToQString(settings_.user_agent));
    for (const std::string& scheme : custom_schemes_) {
        profile->installUrlSchemeHandler(QByteArray::fromStdString(scheme), scheme_handler_.get());
    }
    // The lambdas below keep this pointer. It survives the move into entries_, and the connections
    // end with the store, which goes with its profile before the entry is freed.
    Entry* raw = entry.get();
    QWebEngineCookieStore* store = profile->cookieStore();
    QObject::connect(store, &QWebEngineCookieStore::cookieAdded, store,
                     [raw](const QNetworkCookie& cookie) { raw->cookies[KeyOf(cookie)] = cookie; });
    QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, store,
                     [raw](const QNetworkCookie& cookie) { raw->cookies.erase(KeyOf(cookie)); });
    entries_.push_back(std::move(entry));
    return raw;
}

ProfileStore::Entry* ProfileStore::CurrentEntry() {
    // The store from the settings is opened at the first need. SetStoragePath may replace current_
    // later, and the settings are not consulted again until DestroyAll resets it.
    if (!current_) {
        const QString path = QDir::cleanPath(ToQString(settings_.cache_path));
        const QString key = settings_.cache_path.empty() ? QString() : path;
        current_ = Find(key);
        if (!current_) current_ = Make(key);
    }
    return current_;
}

QWebEngineProfile* ProfileStore::Current() { return CurrentEntry()->profile.get(); }

ProfileStore::Entry* ProfileStore::EntryFor(const StoreChoice& store) {
    // A choice without a value follows whatever store is current at the time of the call; one
    // holding an empty path means the in-memory store. Any other path has its own entry, opened
    // here if need be.
    if (!store) return CurrentEntry();
    const QString key = store->isEmpty() ? QString() : QDir::cleanPath(*store);
    Entry* entry = Find(key);
    return entry ? entry : Make(key);
}

QWebEngineProfile* ProfileStore::ForChoice(const StoreChoice& store) {
    return EntryFor(store)->profile.get();
}

// Returns whether the current store changed. The former entry stays open with its profile, so
// pages and managers that use it go on working.
bool ProfileStore::SetStoragePath(const QString& path) {
    const QString key = path.isEmpty() ? QString() : QDir::cleanPath(path);
    Entry* before = CurrentEntry();
    Entry* entry = Find(key);
    if (!entry) entry = Make(key);
    current_ = entry;
    return entry != before;
}

std::vector<QNetworkCookie> ProfileStore::Snapshot(const StoreChoice& store) {
    // The engine drops expired cookies without telling.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::vector<QNetworkCookie> cookies;
    for (const auto& [key, cookie] : EntryFor(store)->cookies) {
        if (!Expired(cookie, now)) cookies.push_back(cookie);
    }
    return cookies;
}

// Without a URL and a name the whole store is emptied; with a name alone, cookies of that name go
// on every site. The map is changed here at once, so a Snapshot right after no longer shows them,
// and a later cookieRemoved signal finds nothing to erase.
void ProfileStore::DeleteCookies(const StoreChoice& store, const QUrl& url,
                                 const QByteArray& name) {
    Entry* entry = EntryFor(store);
    QWebEngineCookieStore* cookies = entry->profile->cookieStore();
    if (url.isEmpty() && name.isEmpty()) {
        cookies->deleteAllCookies();
        entry->cookies.clear();
        return;
    }
    const QString host = url.host().toLower();
    const QString path = url.path().isEmpty() ? QStringLiteral("/") : url.path();
    // A secure cookie belongs to https requests, so an http URL leaves it in place even when host
    // and path match.
    const bool secure = url.scheme() == QLatin1String("https");
    for (auto it = entry->cookies.begin(); it != entry->cookies.end();) {
        const QNetworkCookie& cookie = it->second;
        const bool matches =
            (name.isEmpty() || cookie.name() == name) &&
            (url.isEmpty() || (DomainMatches(host, cookie.domain()) &&
                               PathMatches(path, cookie.path()) && (secure || !cookie.isSecure())));
        if (matches) {
            // The reference points into the map, so the engine is told before the element is
            // erased.
            cookies->deleteCookie(cookie);
            it = entry->cookies.erase(it);
        } else {
            ++it;
        }
    }
}

// The profile pointer is compared and not followed, so a request that arrives after its profile is
// gone finds no entry and does nothing.
void ProfileStore::DeleteCookie(QWebEngineProfile* profile, const QNetworkCookie& cookie) {
    for (auto& entry : entries_) {
        if (entry->profile.get() != profile) continue;
        entry->profile->cookieStore()->deleteCookie(cookie);
        entry->cookies.erase(KeyOf(cookie));
    }
}

// Tells whether the folder's file agrees with the cookies the store held. A cookie still in the
// file but gone from the store means that a deletion has yet to be written.
bool ProfileStore::Written(const QString& folder,
                           const std::map<CookieKey, QNetworkCookie>& cookies) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::map<CookieKey, SavedCookie> saved;
    for (const SavedCookie& cookie : ReadCookieFile(folder)) saved[KeyOf(cookie.cookie)] = cookie;
    // Every cookie the file holds is still in the store...
    for (const auto& [key, cookie] : saved) {
        if (cookies.find(key) == cookies.end()) return false;
    }
    // ...and every lasting cookie of the store is in the file, with its value.
    for (const auto& [key, cookie] : cookies) {
        // Neither a session cookie nor an expired one has to be in the file, so waiting for them
        // would be in vain.
        if (cookie.isSessionCookie() || Expired(cookie, now)) continue;
        const auto found = saved.find(key);
        if (found == saved.end()) return false;
        // A sealed value cannot be compared; that the cookie is present has to do.
        if (!found->second.sealed && found->second.cookie.value() != cookie.value()) return false;
    }
    return true;
}

void ProfileStore::DestroyAll() {
    current_ = nullptr;
    // Profiles go last, after every page of theirs (the caller's part).
    std::vector<std::pair<QString, std::map<CookieKey, QNetworkCookie>>> folders;
    for (auto& entry : entries_) {
        // The cookies are moved out before the profile goes, so a signal during its teardown
        // cannot alter the list that Written checks. The in-memory store has no file to wait for.
        if (!entry->path.isEmpty()) folders.emplace_back(entry->path, std::move(entry->cookies));
        entry->profile.reset();
    }
    entries_.clear();
    // A store writes its cookie file on the engine's own threads only after its
    // profile has gone; a program that ends before that loses its cookies.
    const auto deadline = std::chrono::steady_clock::now() + kStoreWriteBound;
    for (const auto& [folder, cookies] : folders) {
        // The deadline is one for all folders: if the first takes 4 of the 5 seconds, 1 is left
        // for the rest. Each folder is still checked at least once. Pending events are run between
        // checks, without user input.
        while (!Written(folder, cookies) && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

CefCookie ToCefCookie(const QNetworkCookie& cookie) {
    CefCookie result;
    result.name = cookie.name().toStdString();
    result.value = cookie.value().toStdString();
    result.domain = cookie.domain().toStdU16String();
    result.path = cookie.path().toStdU16String();
    result.secure = cookie.isSecure();
    result.httponly = cookie.isHttpOnly();
    result.has_expires = !cookie.isSessionCookie();
    // The date is set in Unix seconds, and only when has_expires is true; callers must look at
    // that flag first.
    if (result.has_expires) result.expires = cookie.expirationDate().toSecsSinceEpoch();
    return result;
}

// --- the global cookie manager -------------------------------------------------

class CookieManager : public CefCookieManager {
public:
    explicit CookieManager(StoreChoice store) : store_(std::move(store)) {}

    // True means that the visit is queued, not done. The cookies are copied on the GUI thread and
    // visited on the event thread, so the visitor may take its time without blocking the GUI. For
    // an empty store Visit is not called.
    bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) override {
        EngineContext& context = EngineContext::Get();
        if (!visitor || !context.IsInitialized()) return false;
        context.PostGui([visitor, store = store_]() mutable {
            EngineContext& context = EngineContext::Get();
            QWebEngineProfile* profile = context.profiles().ForChoice(store);
            std::vector<QNetworkCookie> cookies = context.profiles().Snapshot(store);
            // The visitor's last reference goes on the event thread.
            context.PostEvent([visitor = std::move(visitor), cookies, profile] {
                const int total = static_cast<int>(cookies.size());
                for (int i = 0; i < total; ++i) {
                    bool delete_cookie = false;
                    const bool go_on =
                        visitor->Visit(ToCefCookie(cookies[i]), i, total, delete_cookie);
                    // Handled before go_on, so a visitor can delete a cookie and end the visit in
                    // the same call. The deletion goes back to the GUI thread and names the
                    // profile that was read, even if another store has become current since.
                    if (delete_cookie) {
                        const QNetworkCookie cookie = cookies[i];
                        EngineContext::Get().PostGui([profile, cookie] {
                            EngineContext::Get().profiles().DeleteCookie(profile, cookie);
                        });
                    }
                    if (!go_on) break;
                }
            });
        });
        return true;
    }

    bool DeleteCookies(const CefString& url, const CefString& cookie_name) override {
        EngineContext& context = EngineContext::Get();
        if (!context.IsInitialized()) return false;
        const QUrl target(ToQString(url));
        // A text such as "abc" parses as a valid relative URL without a host, so the host is
        // checked as well. An empty URL passes and means every site.
        if (!url.empty() && (!target.isValid() || target.host().isEmpty())) return false;
        const QByteArray name = QByteArray::fromStdString(cookie_name.ToString());
        context.PostGui([target, name, store = store_] {
            EngineContext::Get().profiles().DeleteCookies(store, target, name);
        });
        return true;
    }

    bool SetStoragePath(const CefString& path) override {
        EngineContext& context = EngineContext::Get();
        // A manager made for a path keeps its store; only one without a choice may move the
        // current store.
        if (store_ || !context.IsInitialized()) return false;
        const QString folder = ToQString(path);
        context.PostGui([folder] { EngineContext::Get().profiles().SetStoragePath(folder); });
        return true;
    }

    bool Open() override {
        EngineContext& context = EngineContext::Get();
        if (!context.IsInitialized()) return false;
        auto open = [store = store_] { EngineContext::Get().profiles().ForChoice(store); };
        // On the GUI thread the store is open when this returns. From elsewhere it is opened in
        // the order of posting, so before the work of calls made after this one on the same
        // thread.
        if (context.IsGuiThread()) {
            open();
        } else {
            context.PostGui(std::move(open));
        }
        return true;
    }

    const StoreChoice& store() const { return store_; }

private:
    // Fixed at construction, so methods may read it from any thread without a lock.
    const StoreChoice store_;
    IMPLEMENT_REFCOUNTING(CookieManager);
};

CefRefPtr<CefCookieManager> CreateCookieManager() { return new CookieManager(StoreChoice()); }

// A null manager, or one of another class, gives the choice without a value, which is the current
// store.
StoreChoice StoreOf(const CefRefPtr<CefCookieManager>& manager) {
    const auto* own = dynamic_cast<const CookieManager*>(manager.get());
    return own ? own->store() : StoreChoice();
}

}  // namespace cef_engine

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager() {
    return cef_engine::EngineContext::Get().cookie_manager();
}

// The choice holds a value even for an empty path, so that manager gets the in-memory store and
// not the current one. No profile is opened yet; the first call that needs it does so on the GUI
// thread.
CefRefPtr<CefCookieManager> CefCookieManager::CreateManager(const CefString& path) {
    if (!cef_engine::EngineContext::Get().IsInitialized()) return nullptr;
    return new cef_engine::CookieManager(cef_engine::StoreChoice(cef_engine::ToQString(path)));
}

// Inside of the engine layer: the cookie stores. Each storage path has a
// profile of its own (an empty path: one kept in memory); the one in force is
// where new pages go. A mirror of each profile's cookies, kept from the
// store's own notices, serves the visits. GUI thread only.
#pragma once

#include <QByteArray>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/cef/browser_host.h"
#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_types.h"

class QWebEngineProfile;
class QWebEngineUrlSchemeHandler;

namespace cef_engine {

class ProfileStore {
public:
    ProfileStore(const CefSettings& settings, std::vector<std::string> custom_schemes);
    ~ProfileStore();

    // The profile in force; the one of the settings' cache path at first.
    QWebEngineProfile* Current();
    // The profile of a store choice; the one in force for none.
    QWebEngineProfile* ForChoice(const StoreChoice& store);
    // Makes the profile of the path the one in force; true when it changed.
    bool SetStoragePath(const QString& path);

    std::vector<QNetworkCookie> Snapshot(const StoreChoice& store);
    void DeleteCookies(const StoreChoice& store, const QUrl& url, const QByteArray& name);
    void DeleteCookie(QWebEngineProfile* profile, const QNetworkCookie& cookie);
    // Ends every profile and waits, bounded, until each folder's cookie file
    // holds what its store had.
    void DestroyAll();

private:
    using CookieKey = std::tuple<QString, QString, QByteArray>;  // domain, path, name
    struct Entry {
        QString path;
        std::unique_ptr<QWebEngineProfile> profile;
        std::map<CookieKey, QNetworkCookie> cookies;
    };

    Entry* Find(const QString& path);
    Entry* Make(const QString& path);
    Entry* CurrentEntry();
    Entry* EntryFor(const StoreChoice& store);
    static CookieKey KeyOf(const QNetworkCookie& cookie);
    // The folder's cookie file holds the store's lasting cookies and no others.
    static bool Written(const QString& folder, const std::map<CookieKey, QNetworkCookie>& cookies);

    const CefSettings settings_;
    const std::vector<std::string> custom_schemes_;
    std::unique_ptr<QWebEngineUrlSchemeHandler> scheme_handler_;
    std::vector<std::unique_ptr<Entry>> entries_;
    Entry* current_ = nullptr;
};

// The global manager, whose store is the one in force.
CefRefPtr<CefCookieManager> CreateCookieManager();
// The path of a manager made for one (none for the global one or another's).
StoreChoice StoreOf(const CefRefPtr<CefCookieManager>& manager);
CefCookie ToCefCookie(const QNetworkCookie& cookie);

}  // namespace cef_engine

// The engine's cookie stores. The global manager's store is the one in force
// for browsers whose client names no store of their own; a manager made for a
// path is that path's store. A page keeps the store it was made in: changing
// the global path reloads nothing, and pages go to the new store with the
// next load the program asks for.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_types.h"

class CefCookieVisitor : public CefBase {
public:
    // Called once per cookie on the engine's UI thread; false ends the
    // visit. Setting delete_cookie removes the cookie from the store.
    virtual bool Visit(const CefCookie& cookie, int count, int total, bool& delete_cookie) = 0;
};

class CefCookieManager : public CefBase {
public:
    // None before CefInitialize or after CefShutdown.
    static CefRefPtr<CefCookieManager> GetGlobalManager();
    // The store of one storage path (empty: one kept in memory); none before
    // CefInitialize.
    static CefRefPtr<CefCookieManager> CreateManager(const CefString& path);

    // The visitor sees the cookies of the store in force, in order of domain,
    // path and name, and is released when the visit is over. False when the
    // engine is not started (the visitor is released at once).
    virtual bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) = 0;
    // Deletes the cookies that a request to the URL would send (every cookie
    // when the URL is empty), only those of the name when one is given.
    virtual bool DeleteCookies(const CefString& url, const CefString& cookie_name) = 0;
    // Keeps the cookies (and the rest of the browsers' storage) in the folder
    // from now on; an empty path keeps them in memory only. False for a
    // manager made for a path.
    virtual bool SetStoragePath(const CefString& path) = 0;
    // Opens the store now (at once on the engine's GUI thread, else queued to it) instead of
    // with the first page that uses it. The first store opened starts the engine itself, which
    // takes a while; a program that opens it early does other work while the engine's helpers
    // come up. False when the engine is not started.
    virtual bool Open() = 0;
};

// The client:// scheme: a page asks the program for work by requesting
// "client://<command>/<argument>"; the request is handed, whole, to the
// callback the program registered for the command, on a thread of its own,
// and then cancelled, so the page stays as it is.
//
// Only pages of the installation (see trusted_pages.h) are heard; a request
// from any other page, or one a server redirected to, runs nothing. Each
// command runs on a thread of its own and may block (open a modal window and
// wait for it) without holding up other commands or the browser's events.
// A command that runs nothing leaves a debug-trace line (QOR_DEBUG_TRACE).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_scheme.h"

// Takes the whole request URL as UTF-8, valid only during the call.
typedef void (*SchemeCallback)(const char* url);

// Command name (byte-wise order) to callback; registrations may come at any
// time, a later one for a name replacing the earlier.
class SchemeCallbackTable {
public:
    void Set(const std::string& name, SchemeCallback callback);
    SchemeCallback Find(const std::string& name) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, SchemeCallback> callbacks_;
};

SchemeCallbackTable& SchemeCallbacks();

// Registers the factory for "client" and every domain; false when the engine
// refused (it is not started).
bool RegisterClientScheme();
// A null callback is ignored. Always true.
bool RegisterSchemeCallback(const std::string& name, SchemeCallback callback);
// Forgets every command: later requests run nothing until registered again.
void ClearSchemeCallbacks();

class ClientSchemeHandlerFactory : public CefSchemeHandlerFactory {
public:
    explicit ClientSchemeHandlerFactory(const SchemeCallbackTable* callbacks)
        : callbacks_(callbacks) {}

    CefRefPtr<CefSchemeHandler> Create(CefRefPtr<CefBrowser> browser, const CefString& scheme_name,
                                       CefRefPtr<CefRequest> request) override;

private:
    const SchemeCallbackTable* const callbacks_;
    IMPLEMENT_REFCOUNTING(ClientSchemeHandlerFactory);
};

class ClientSchemeHandler : public CefSchemeHandler {
public:
    explicit ClientSchemeHandler(SchemeCallback callback) : callback_(callback) {}

    // Calls the callback with the request URL; false, so the request is cancelled.
    bool ProcessRequest(CefRefPtr<CefRequest> request,
                        CefRefPtr<CefSchemeHandlerCallback> callback) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& response_length,
                            CefString& redirect_url) override;
    bool ReadResponse(void* data_out, int bytes_to_read, int& bytes_read,
                      CefRefPtr<CefSchemeHandlerCallback> callback) override;
    void Cancel() override {}

private:
    const SchemeCallback callback_;
    CefCriticalSection lock_;
    IMPLEMENT_REFCOUNTING(ClientSchemeHandler);
};

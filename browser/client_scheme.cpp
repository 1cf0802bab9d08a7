#include "browser/client_scheme.h"

#include "browser/trusted_pages.h"
#include "core/single_instance.h"
#include "platform/cef/cef_request.h"

namespace {

// Every command that runs nothing says why, for whoever wires a program up.
void TraceDropped(const std::string& url, const char* why) {
    DebugTrace("client command dropped: %s: %s\n", why, url.c_str());
}

}  // namespace

void SchemeCallbackTable::Set(const std::string& name, SchemeCallback callback) {
    std::lock_guard lock(mutex_);
    callbacks_[name] = callback;
}

SchemeCallback SchemeCallbackTable::Find(const std::string& name) const {
    // The pointer is copied out and the lock released before the callback is called, so a running
    // callback may itself register or clear commands.
    std::lock_guard lock(mutex_);
    const auto found = callbacks_.find(name);
    return found == callbacks_.end() ? nullptr : found->second;
}

// A handler that Create has already returned keeps its own copy of the callback and can still run
// it.
void SchemeCallbackTable::Clear() {
    std::lock_guard lock(mutex_);
    callbacks_.clear();
}

SchemeCallbackTable& SchemeCallbacks() {
    static SchemeCallbackTable* table = new SchemeCallbackTable();  // lives until the process ends
    return *table;
}

bool RegisterClientScheme() {
    CefPageTrust trust;
    trust.is_own = &IsOwnPageOrigin;
    trust.own_origins = &OwnPageOrigins;
    // Set before the factory is registered, so the trust functions are in place for the first
    // client request.
    CefSetPageTrust(trust);
    return CefRegisterSchemeHandlerFactory("client", "",
                                           new ClientSchemeHandlerFactory(&SchemeCallbacks()));
}

bool RegisterSchemeCallback(const std::string& name, SchemeCallback callback) {
    if (callback) SchemeCallbacks().Set(name, callback);
    return true;
}

void ClearSchemeCallbacks() { SchemeCallbacks().Clear(); }

CefRefPtr<CefSchemeHandler> ClientSchemeHandlerFactory::Create(CefRefPtr<CefBrowser> browser,
                                                               const CefString& scheme_name,
                                                               CefRefPtr<CefRequest> request) {
    (void)browser;
    if (!request) return nullptr;
    const std::string url = request->GetURL().ToString();
    // Only the installation's own pages may make the program act.
    const std::string initiator = request->GetInitiator().ToString();
    if (!IsTrustedPage(initiator, request->GetFirstPartyForCookies().ToString())) {
        TraceDropped(url, initiator.empty() ? "no page asked" : "not a trusted page");
        return nullptr;
    }
    // A server on the way that is not one of ours may not speak for the page.
    const std::string redirect = request->GetRedirectOrigin().ToString();
    if (!redirect.empty() && !IsTrustedWebOrigin(redirect)) {
        TraceDropped(url, "a foreign server redirected to it");
        return nullptr;
    }
    const std::string scheme = scheme_name.ToString();
    const std::size_t found = url.find(scheme);
    if (scheme.empty() || found == std::string::npos) {
        TraceDropped(url, "not of the scheme");
        return nullptr;
    }
    const std::size_t key_start = found + scheme.size() + 3;
    const std::size_t key_end =
        key_start < url.size() ? url.find('/', key_start) : std::string::npos;
    if (key_end == std::string::npos) {
        TraceDropped(url, "no '/' after the command name");
        return nullptr;
    }
    SchemeCallback callback = callbacks_->Find(url.substr(key_start, key_end - key_start));
    if (!callback) {
        TraceDropped(url, "no callback for the command");
        return nullptr;
    }
    return new ClientSchemeHandler(callback);
}

bool ClientSchemeHandler::ProcessRequest(CefRefPtr<CefRequest> request,
                                         CefRefPtr<CefSchemeHandlerCallback> callback) {
    (void)callback;
    // Held for the whole callback, so one handler makes one call at a time; other handlers have
    // locks of their own.
    lock_.Lock();
    if (callback_ && request) {
        const std::string url = request->GetURL().ToString();
        callback_(url.c_str());
    }
    lock_.Unlock();
    return false;
}

void ClientSchemeHandler::GetResponseHeaders(CefRefPtr<CefResponse> response,
                                             std::int64_t& response_length,
                                             CefString& redirect_url) {
    (void)response, (void)response_length, (void)redirect_url;
}

bool ClientSchemeHandler::ReadResponse(void* data_out, int bytes_to_read, int& bytes_read,
                                       CefRefPtr<CefSchemeHandlerCallback> callback) {
    (void)data_out, (void)bytes_to_read, (void)callback;
    bytes_read = 0;
    return false;
}

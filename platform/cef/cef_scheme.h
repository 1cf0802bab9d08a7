// Custom URL schemes: the engine asks the factory registered for a scheme for
// a handler for each request of that scheme, on an IO thread (TID_IO) of that
// request's own, so the handler may block without holding up anything else.
//
// This engine answers no custom-scheme request with content: every such
// request is cancelled, so the requesting page stays as it is; a handler acts
// on the request in ProcessRequest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_request.h"
#include "platform/cef/cef_string.h"

class CefSchemeHandlerCallback : public CefBase {
public:
    virtual void HeadersAvailable() = 0;
    virtual void BytesAvailable() = 0;
    virtual void Cancel() = 0;
};

class CefSchemeHandler : public CefBase {
public:
    // False cancels the request. When a handler answers true, the engine calls
    // Cancel, since it serves no custom-scheme content.
    virtual bool ProcessRequest(CefRefPtr<CefRequest> request,
                                CefRefPtr<CefSchemeHandlerCallback> callback) = 0;
    virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& response_length,
                                    CefString& redirect_url) = 0;
    virtual bool ReadResponse(void* data_out, int bytes_to_read, int& bytes_read,
                              CefRefPtr<CefSchemeHandlerCallback> callback) = 0;
    virtual void Cancel() = 0;
};

class CefSchemeHandlerFactory : public CefBase {
public:
    // The browser is the one whose page made the request (none when unknown).
    // An empty answer leaves the request unhandled.
    virtual CefRefPtr<CefSchemeHandler> Create(CefRefPtr<CefBrowser> browser,
                                               const CefString& scheme_name,
                                               CefRefPtr<CefRequest> request) = 0;
};

// Registers the factory for a scheme and a domain (empty: every domain),
// replacing an earlier one. False before CefInitialize or for an empty scheme.
bool CefRegisterSchemeHandlerFactory(const CefString& scheme_name, const CefString& domain_name,
                                     CefRefPtr<CefSchemeHandlerFactory> factory);

// Which pages are the installation's own, as the program names them. Their commands are
// queued, never dropped for their rate; a document of theirs keeps its place in a frame only
// while every frame above it is one of theirs too.
struct CefPageTrust {
    // An origin ("scheme://host[:port]", "file://") or a URL of the installation's pages.
    bool (*is_own)(const std::string& origin_or_url) = nullptr;
    // The same pages as origins the page scripts compare with: "scheme://host:port" with the
    // port always written, "file://" for the local page.
    std::vector<std::string> (*own_origins)() = nullptr;
};
void CefSetPageTrust(const CefPageTrust& trust);

// A request that a page makes, as the engine describes it to scheme handlers.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

class CefRequest : public CefBase {
public:
    static CefRefPtr<CefRequest> CreateRequest();

    virtual CefString GetURL() = 0;
    virtual void SetURL(const CefString& url) = 0;
    virtual CefString GetMethod() = 0;
    virtual void SetMethod(const CefString& method) = 0;
    // URL of the top-level page the request belongs to.
    virtual CefString GetFirstPartyForCookies() = 0;
    virtual void SetFirstPartyForCookies(const CefString& url) = 0;
    // Origin ("scheme://host[:port]", "file://" for a local page) of the
    // document that made the request; empty when the program itself asked.
    virtual CefString GetInitiator() = 0;
    virtual void SetInitiator(const CefString& origin) = 0;
    // Origin of the server whose redirect sent the request here, when the
    // request had left its page's origin on the way; empty when the page
    // asked for it directly.
    virtual CefString GetRedirectOrigin() = 0;
    virtual void SetRedirectOrigin(const CefString& origin) = 0;
};

class CefResponse : public CefBase {
public:
    virtual void SetStatus(int status) = 0;
    virtual void SetStatusText(const CefString& text) = 0;
    virtual void SetMimeType(const CefString& mime_type) = 0;
};

// Inside of the engine layer: text conversions shared by the browser's parts,
// and the main frame as the program sees it.
#pragma once

#include <QString>
#include <QUrl>
#include <string>

#include "platform/cef/browser_host.h"
#include "platform/cef/engine_context.h"

namespace cef_engine {

inline QString ToQString(const CefString& text) {
    return QString::fromStdU16String(text.ToString16());
}

inline QUrl ToQUrl(const std::string& url) {
    return QUrl(QString::fromStdString(url), QUrl::TolerantMode);
}

inline std::string UrlText(const QUrl& url) { return url.toEncoded().toStdString(); }

// The main frame; an event's frame carries the URL of the load it reports.
class Frame : public CefFrame {
public:
    Frame(CefRefPtr<BrowserHost> host, bool fixed, std::string url)
        : host_(std::move(host)), fixed_(fixed), url_(std::move(url)) {}

    void LoadURL(const CefString& url) override { host_->LoadUrl(url.ToString()); }
    void ExecuteJavaScript(const CefString& code, const CefString& script_url,
                           int start_line) override {
        (void)script_url, (void)start_line;
        host_->ExecuteJavaScript(code.ToString());
    }
    CefString GetURL() override { return fixed_ ? url_ : host_->CachedUrl(); }
    bool IsMain() override { return true; }
    CefRefPtr<CefBrowser> GetBrowser() override { return host_.get(); }
    void GetSource(CefRefPtr<CefStringVisitor> visitor) override { host_->GetSource(visitor); }

private:
    const CefRefPtr<BrowserHost> host_;
    const bool fixed_;
    const std::string url_;
    IMPLEMENT_REFCOUNTING(Frame);
};

template <class Event>
void BrowserHost::PostEvent(Event event) {
    CefRefPtr<BrowserHost> self(this);
    EngineContext::Get().PostEvent([self, event] { event(self); });
}

}  // namespace cef_engine

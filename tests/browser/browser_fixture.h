// A browser host over a parent window with pages from 127.0.0.1, for the tests
// that drive the browser layer through real pages.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <string>
#include <vector>

#include "browser/cef_web_browser.h"
#include "browser/client_scheme.h"
#include "browser/trusted_pages.h"
#include "browser_test_support.h"
#include "engine_test_support.h"

namespace browser_test {

using engine_test::LocalHttpServer;
using engine_test::PercentDecode;
using engine_test::Settle;
using engine_test::WaitUntil;

inline void OnDownloadGame(const char* url) { Calls().Add(std::string("download-game ") + url); }
inline void OnCheckLogin(const char* url) { Calls().Add(std::string("check-login ") + url); }
inline void OnProbe(const char* url) { Calls().Add(std::string("probe ") + url); }
inline void OnFirstOpen(const char* url) { Calls().Add(std::string("open-first ") + url); }
inline void OnSecondOpen(const char* url) { Calls().Add(std::string("open-second ") + url); }
inline void OnStartA() { Calls().Add("start-a"); }
inline void OnEndA() { Calls().Add("end-a"); }
inline void OnFocusA() { Calls().Add("focus-a"); }
inline void OnStartB() { Calls().Add("start-b"); }
inline void OnEndB() { Calls().Add("end-b"); }

inline void RecordCookie(const char* name, const char* value, int count, int total, bool* flag) {
    Calls().Add(std::string("cookie ") + name + "=" + (value ? value : "(none)") + " " +
                std::to_string(count) + "/" + std::to_string(total) + (*flag ? " delete" : ""));
}
inline void OnAbsentCookie(const char* v, int c, int t, bool* f) {
    RecordCookie("a_absent", v, c, t, f);
}
inline void OnCartCookie(const char* v, int c, int t, bool* f) {
    RecordCookie("nets_cart_ids", v, c, t, f);
}
inline void OnSidCookie(const char* v, int c, int t, bool* f) { RecordCookie("sid", v, c, t, f); }

// Calls "probe client://probe/menu-asked" when the page is asked for its menu.
inline const char kMenuPage[] =
    "<html><body style='height:100%'><p id=m>marker</p><script>"
    "document.addEventListener('contextmenu', () => { "
    "const f = document.createElement('iframe'); f.hidden = true; "
    "f.src = 'client://probe/menu-asked'; document.body.appendChild(f); });"
    "</script></body></html>";

inline const char kMarkerPage[] = "<html><body><p id=m>marker</p></body></html>";

// A server's answer that sends the request on to another address.
inline LocalHttpServer::Reply Redirect(int status, const std::string& to) {
    LocalHttpServer::Reply reply;
    reply.status = status;
    reply.headers = {"Location: " + to};
    return reply;
}

// Answers every dialog the pages open, noting its title.
class DialogAnswerer {
public:
    DialogAnswerer() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            titles_.push_back(dialog->windowTitle().toStdString());
            auto* box = qobject_cast<QMessageBox*>(dialog);
            if (box && box->defaultButton()) {
                box->defaultButton()->click();
            } else {
                dialog->accept();
            }
        });
        timer_.start();
    }
    const std::vector<std::string>& titles() const { return titles_; }

private:
    QTimer timer_;
    std::vector<std::string> titles_;
};

class EngineBrowserTest : public testing::Test {
protected:
    void SetUp() override {
        parent_.resize(800, 600);
        parent_.show();
        server_.Page("/one", kMarkerPage);
        server_.Page("/two", "<html><body><p id=m>second</p></body></html>");
        SetTrustedWebHosts({"127.0.0.1:" + std::to_string(server_.port())});
        RegisterSchemeCallback("download-game", &OnDownloadGame);
        RegisterSchemeCallback("check-login", &OnCheckLogin);
        RegisterSchemeCallback("probe", &OnProbe);
        Calls().Clear();
    }

    void TearDown() override {
        CefRefPtr<ClientHandler> handler = browser_.GetHandler();
        browser_.Close();
        if (handler) WaitUntil([&] { return !handler->GetBrowser(); });
    }

    HWND Parent() { return reinterpret_cast<HWND>(&parent_); }

    // A browser over the whole parent with the A callbacks, its page loaded.
    void Open(const std::string& url) {
        browser_.Create(Parent(), {0, 0, 800, 600}, &OnStartA, &OnEndA, &OnFocusA, url.c_str(),
                        false);
        ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("end-a") > 0; }));
        ASSERT_TRUE(WaitUntil([this] { return static_cast<bool>(EngineBrowser()); }));
    }

    // Loads the URL and waits until its load has ended. The engine may tell a load
    // that follows another closely as one (one start, one end).
    void LoadAndWait(const std::string& url) {
        browser_.LoadURL(url.c_str());
        ASSERT_TRUE(WaitUntil([&] {
            CefRefPtr<CefBrowser> browser = EngineBrowser();
            return browser_.GetURL() == url && browser && !browser->IsLoading();
        })) << url;
    }

    CefRefPtr<CefBrowser> EngineBrowser() {
        CefRefPtr<ClientHandler> handler = browser_.GetHandler();
        return handler ? handler->GetBrowser() : nullptr;
    }

    // Reads a value of the page back through a page command.
    std::string ReadPage(const std::string& expression) {
        const std::string name = "v" + std::to_string(++probes_);
        browser_.ExecuteJavaScript(CommandFrame("'client://probe/" + name +
                                                "=' + encodeURIComponent(String(" + expression +
                                                "))")
                                       .c_str());
        const std::string prefix = "probe client://probe/" + name + "=";
        std::string value;
        const bool seen = WaitUntil([&] {
            for (const std::string& entry : Calls().Entries()) {
                if (entry.rfind(prefix, 0) == 0) {
                    value = PercentDecode(entry.substr(prefix.size()));
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen) << expression;
        return value;
    }

    // Every page command already asked for has started once a later probe has run.
    void Drain() { ReadPage("'drained'"); }

    // Right-clicks the page until its contextmenu handler sends the command.
    bool RightClickUntil(const std::string& command) {
        return ClickUntil(command, Qt::RightButton);
    }

    // Clicks the page as a person would until its handler has sent the command.
    bool ClickUntil(const std::string& command, Qt::MouseButton button = Qt::LeftButton) {
        const QPointF at(50, 50);
        // The page takes input only once its view is up; click until it has seen one. A page
        // loaded later may draw into a new widget of the view: the click goes to the one shown.
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto* view = reinterpret_cast<QWidget*>(browser_.GetHandler()->GetBrowserWindow());
            QWidget* target = view->focusProxy() ? view->focusProxy() : view;
            for (QWidget* child : view->findChildren<QWidget*>()) {
                if (child->isVisible() && child->testAttribute(Qt::WA_WState_Created)) {
                    target = child;
                }
            }
            QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), button, button,
                              Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), button,
                                Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(target, &press);
            QApplication::sendEvent(target, &release);
            if (WaitUntil([&] { return Calls().Contains(command); },
                          std::chrono::milliseconds(500))) {
                return true;
            }
        }
        return false;
    }

    QWidget parent_;
    LocalHttpServer server_;
    BrowserClient::CEFWebBrowser browser_;
    int probes_ = 0;
};

}  // namespace browser_test

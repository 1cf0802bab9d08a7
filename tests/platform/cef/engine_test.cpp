// The engine layer with real pages in the real engine, served from 127.0.0.1.
#include <gtest/gtest.h>

#include <QWidget>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "platform/cef/cef_app.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_cookie.h"
#include "platform/cef/cef_scheme.h"

namespace {

using engine_test::LocalHttpServer;
using engine_test::WaitUntil;

// The thread id is taken inside the callback, so a test can later check which thread delivered the
// event.
struct Event {
    std::string what;
    std::string url;
    std::thread::id thread;
};

// Records what the engine reports, with the thread it came on.
class RecordingClient : public CefClient,
                        public CefLifeSpanHandler,
                        public CefLoadHandler,
                        public CefDisplayHandler {
public:
    // The client is its own handler for all three interfaces, so their callbacks end up in one
    // event list in the order they came.
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }

    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override {
        {
            // The inner block releases the lock before Record takes the same mutex, which is not
            // recursive and would deadlock. Storing the browser first also means that whoever sees
            // "created" finds browser() set. Only the first browser is kept.
            std::lock_guard lock(mutex_);
            if (!browser_) browser_ = browser;
        }
        Record("created", "");
    }
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override {
        (void)browser;
        Record("closed", "");
    }
    void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame) override {
        Record("start", frame->GetURL().ToString());
    }
    void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int status) override {
        // The status is part of the event's name, so Count("end 200") finds only loads that ended
        // with 200.
        Record("end " + std::to_string(status), frame->GetURL().ToString());
    }
    bool OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int code, const CefString& url,
                     CefString& text) override {
        Record("error " + std::to_string(code), url.ToString());
        // Returning true with this text makes the engine show it as the page of the failed
        // address. That page then reports its own load, so an "error ..." event is followed by
        // "end 200".
        text = "<html><body><p id=e>handler page</p></body></html>";
        return true;
    }

    CefRefPtr<CefBrowser> browser() {
        std::lock_guard lock(mutex_);
        return browser_;
    }
    // Returns a copy, so a test can walk the list while the engine's thread keeps adding to it.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int Count(const std::string& what) {
        std::lock_guard lock(mutex_);
        int n = 0;
        // Compares the whole name and adds 1 for each match, counting since the last Clear.
        for (const Event& e : events_) n += e.what == what;
        return n;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void Record(const std::string& what, const std::string& url) {
        std::lock_guard lock(mutex_);
        events_.push_back({what, url, std::this_thread::get_id()});
    }

    std::mutex mutex_;
    CefRefPtr<CefBrowser> browser_;
    std::vector<Event> events_;
    IMPLEMENT_REFCOUNTING(RecordingClient);
};

struct SchemeRequest {
    std::string url;
    std::string initiator;
    std::string first_party;
    // Kept only to compare identity with the browser under test; it holds no reference and is not
    // dereferenced.
    CefBrowser* browser = nullptr;
    std::thread::id thread;
};

// The test scheme's requests: "qortest://probe/<value>" reads a page value back.
class RecordingFactory : public CefSchemeHandlerFactory {
public:
    class Handler : public CefSchemeHandler {
    public:
        explicit Handler(RecordingFactory* factory) : factory_(factory) {}
        bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefSchemeHandlerCallback>) override {
            return true;  // the engine serves nothing, so it must cancel
        }
        void GetResponseHeaders(CefRefPtr<CefResponse>, std::int64_t&, CefString&) override {}
        bool ReadResponse(void*, int, int&, CefRefPtr<CefSchemeHandlerCallback>) override {
            return false;
        }
        // Runs on the handler but counts in the factory, through a plain pointer, so the factory
        // must outlive its handlers.
        void Cancel() override { ++factory_->cancelled; }

    private:
        RecordingFactory* const factory_;
        IMPLEMENT_REFCOUNTING(Handler);
    };

    CefRefPtr<CefSchemeHandler> Create(CefRefPtr<CefBrowser> browser, const CefString& scheme,
                                       CefRefPtr<CefRequest> request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back({request->GetURL().ToString(), request->GetInitiator().ToString(),
                             request->GetFirstPartyForCookies().ToString(), browser.get(),
                             std::this_thread::get_id()});
        EXPECT_EQ(scheme.ToString(), "qortest");
        return new Handler(this);
    }

    std::vector<SchemeRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The value of the last probe with the name, once one came.
    bool Probe(const std::string& name, std::string* value) {
        // The "=" belongs to the prefix, so a probe named "zoom1" does not match a request for
        // "zoom10=...".
        const std::string prefix = "qortest://probe/" + name + "=";
        std::lock_guard lock(mutex_);
        // Searches from the newest request back, so a name used twice gives its latest value.
        // Without a match, value is left untouched.
        for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
            if (it->url.rfind(prefix, 0) == 0) {
                *value = engine_test::PercentDecode(it->url.substr(prefix.size()));
                return true;
            }
        }
        return false;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        // Drops the requests only; cancelled keeps counting over the whole test.
        requests_.clear();
    }

    // Atomic because the tests poll it without taking the mutex.
    std::atomic<int> cancelled{0};

private:
    std::mutex mutex_;
    std::vector<SchemeRequest> requests_;
    IMPLEMENT_REFCOUNTING(RecordingFactory);
};

class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        parent_.resize(640, 480);
        parent_.show();
        factory_ = new RecordingFactory();
        // Registered before a test opens its browser, so even the first page's qortest requests
        // reach this factory.
        ASSERT_TRUE(CefRegisterSchemeHandlerFactory("qortest", "", factory_.get()));
        client_ = new RecordingClient();
        server_.Page("/page", "<html><body><p id=m>marker</p></body></html>");
    }

    void TearDown() override {
        // A test that never got a browser has nothing to close. Otherwise "closed" is awaited, so
        // that the engine is done with the window before the fixture's members are destroyed.
        if (CefRefPtr<CefBrowser> browser = client_->browser()) {
            browser->CloseBrowser();
            WaitUntil([this] { return client_->Count("closed") > 0; });
        }
    }

    // A browser in the parent window, its first page loaded.
    CefRefPtr<CefBrowser> Open(const std::string& url) {
        CefWindowInfo info;
        // In this layer a window handle is a QWidget pointer, so the parent widget's address is
        // passed as the handle.
        info.SetAsChild(reinterpret_cast<CefWindowHandle>(&parent_), CefRect{0, 0, 640, 480});
        EXPECT_TRUE(CefBrowser::CreateBrowser(info, client_.get(), url, CefBrowserSettings()));
        // Counts every "end 200" since the last Clear, so a second Open in one test would not wait
        // for its page unless the events were cleared first.
        EXPECT_TRUE(WaitUntil([this] { return client_->Count("end 200") > 0; }));
        return client_->browser();
    }

    // Runs the expression in the page and reads its value back.
    std::string Eval(const CefRefPtr<CefBrowser>& browser, const std::string& name,
                     const std::string& expression) {
        // Sent as the pages send commands: a hidden frame navigates to it.
        browser->GetMainFrame()->ExecuteJavaScript(
            "document.documentElement.appendChild(Object.assign(document.createElement('iframe'), "
            "{hidden: true, src: 'qortest://probe/" +
                name + "=' + encodeURIComponent(String(" + expression + "))}));",
            "", 0);
        std::string value;
        EXPECT_TRUE(WaitUntil([&] { return factory_->Probe(name, &value); })) << name;
        return value;
    }

    // Declared first and so destroyed last: the client, the factory and the server go before the
    // window.
    QWidget parent_;
    LocalHttpServer server_;
    CefRefPtr<RecordingFactory> factory_;
    CefRefPtr<RecordingClient> client_;
};

TEST_F(EngineTest, EventsComeInOrderOnOneEngineThreadAndStateIsReadableAnywhere) {
    CefRefPtr<CefBrowser> browser = Open(server_.Url("/page"));
    ASSERT_TRUE(browser);

    const std::vector<Event> events = client_->events();
    // Created, start and end make three events; the assertion also guards the indexing below.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].what, "created");
    EXPECT_EQ(events[1].what, "start");
    EXPECT_EQ(events[1].url, server_.Url("/page"));
    for (const Event& e : events) {
        EXPECT_EQ(e.thread, events[0].thread) << e.what;
        EXPECT_NE(e.thread, std::this_thread::get_id()) << e.what;  // never the GUI thread
    }

    std::string url;
    // Both flags start as true, the opposite of what is expected, so a read that never happened
    // would fail the test.
    bool loading = true;
    bool back = true;
    // A third thread, neither the GUI's nor the one that delivers events. The join makes its plain
    // variables readable here without a lock.
    std::thread reader([&] {
        url = browser->GetMainFrame()->GetURL().ToString();
        loading = browser->IsLoading();
        back = browser->CanGoBack();
    });
    reader.join();
    EXPECT_EQ(url, server_.Url("/page"));
    EXPECT_FALSE(loading);
    EXPECT_FALSE(back);
    // The browser's own window is a QWidget too, placed directly inside the parent given to Open.
    EXPECT_EQ(reinterpret_cast<QWidget*>(browser->GetWindowHandle())->parentWidget(), &parent_);
}

TEST_F(EngineTest, OperationsFromAnyThreadRunInTheOrderAsked) {
    CefRefPtr<CefBrowser> browser = Open(server_.Url("/page"));
    ASSERT_TRUE(browser);
    std::string expected;
    // Each script appends its number to one string, giving "0,1,2," and so on up to "39,". A lost,
    // repeated or swapped script changes the string. The join ensures that all 40 were asked for
    // before Eval adds its own script.
    std::thread worker([&] {
        for (int i = 0; i < 40; ++i) {
            browser->GetMainFrame()->ExecuteJavaScript(
                "window.seq = (window.seq || '') + '" + std::to_string(i) + ",';", "", 0);
        }
    });
    worker.join();
    for (int i = 0; i < 40; ++i) expected += std::to_string(i) + ",";
    EXPECT_EQ(Eval(browser, "seq", "window.seq"), expected);
}

TEST_F(EngineTest, ZoomLevelScalesThePageByPowersOf1_2) {
    CefRefPtr<CefBrowser> browser = Open(server_.Url("/page"));
    ASSERT_TRUE(browser);
    // The ratio at level 0 contains the screen's own scale; dividing by it leaves the zoom factor
    // alone.
    const double base = std::stod(Eval(browser, "base", "window.devicePixelRatio"));
    // The factor is 1.2 to the power of the level: level 2 gives 1.2 * 1.2 = 1.44 and level -1
    // gives about 0.833. Level 0 comes last, to show that an earlier zoom is undone.
    const struct {
        double level;
        double factor;
    } cases[] = {{2.0, 1.44}, {-1.0, 1.0 / 1.2}, {0.0, 1.0}};
    int round = 0;
    for (const auto& c : cases) {
        browser->SetZoomLevel(c.level);
        // The new level must be readable at once, even though the page follows later.
        EXPECT_DOUBLE_EQ(browser->GetZoomLevel(), c.level);
        const std::string name = "zoom" + std::to_string(round++);
        // The page learns of a new scale a little after it was set.
        double ratio = 0;
        EXPECT_TRUE(WaitUntil([&] {
            ratio = std::stod(Eval(browser, name, "window.devicePixelRatio")) / base;
            // Each retry asks under the same name, so the old answer must go; otherwise the next
            // Eval would find it and return an outdated ratio.
            factory_->Clear();
            return std::fabs(ratio - c.factor) < 0.01;
        })) << "level "
            << c.level << " gave " << ratio;
    }
}

TEST_F(EngineTest, CustomSchemeRequestsReachTheFactoryWithTheirSenderAndLeaveThePage) {
    server_.Page("/cmd",
                 "<html><body><p id=m>marker</p><iframe hidden src='qortest://cmd/1'></iframe>"
                 "</body></html>");
    CefRefPtr<CefBrowser> browser = Open(server_.Url("/cmd"));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(WaitUntil([&] { return !factory_->requests().empty(); }));
    SchemeRequest frame = factory_->requests().front();
    EXPECT_EQ(frame.url, "qortest://cmd/1");
    // The sender is the page's origin alone, while first_party is the full address of the page
    // that holds the frame.
    EXPECT_EQ(frame.initiator, server_.Origin());
    EXPECT_EQ(frame.first_party, server_.Url("/cmd"));
    EXPECT_EQ(frame.browser, browser.get());
    EXPECT_NE(frame.thread, std::this_thread::get_id());

    // A navigation of the page is cancelled: no error, the page stays.
    factory_->Clear();
    browser->GetMainFrame()->ExecuteJavaScript("location.href = 'qortest://nav/2 x?a=<b>';", "", 0);
    ASSERT_TRUE(WaitUntil([&] { return !factory_->requests().empty(); }));
    // The URL arrives in escaped form: the space became %20, and the angle brackets in the query
    // became %3C and %3E.
    EXPECT_EQ(factory_->requests().front().url, "qortest://nav/2%20x?a=%3Cb%3E");
    // One cancellation is from the hidden frame and one from this navigation, since Clear did not
    // reset the counter.
    EXPECT_TRUE(WaitUntil([&] { return factory_->cancelled >= 2; }));
    // The marker text shows that the document itself survived, not just its address.
    EXPECT_EQ(Eval(browser, "still", "document.getElementById('m').textContent"), "marker");
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), server_.Url("/cmd"));
    // The cancelled navigation must not reach OnLoadError either, where it would have replaced the
    // page with the handler's text.
    EXPECT_EQ(client_->Count("error -3"), 0);

    // The program's own load of such a URL names no sender.
    factory_->Clear();
    browser->GetMainFrame()->LoadURL("qortest://direct/3");
    ASSERT_TRUE(WaitUntil([&] { return !factory_->requests().empty(); }));
    EXPECT_EQ(factory_->requests().front().initiator, "");
}

TEST_F(EngineTest, AFailedLoadShowsTheHandlerTextUntilReloadTriesAgain) {
    CefRefPtr<CefBrowser> browser = Open(server_.Url("/page"));
    ASSERT_TRUE(browser);
    const std::string failed =
        "http://127.0.0.1:" + std::to_string(engine_test::ClosedPort()) + "/x";
    // Removes the first page's "end 200", which would satisfy the next wait before the failing
    // load had begun.
    client_->Clear();
    browser->GetMainFrame()->LoadURL(failed);
    // This is the handler's page finishing, so its text is in place when the checks below run.
    ASSERT_TRUE(WaitUntil([&] { return client_->Count("end 200") > 0; }));
    EXPECT_EQ(client_->Count("error -102"), 1);  // connection refused
    EXPECT_NE(engine_test::SourceOf(browser).find("handler page"), std::string::npos);
    // The failed address stays the page's URL, which is what lets Reload try it again.
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), failed);
    EXPECT_FALSE(browser->IsLoading());

    browser->Reload();
    // The events were not cleared, so the total is 2: one error from the first load and one from
    // the reload.
    EXPECT_TRUE(WaitUntil([&] { return client_->Count("error -102") == 2; }));
}

// Collects cookies and signals the end of a visit by being destroyed, which also works for an
// empty store, where Visit has nothing to report. The list, its mutex and the flag are shared
// pointers, so a caller that copied them can still read them once the visitor is gone.
class CookieCollector : public CefCookieVisitor {
public:
    explicit CookieCollector(std::string delete_name = {}) : delete_name_(std::move(delete_name)) {}
    ~CookieCollector() override { *done_ = true; }
    bool Visit(const CefCookie& cookie, int count, int total, bool& delete_cookie) override {
        std::lock_guard lock(*mutex_);
        // Written as name=value, path, then index/total with the index from 0: "a=1 / 0/3" is the
        // first of three cookies.
        seen_->push_back(cookie.name.ToString() + "=" + cookie.value.ToString() + " " +
                         cookie.path.ToString() + " " + std::to_string(count) + "/" +
                         std::to_string(total));
        // The cookie is listed before it is marked for deletion, so the visit that deletes it
        // still returns it.
        delete_cookie = cookie.name.ToString() == delete_name_;
        return true;
    }

    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);

private:
    const std::string delete_name_;
    IMPLEMENT_REFCOUNTING(CookieCollector);
};

std::vector<std::string> VisitCookies(const std::string& delete_name = {}) {
    CefRefPtr<CookieCollector> visitor(new CookieCollector(delete_name));
    auto seen = visitor->seen_;
    auto done = visitor->done_;
    auto mutex = visitor->mutex_;
    EXPECT_TRUE(CefCookieManager::GetGlobalManager()->VisitAllCookies(visitor.get()));
    // Gives up this function's reference; while it was held the destructor could not run and done
    // would never become true.
    visitor = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return done->load(); }));
    std::lock_guard lock(*mutex);
    return *seen;
}

TEST_F(EngineTest, CookieStoreVisitsDeletesAndMovesWithItsStoragePath) {
    CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager();
    ASSERT_TRUE(manager);
    // The global manager is shared by the tests in this process, so cookies left by earlier pages
    // are removed first.
    manager->DeleteCookies("", "");
    LocalHttpServer::Reply setter;
    setter.body = "<html><body>cookies</body></html>";
    setter.headers = {"Set-Cookie: b=2; Path=/sub", "Set-Cookie: a=1; Path=/; Max-Age=600",
                      "Set-Cookie: c=3; Path=/"};
    server_.Route("/set", setter);
    CefRefPtr<CefBrowser> browser = Open(server_.Url("/set"));
    ASSERT_TRUE(browser);
    ASSERT_TRUE(WaitUntil([] { return VisitCookies().size() == 3; }));
    // The visit order is not the order of the headers (b, a, c): the two cookies with path / come
    // first and the one with /sub last.
    EXPECT_EQ(VisitCookies(), (std::vector<std::string>{"a=1 / 0/3", "c=3 / 1/3", "b=2 /sub 2/3"}));

    // The visitor's delete flag, then deletion of what a URL would send.
    VisitCookies("c");
    EXPECT_TRUE(WaitUntil([] { return VisitCookies().size() == 2; }));
    // A request for /elsewhere would send only cookies with path /, so a goes and b, limited to
    // /sub, stays.
    EXPECT_TRUE(manager->DeleteCookies(server_.Url("/elsewhere"), ""));
    EXPECT_EQ(VisitCookies(), (std::vector<std::string>{"b=2 /sub 0/1"}));
    EXPECT_TRUE(manager->DeleteCookies(server_.Url("/sub/page"), "b"));
    EXPECT_TRUE(VisitCookies().empty());
    EXPECT_FALSE(manager->DeleteCookies("not a url", ""));

    // A storage path of its own: the page shown stays in its store (nothing is
    // loaded again); the next page the program loads is made in the new one.
    engine_test::TempDir folder;
    const std::string first = folder.path() + "/first";
    const std::string second = folder.path() + "/second";
    // Remembered to show below that changing the path causes no new request for the page.
    const int hits = server_.Hits("/set");
    ASSERT_TRUE(manager->SetStoragePath(first));
    EXPECT_TRUE(VisitCookies().empty());
    // A reload would come a little later, so the test gives it time to show up before checking
    // that there was none.
    engine_test::Settle(std::chrono::milliseconds(200));
    EXPECT_EQ(server_.Hits("/set"), hits);
    browser->GetMainFrame()->LoadURL(server_.Url("/set"));
    // The hit is counted separately from the cookies reaching the store, so both are awaited. The
    // store is visited only once the hit has been seen.
    ASSERT_TRUE(
        WaitUntil([&] { return server_.Hits("/set") > hits && VisitCookies().size() == 3; }));
    ASSERT_TRUE(manager->SetStoragePath(second));
    EXPECT_TRUE(VisitCookies().empty());
    ASSERT_TRUE(manager->SetStoragePath(first));
    // All three are back after the detour through the second store, including b and c, which were
    // set without Max-Age.
    EXPECT_EQ(VisitCookies().size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(first));

    // A manager of a path of its own sees that store whatever is in force.
    CefRefPtr<CefCookieManager> own = CefCookieManager::CreateManager(second);
    ASSERT_TRUE(own);
    // A manager made for a path stays with it and refuses to move.
    EXPECT_FALSE(own->SetStoragePath(first));
    // VisitCookies asks the global manager, so the same steps are repeated here for this one. The
    // global store in force holds three cookies, so an empty result shows that the second path was
    // read.
    CefRefPtr<CookieCollector> visitor(new CookieCollector());
    auto done = visitor->done_;
    auto seen = visitor->seen_;
    EXPECT_TRUE(own->VisitAllCookies(visitor.get()));
    visitor = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return done->load(); }));
    EXPECT_TRUE(seen->empty());
    // The global manager outlives this test, so it is moved off the folder before that local
    // object goes out of scope.
    ASSERT_TRUE(manager->SetStoragePath(""));
}

}  // namespace

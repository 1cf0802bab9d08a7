// The handler's own decisions, driven as the engine drives them, with a
// stand-in browser behind the engine's interface.
#include "browser/client_handler.h"

#include <gtest/gtest.h>

#include "browser/trusted_pages.h"
#include "browser_test_support.h"

namespace {

using browser_test::Calls;

// Stands in for a frame of the engine. It knows its URL and claims to be the main frame, whatever
// URL it was given. GetBrowser gives null, so the browser has to be handed to the handler as a
// separate argument, as the load test does.
class FakeFrame : public CefFrame {
public:
    explicit FakeFrame(std::string url) : url_(std::move(url)) {}
    void LoadURL(const CefString&) override {}
    void ExecuteJavaScript(const CefString&, const CefString&, int) override {}
    CefString GetURL() override { return url_; }
    bool IsMain() override { return true; }
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void GetSource(CefRefPtr<CefStringVisitor>) override {}

private:
    const std::string url_;
    IMPLEMENT_REFCOUNTING(FakeFrame);
};

// A browser reduced to its window handle. The navigation calls do nothing and the state queries
// give fixed answers. IsPopup is false even for the browser a test calls popup, so the handler can
// tell the two apart only by which one arrived first.
class FakeBrowser : public CefBrowser {
public:
    // The number is only an identity. The tests compare the resulting handle and never use it as a
    // window, so distinct small numbers such as 10 and 20 are enough.
    explicit FakeBrowser(int window) : window_(reinterpret_cast<CefWindowHandle>(window)) {}
    // Each call makes a new frame that the returned reference owns, so two calls give two
    // different objects with the same URL.
    CefRefPtr<CefFrame> GetMainFrame() override { return new FakeFrame("http://main.test/"); }
    CefWindowHandle GetWindowHandle() override { return window_; }
    bool IsPopup() override { return false; }
    CefRefPtr<CefClient> GetClient() override { return nullptr; }
    bool CanGoBack() override { return false; }
    bool CanGoForward() override { return false; }
    void GoBack() override {}
    void GoForward() override {}
    void Reload() override {}
    void ReloadIgnoreCache() override {}
    void StopLoad() override {}
    bool IsLoading() override { return false; }
    void SetZoomLevel(double) override {}
    double GetZoomLevel() override { return 0; }
    void SetFocus(bool) override {}
    void ParentWindowWillClose() override {}
    void CloseBrowser() override {}

private:
    const CefWindowHandle window_;
    IMPLEMENT_REFCOUNTING(FakeBrowser);
};

// Records the reply to a geolocation question. The value starts at -1, so a question left
// unanswered can be told from a refusal, which is 0, and from a grant, which is 1.
class Answer : public CefGeolocationCallback {
public:
    void Continue(bool allow) override { answer = allow ? 1 : 0; }
    int answer = -1;
    IMPLEMENT_REFCOUNTING(Answer);
};

// The handler's callbacks are plain function pointers and cannot carry state, so these write to
// the shared call log. A test that reads the log has to clear it first.
void OnStart() { Calls().Add("start"); }
void OnEnd() { Calls().Add("end"); }
void OnFocus() { Calls().Add("focus"); }

TEST(ClientHandlerTest, LoadsOfClientUrlsAreNotReportedButStillTracked) {
    CefRefPtr<ClientHandler> handler(new ClientHandler("http://start.test/"));
    // Both callbacks are set before the first load, and one handler serves all the rows. A loading
    // state left over from one row would therefore show up in the next.
    handler->onLoadStart = &OnStart;
    handler->onLoadEnd = &OnEnd;
    CefRefPtr<CefBrowser> browser(new FakeBrowser(1));
    const struct {
        const char* url;
        bool reported;
    } cases[] = {
        {"http://store.test/", true},
        {"client://download-game/1", false},
        {"Client://download-game/1", false},
        {"CLIENT://x/", true},  // only the two spellings are held back
        {"about:blank", true},
    };
    for (const auto& c : cases) {
        // Without this, entries of earlier rows would stay in the log and the exact comparison
        // below would fail from the second reported row on.
        Calls().Clear();
        CefRefPtr<CefFrame> frame(new FakeFrame(c.url));
        handler->OnLoadStart(browser, frame);
        EXPECT_TRUE(handler->IsLoading()) << c.url;
        handler->OnLoadEnd(browser, frame, 200);
        EXPECT_FALSE(handler->IsLoading()) << c.url;
        // The comparison covers order and number: a reported load gives exactly start, then end,
        // and a held-back one leaves the log empty.
        const std::vector<std::string> expected =
            c.reported ? std::vector<std::string>{"start", "end"} : std::vector<std::string>{};
        EXPECT_EQ(Calls().Entries(), expected) << c.url;
    }
    EXPECT_EQ(handler->GetStartURL(), "http://start.test/");
}

TEST(ClientHandlerTest, KeepsTheFirstBrowserAndLetsPopupsGo) {
    CefRefPtr<ClientHandler> handler(new ClientHandler(""));
    // Different window numbers let the checks below tell whose handle the handler kept.
    CefRefPtr<CefBrowser> main(new FakeBrowser(10));
    CefRefPtr<CefBrowser> popup(new FakeBrowser(20));
    EXPECT_FALSE(handler->GetBrowser());
    handler->OnAfterCreated(main);
    // The second arrival must not replace the first. After both calls the handler still holds
    // browser 10, and its window handle is that of 10, not 20.
    handler->OnAfterCreated(popup);
    EXPECT_EQ(handler->GetBrowser(), main);
    EXPECT_EQ(handler->GetBrowserWindow(), main->GetWindowHandle());

    // The answer depends on whether the browser is the one the handler kept, so the popup gets the
    // opposite answer from the same call.
    EXPECT_TRUE(handler->DoClose(main));    // goes with its parent
    EXPECT_FALSE(handler->DoClose(popup));  // closes normally
    // Closing a browser the handler does not hold must leave the held one alone. Only the
    // OnBeforeClose for the kept browser, two lines on, empties the reference.
    handler->OnBeforeClose(popup);
    EXPECT_EQ(handler->GetBrowser(), main);
    handler->OnBeforeClose(main);
    EXPECT_FALSE(handler->GetBrowser());
    // The window handle outlives the browser reference: GetBrowser is already empty here, yet
    // GetBrowserWindow still gives the handle made from 10. A handle from the handler is thus no
    // proof that a browser exists.
    EXPECT_EQ(handler->GetBrowserWindow(), main->GetWindowHandle());
}

TEST(ClientHandlerTest, ErrorPagesNameTheEscapedUrlAndTheCode) {
    // This code has a page of its own, which mentions neither the URL nor the number. The other
    // codes tried here get the general page with both.
    EXPECT_EQ(LoadErrorPage(-400, "http://x/"),
              "<html><head><title>Expired Form Data</title></head><body><h1>Expired Form "
              "Data</h1><h2>Your form request has expired. Click reload to re-submit the form "
              "data.</h2></body></html>");
    // All five special characters are escaped, each exactly once. The part 'a&"b"' turns into
    // &#39;a&amp;&quot;b&quot;&#39;. If the ampersand were replaced after the others, the &lt;
    // made from a bracket would be spoiled into &amp;lt;.
    EXPECT_EQ(LoadErrorPage(-105, "http://x/<script>alert('a&\"b\"')</script>"),
              "<html><head><title>Load Failed</title></head><body><h1>Load Failed</h1><h2>Load "
              "page http://x/&lt;script&gt;alert(&#39;a&amp;&quot;b&quot;&#39;)&lt;/script&gt; "
              "failed with error code -105.</h2></body></html>");

    CefRefPtr<ClientHandler> handler(new ClientHandler(""));
    CefString text;
    // The page comes back through the last argument and the return value is true. Browser and
    // frame are null here, so the text has to be built from the code and the URL alone.
    EXPECT_TRUE(handler->OnLoadError(nullptr, nullptr, -102, "http://y/", text));
    EXPECT_EQ(text.ToString(), LoadErrorPage(-102, "http://y/"));
}

TEST(ClientHandlerTest, PrintHeaderAndFooter) {
    CefRefPtr<ClientHandler> handler(new ClientHandler(""));
    CefPrintHandler::HeaderFooter texts;
    // The texts are delivered through the structure even though the call returns false, so the
    // return value says nothing about whether they were filled in.
    EXPECT_FALSE(
        handler->GetPrintHeaderFooter(nullptr, nullptr, "http://p/", "Title", 3, 10, texts));
    EXPECT_EQ(texts.top_left.ToString(), "Title");
    EXPECT_EQ(texts.top_right.ToString(), "http://p/");
    EXPECT_EQ(texts.bottom_center.ToString(), "Page 3 of 10");
    // The three slots the handler has no text for must stay empty, which also catches a text put
    // into the wrong place.
    EXPECT_TRUE(texts.top_center.empty() && texts.bottom_left.empty() &&
                texts.bottom_right.empty());
}

TEST(ClientHandlerTest, DragsOfImagesOutAndLinksOrFilesInAreRefused) {
    CefRefPtr<ClientHandler> handler(new ClientHandler(""));
    // The rows show two separate rules. Starting a drag is cancelled for a file name ending in
    // .png, .jpg or .gif, compared with case, so a.PNG is let go. Entering is refused for a file
    // or a link whatever its name, while a dragged text selection passes both ways.
    const struct {
        CefRefPtr<CefDragData> data;
        bool start_cancelled;
        bool enter_refused;
    } cases[] = {
        {CefDragData::Create(false, false, true, "", "/tmp/a.png", ""), true, true},
        {CefDragData::Create(false, false, true, "", "/tmp/a.jpg", ""), true, true},
        {CefDragData::Create(false, false, true, "", "/tmp/a.gif", ""), true, true},
        {CefDragData::Create(false, false, true, "", "/tmp/a.PNG", ""), false, true},
        {CefDragData::Create(false, false, true, "", "/tmp/a.txt", ""), false, true},
        {CefDragData::Create(false, false, true, "", "/tmp/page.html", ""), false, true},
        {CefDragData::Create(false, true, false, "", "", "selected text"), false, false},
        {CefDragData::Create(true, false, false, "http://l/", "", ""), false, true},
    };
    for (const auto& c : cases) {
        // The same data goes through both calls, since one drag can be judged differently in each
        // direction: a.txt may be dragged out but not in.
        EXPECT_EQ(handler->OnDragStart(nullptr, c.data, DRAG_OPERATION_EVERY), c.start_cancelled)
            << c.data->GetFileName().ToString();
        EXPECT_EQ(handler->OnDragEnter(nullptr, c.data, DRAG_OPERATION_EVERY), c.enter_refused)
            << c.data->GetLinkURL().ToString();
    }
}

TEST(ClientHandlerTest, MenuFocusAndGeolocation) {
    CefRefPtr<ClientHandler> handler(new ClientHandler(""));
    EXPECT_TRUE(handler->OnBeforeMenu(nullptr, CefMenuInfo()));

    Calls().Clear();
    // An unset callback has to be tolerated. The result is false with and without one, so the
    // callback is only told of the focus and does not decide about it.
    EXPECT_FALSE(handler->OnSetFocus(nullptr, FOCUS_SOURCE_SYSTEM));  // no callback yet
    handler->onSetFocus = &OnFocus;
    EXPECT_FALSE(handler->OnSetFocus(nullptr, FOCUS_SOURCE_SYSTEM));
    // One entry after two calls shows that the first call, made before the callback was set,
    // logged nothing.
    EXPECT_EQ(Calls().Entries(), std::vector<std::string>{"focus"});

    // The list of trusted hosts is a process-wide setting, not part of the handler, so it has to
    // be set before the questions are asked.
    SetTrustedWebHosts({"store.test"});
    CefRefPtr<Answer> own(new Answer());
    // The raw pointer is passed while the local reference keeps the object alive, so the answer
    // can be read after the call. It is expected at once, without waiting.
    handler->OnRequestGeolocationPermission(nullptr, "http://store.test/", 1, own.get());
    EXPECT_EQ(own->answer, 1);
    CefRefPtr<Answer> other(new Answer());
    handler->OnRequestGeolocationPermission(nullptr, "http://other.test/", 2, other.get());
    // A refusal must be given explicitly. If the handler merely ignored the question, the value
    // would still be -1.
    EXPECT_EQ(other->answer, 0);
}

// A page of the installation loads into a frame only for a page of the installation under a
// top-level page of its own; other frames and every main-frame load go on.
TEST(ClientHandlerTest, PagesOfTheInstallationAreFramedOnlyByItsOwnPages) {
    SetTrustedWebHosts({"store.test"});
    SetTrustedLocalPage("file:///opt/brightvale/comingsoon.htm");
    CefRefPtr<ClientHandler> handler(new ClientHandler(""));
    // For a trusted URL in a subframe both the initiator and the top page must be the
    // installation's own. An empty initiator, as in the two history rows, leaves the top page to
    // decide: store.test goes on and ads.test is refused. A foreign URL is never refused here, and
    // neither is the main-frame load, even from a foreign link.
    const struct {
        const char* what;
        const char* url;
        const char* initiator;
        const char* top;
        bool main_frame;
        bool refused;
    } cases[] = {
        {"own frame of an own page", "http://store.test/a", "http://store.test",
         "http://store.test/", false, false},
        {"own page framed by a foreign frame", "http://store.test/a", "http://ads.test",
         "http://store.test/", false, true},
        {"own page in a foreign page", "http://store.test/a", "http://store.test",
         "http://ads.test/", false, true},
        {"own page framed by a foreign page", "http://store.test/a", "http://ads.test",
         "http://ads.test/", false, true},
        {"history of an own page", "http://store.test/a", "", "http://store.test/", false, false},
        {"history of a foreign page", "http://store.test/a", "", "http://ads.test/", false, true},
        {"own page in the local page", "http://store.test/a", "file://",
         "file:///opt/brightvale/comingsoon.htm", false, false},
        {"foreign frame of a foreign page", "http://ads.test/x", "http://ads.test",
         "http://ads.test/", false, false},
        {"foreign frame of an own page", "http://ads.test/x", "http://store.test",
         "http://store.test/", false, false},
        {"own page from a foreign link", "http://store.test/a", "http://ads.test",
         "http://ads.test/", true, false},
    };
    for (const auto& c : cases) {
        CefRefPtr<CefRequest> request = CefRequest::CreateRequest();
        request->SetURL(c.url);
        request->SetInitiator(c.initiator);
        // The top-level page travels in the first-party field of the request, as a full URL,
        // whereas the initiator is an origin without a path.
        request->SetFirstPartyForCookies(c.top);
        // True means the load is refused. The browser argument is null, so the decision rests on
        // the request and the main-frame flag.
        EXPECT_EQ(handler->OnBeforeBrowse(nullptr, request, c.main_frame), c.refused) << c.what;
    }
    // The local page is process-wide as well. Emptying it keeps later tests in the same process
    // from trusting this path.
    SetTrustedLocalPage("");
}

}  // namespace

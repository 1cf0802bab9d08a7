#include "browser/client_scheme.h"

#include <gtest/gtest.h>

#include "browser/trusted_pages.h"
#include "browser_test_support.h"
#include "platform/cef/cef_request.h"

namespace {

using browser_test::Calls;

// The first word tells which callback ran and the rest is the URL it was handed, so one log entry
// checks both the choice and the argument.
void OnRouteDownload(const char* url) { Calls().Add(std::string("route-download ") + url); }
void OnRouteCheck(const char* url) { Calls().Add(std::string("route-check ") + url); }
void OnRouteEmpty(const char* url) { Calls().Add(std::string("route-empty ") + url); }
void OnFirstOpen(const char* url) { Calls().Add(std::string("first ") + url); }
void OnSecondOpen(const char* url) { Calls().Add(std::string("second ") + url); }

// An origin with no path and a port of its own. Tests append a path to make a top-level page of
// it, and the port has to match for the page to be trusted.
const char kStore[] = "http://store.test:8080";
const char kLocalPage[] = "file:///opt/brightvale/comingsoon.htm";

class ClientSchemeTest : public testing::Test {
protected:
    void SetUp() override {
        SetTrustedWebHosts({"store.test:8080"});
        SetTrustedLocalPage(kLocalPage);
        // Registered anew for each test, because one test empties the process-wide table and puts
        // back only one of these names.
        RegisterSchemeCallback("route-download", &OnRouteDownload);
        RegisterSchemeCallback("route-check", &OnRouteCheck);
        Calls().Clear();
    }

    // What the factory makes of a request, run as the engine runs it.
    void Request(const std::string& url, const std::string& initiator = kStore,
                 const std::string& first_party = std::string(kStore) + "/page",
                 const std::string& redirect_origin = "") {
        // The default arguments describe an accepted request: a store page asking from its own
        // top-level page without a redirect. A test therefore varies only the part it is about.
        CefRefPtr<CefRequest> request = CefRequest::CreateRequest();
        request->SetURL(url);
        request->SetInitiator(initiator);
        request->SetFirstPartyForCookies(first_party);
        request->SetRedirectOrigin(redirect_origin);
        ClientSchemeHandlerFactory factory(&SchemeCallbacks());
        CefRefPtr<CefSchemeHandler> handler = factory.Create(nullptr, "client", request);
        // No handler is a valid outcome and simply leaves the log as it was, so callers judge a
        // request by the log alone. A handler that is made must return false from ProcessRequest.
        if (handler) {
            EXPECT_FALSE(handler->ProcessRequest(request, nullptr));
        }
    }
};

TEST_F(ClientSchemeTest, CommandNameBeforeTheSlashPicksTheCallback) {
    const struct {
        const char* url;
        const char* call;  // empty: nothing runs
    } cases[] = {
        {"client://route-download/42", "route-download client://route-download/42"},
        {"client://route-download/", "route-download client://route-download/"},
        {"client://route-download/a/b?c=d", "route-download client://route-download/a/b?c=d"},
        {"client://route-check", ""},  // no slash after the name
        {"client://route-check?x=1", ""},
        {"client://Route-Download/1", ""},  // names match exactly
        {"client://unknown/1", ""},
        {"client:///empty", ""},  // empty name, none registered
        {"client://", ""},
        {"other://route-download/1", ""},
    };
    for (const auto& c : cases) {
        Calls().Clear();
        Request(c.url);
        // Tests the first character of the expected call: an empty string stands for an empty log,
        // not for one empty entry.
        const std::vector<std::string> expected =
            *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{};
        EXPECT_EQ(Calls().Entries(), expected) << c.url;
    }
}

TEST_F(ClientSchemeTest, RegistrationRulesForNames) {
    RegisterSchemeCallback("route-open", &OnFirstOpen);
    // A second registration of a name replaces the first, so the request below logs only the
    // second callback.
    RegisterSchemeCallback("route-open", &OnSecondOpen);
    // A null callback is reported as accepted but does not remove or replace what is registered:
    // the request that follows still reaches the second one.
    EXPECT_TRUE(RegisterSchemeCallback("route-open", nullptr));  // ignored
    Request("client://route-open/x");
    EXPECT_EQ(Calls().Entries(), std::vector<std::string>{"second client://route-open/x"});

    // The empty name is a name like any other (kept out of the process-wide table).
    Calls().Clear();
    // The factory works on a pointer to this table, so the table has to live at least as long as
    // the factory and its handlers.
    SchemeCallbackTable table;
    table.Set("", &OnRouteEmpty);
    // Built by hand because the fixture's own request function always uses the process-wide table.
    CefRefPtr<CefRequest> request = CefRequest::CreateRequest();
    request->SetURL("client:///empty");
    request->SetInitiator(kStore);
    request->SetFirstPartyForCookies(std::string(kStore) + "/page");
    ClientSchemeHandlerFactory factory(&table);
    CefRefPtr<CefSchemeHandler> handler = factory.Create(nullptr, "client", request);
    // Stops the test here if there is no handler, since the next line calls through it.
    ASSERT_TRUE(handler);
    EXPECT_FALSE(handler->ProcessRequest(request, nullptr));
    EXPECT_EQ(Calls().Entries(), std::vector<std::string>{"route-empty client:///empty"});
}

TEST_F(ClientSchemeTest, OnlyTheInstallationsPagesAreHeard) {
    const struct {
        const char* initiator;
        const char* first_party;
        bool heard;
    } cases[] = {
        {"http://store.test:8080", "http://store.test:8080/a", true},
        {"https://store.test:8080", "https://store.test:8080/a", true},
        {"http://STORE.test:8080", "http://store.test:8080/a", true},
        {"http://store.test", "http://store.test/a", false},           // other port
        {"http://evil.test:8080", "http://store.test:8080/a", false},  // a foreign frame
        {"http://store.test:8080", "http://evil.test/", false},        // ours in a foreign page
        {"http://store.test:8080", "", false},                         // no top-level page
        {"http://store.test:8080", kLocalPage, true},                  // ours in the local page
        {"http://store.test.evil:8080", "http://x/", false},
        {"", "", false},  // no page
        {"null", "http://store.test:8080/", false},
        {"file://", kLocalPage, true},
        {"file://", "file:///opt/brightvale//comingsoon.htm#top", true},
        {"file://", "file:///opt/brightvale/other.htm", false},
        {"file://", "http://store.test:8080/", false},
    };
    for (const auto& c : cases) {
        Calls().Clear();
        Request("client://route-download/1", c.initiator, c.first_party);
        // The count must be exactly one or zero, so a command run twice for one request would fail
        // as well.
        EXPECT_EQ(Calls().Entries().size(), c.heard ? 1u : 0u)
            << c.initiator << " in " << c.first_party;
    }
}

TEST_F(ClientSchemeTest, OnlyOurOwnServersMayRedirectToACommand) {
    const struct {
        const char* redirect_origin;
        bool heard;
    } cases[] = {
        {"", true},  // the page asked itself
        {"http://store.test:8080", true},
        {"https://store.test:8080", true},
        {"http://ads.test", false},
        {"http://store.test", false},  // another port
    };
    for (const auto& c : cases) {
        Calls().Clear();
        // Initiator and top-level page stay trusted in every row, which leaves the redirect origin
        // as the only thing that can stop the command.
        Request("client://route-download/1", kStore, std::string(kStore) + "/page",
                c.redirect_origin);
        EXPECT_EQ(Calls().Entries().size(), c.heard ? 1u : 0u) << c.redirect_origin;
    }
}

TEST_F(ClientSchemeTest, AnEmptiedTableRunsNothingUntilRegisteredAgain) {
    // This empties the process-wide table while the pages stay trusted, so the silence that
    // follows comes from the missing callback.
    ClearSchemeCallbacks();
    Request("client://route-download/1");
    EXPECT_TRUE(Calls().Entries().empty());
    RegisterSchemeCallback("route-download", &OnRouteDownload);
    Request("client://route-download/2");
    // Only /2 is logged: the command sent while the table was empty is dropped, not kept for a
    // later registration.
    EXPECT_EQ(Calls().Entries(),
              std::vector<std::string>{"route-download client://route-download/2"});
}

TEST(TrustedPagesTest, HostEntriesStandForSchemeHostAndPort) {
    SetTrustedWebHosts({"plain.test", "ported.test:81", "https://secure.test", "http://base.test/x",
                        "[::1]:9000", "", "bad:port"});
    // The origins are held to a stricter form than the entries: a missing scheme, a scheme other
    // than http or https, or a user name before the host makes them untrusted.
    const struct {
        const char* origin;
        bool trusted;
    } cases[] = {
        {"http://plain.test", true},     {"https://plain.test", true},
        {"http://plain.test:80", true},  {"http://plain.test:8080", false},
        {"http://ported.test:81", true}, {"http://ported.test", false},
        {"https://secure.test", true},   {"http://secure.test", false},
        {"http://base.test/page", true}, {"https://base.test", false},
        {"http://[::1]:9000", true},     {"http://user@plain.test", false},
        {"ftp://plain.test", false},     {"plain.test", false},
        {"http://bad", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsTrustedWebOrigin(c.origin), c.trusted) << c.origin;
    // Setting a list replaces the former one, so an empty list withdraws the trust plain.test had
    // a moment ago.
    SetTrustedWebHosts({});
    EXPECT_FALSE(IsTrustedWebOrigin("http://plain.test"));
}

TEST(TrustedPagesTest, TheLocalPageIsComparedAfterDecoding) {
    // The page is set with a plain space while the engine's form has %20, and the two must match
    // once decoded.
    SetTrustedLocalPage("file:///opt/Bright Vale/comingsoon.htm");
    EXPECT_TRUE(IsTrustedPage("file://", "file:///opt/Bright%20Vale/comingsoon.htm"));
    // The whole path counts: comingsoon.html begins with the trusted path but is another file.
    EXPECT_FALSE(IsTrustedPage("file://", "file:///opt/Bright%20Vale/comingsoon.html"));
    SetTrustedLocalPage("");
    // An empty setting means no local page. It must not match a request whose top-level page is
    // empty too.
    EXPECT_FALSE(IsTrustedPage("file://", ""));
}

}  // namespace

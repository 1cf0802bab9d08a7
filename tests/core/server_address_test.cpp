#include "core/server_address.h"

#include <cstdlib>

#include "core/http.h"
#include "core/settings_key.h"
#include "foundation_env.h"
#include "gtest/gtest.h"

namespace {

using test_world::Scratch;

TEST(ServerAddressTest, ValuesBecomeBaseAddresses) {
    struct Case {
        const char* value;
        ServerScheme scheme;
        const char* base;
    } cases[] = {
        {"127.0.0.1:8081", ServerScheme::kHttp, "http://127.0.0.1:8081"},
        {"passport.example", ServerScheme::kHttps, "https://passport.example"},
        {"[::1]:9000", ServerScheme::kHttp, "http://[::1]:9000"},
        // A value with its own scheme is the base address, whatever the caller's scheme.
        {"https://127.0.0.1:8443", ServerScheme::kHttp, "https://127.0.0.1:8443"},
        {"http://store.example", ServerScheme::kHttps, "http://store.example"},
        {"HTTP://Store.example:80/", ServerScheme::kHttps, "HTTP://Store.example:80"},
        {"http://127.0.0.1:81/prefix//", ServerScheme::kHttp, "http://127.0.0.1:81/prefix"},
        // Nothing a request could be sent to.
        {"", ServerScheme::kHttp, ""},
        {"http://", ServerScheme::kHttp, ""},
        {"https:///path", ServerScheme::kHttp, ""},
        {"host/path", ServerScheme::kHttp, ""},
        {"ftp://host", ServerScheme::kHttp, ""},
        {"file:///etc/passwd", ServerScheme::kHttp, ""},
        {"user@host", ServerScheme::kHttp, ""},
        {"http://user@evil.example", ServerScheme::kHttp, ""},
        {"host?x=1", ServerScheme::kHttp, ""},
        {"http://host/?x=1", ServerScheme::kHttp, ""},
        {"host name", ServerScheme::kHttp, ""},
        {" host", ServerScheme::kHttp, ""},
        {"host\n", ServerScheme::kHttp, ""},
        {":8080", ServerScheme::kHttp, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServerBaseAddressFromValue(c.value, c.scheme), c.base) << c.value;
    }
}

TEST(ServerAddressTest, SettingsGiveTheAddressAndAMissingOneFailsTheRequest) {
    Scratch env;
    ASSERT_TRUE(SetSettingValue("store_server", "127.0.0.1:8082"));
    ASSERT_TRUE(SetSettingValue("passport_server", "https://127.0.0.1:8443/"));
    EXPECT_EQ(ServerBaseAddress("store_server", ServerScheme::kHttp), "http://127.0.0.1:8082");
    EXPECT_EQ(ServerUrl("store_server", ServerScheme::kHttp, "/api/version"),
              "http://127.0.0.1:8082/api/version");
    EXPECT_EQ(ServerUrl("passport_server", ServerScheme::kHttps, "/sso/gettoken"),
              "https://127.0.0.1:8443/sso/gettoken");

    EXPECT_EQ(ServerBaseAddress("download_server", ServerScheme::kHttp), "");
    std::string url =
        ServerUrl("download_server", ServerScheme::kHttp, "/client/qor_main_setup.exe");
    EXPECT_EQ(url, "");
    char* reply = nullptr;
    EXPECT_EQ(CurlGet(url.c_str(), &reply), 0u);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(CurlPost(url.c_str(), "json={}", &reply), kCurlPostFailed);
    EXPECT_EQ(reply, nullptr);
}

// Only the installation's own servers may get the session id; a download address can name
// any host.
TEST(ServerAddressTest, OnlyTheInstallationsServersAreItsOwn) {
    Scratch env;
    ASSERT_TRUE(SetSettingValue("download_server", "127.0.0.1:8081"));
    ASSERT_TRUE(SetSettingValue("store_server", "https://Store.example/shop"));
    ASSERT_TRUE(SetSettingValue("passport_web_host", "[::1]:9000"));
    const struct {
        const char* url;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:8081/games/g.torrent?uuid=g", true},
        {"https://127.0.0.1:8081/games/g.torrent?uuid=g", true},
        {"http://127.0.0.1:8081?uuid=g", true},
        {"https://store.example/g?x=1", true},
        {"HTTPS://STORE.EXAMPLE/other/path", true},
        {"http://[::1]:9000/", true},
        {"http://127.0.0.1:9999/games/g.torrent?uuid=g", false},  // another local server
        {"http://127.0.0.1/games/g.torrent?uuid=g", false},
        {"http://127.0.0.1:80811/x", false},
        {"http://127.0.0.1:8081.evil.example/x", false},
        {"http://127.0.0.1:8081@evil.example/x", false},
        {"http://evil.example/?u=http://127.0.0.1:8081/", false},
        {"http://store.example/g", false},  // the setting fixes https
        {"http://evil.example/127.0.0.1:8081", false},
        {"127.0.0.1:8081/games", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsInstallationServerUrl(c.url), c.own) << c.url;
}

}  // namespace

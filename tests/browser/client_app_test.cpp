/*
 * Checks how command-line switches become engine settings, browser settings and a proxy answer,
 * and how a cookie folder's name is made from any text. Most tests parse a line of text, fill a
 * fresh settings object from it and compare the fields with a table of expected values. The proxy
 * is different: filling the settings leaves it in the shared client app, whose proxy handler is
 * asked afterwards, so the order of those two calls matters. The start-up test instead reads what
 * the test program's main has already set up, and the folder tests rely on the cache folder given
 * there.
 */
#include "browser/client_app.h"

#include <gtest/gtest.h>

#include "browser_test_support.h"
#include "core/md5.h"

namespace {

// The texts passed here begin with "service", which stands where a command line has its program
// name; the switches follow it.
CefRefPtr<CefCommandLine> Line(const std::string& text) {
    CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
    line->InitFromString(text);
    return line;
}

// Each call starts from a default object, so no field carries over from one case to the next.
CefSettings Settings(const std::string& text) {
    CefSettings settings;
    FillCefSettings(Line(text), settings);
    return settings;
}

CefProxyInfo ProxyOf(const std::string& text) {
    // The returned settings are not needed; the call is made because it hands the proxy switches
    // to the client app that is asked below.
    Settings(text);
    CefProxyInfo proxy;
    // The marker shows whether the handler wrote a list at all: if it is still there afterwards,
    // the list was left alone.
    proxy.proxyList = "unset";
    GetClientApp()->GetProxyHandler()->GetProxyForUrl("http://any.example/", proxy);
    return proxy;
}

TEST(CefSettingsTest, LogSeverityWordsAndEverythingElse) {
    // Words are matched exactly, in lower case. A missing, empty or unknown word gives 2, the same
    // as "error", so "WARNING" ends up at 2 and not at 1.
    const struct {
        const char* line;
        int severity;
    } cases[] = {
        {"service", 2},
        {"service --log-severity=verbose", -1},
        {"service --log-severity=info", 0},
        {"service --log-severity=warning", 1},
        {"service --log-severity=error", 2},
        {"service --log-severity=error-report", 3},
        {"service --log-severity=disable", 99},
        {"service --log-severity=WARNING", 2},
        {"service --log-severity=loud", 2},
        {"service --log-severity=", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(Settings(c.line).log_severity, c.severity) << c.line;
}

TEST(CefSettingsTest, GraphicsImplementationAndNumbers) {
    // An unknown graphics word gives 0, like no switch. Quotas are read from their leading number:
    // "+42" gives 42, "12abc" gives 12, and "abc", an empty value or a switch without a value
    // gives 0.
    const struct {
        const char* line;
        int graphics;
        unsigned int local_quota;
        unsigned int session_quota;
    } cases[] = {
        {"service", 0, 0, 0},
        {"service --graphics-implementation=angle-command-buffer", 1, 0, 0},
        {"service --graphics-implementation=desktop", 2, 0, 0},
        {"service --graphics-implementation=desktop-command-buffer", 3, 0, 0},
        {"service --graphics-implementation=opengl", 0, 0, 0},
        {"service --local-storage-quota=5000 --session-storage-quota=+42", 0, 5000, 42},
        {"service --local-storage-quota=12abc --session-storage-quota=abc", 0, 12, 0},
        {"service --local-storage-quota= --session-storage-quota", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const CefSettings s = Settings(c.line);
        EXPECT_EQ(s.graphics_implementation, c.graphics) << c.line;
        EXPECT_EQ(s.local_storage_quota, c.local_quota) << c.line;
        EXPECT_EQ(s.session_storage_quota, c.session_quota) << c.line;
    }
}

TEST(CefSettingsTest, TextsAndFlagsComeFromTheirSwitches) {
    const CefSettings none = Settings("service");
    EXPECT_FALSE(none.multi_threaded_message_loop);
    EXPECT_FALSE(none.pack_loading_disabled);
    EXPECT_TRUE(none.cache_path.empty() && none.user_agent.empty() && none.locale.empty());

    // The value of --javascript-flags itself begins with dashes; it has to stay a value and not be
    // taken for a switch of its own.
    const CefSettings s = Settings(
        "service --multi-threaded-message-loop --pack-loading-disabled --cache-path=/c "
        "--user-agent=UA --product-version=PV --locale=zh-CN --log-file=/l.log "
        "--javascript-flags=--expose-gc --resources-dir-path=/r --locales-dir-path=/loc");
    EXPECT_TRUE(s.multi_threaded_message_loop);
    EXPECT_TRUE(s.pack_loading_disabled);
    EXPECT_EQ(s.cache_path.ToString(), "/c");
    EXPECT_EQ(s.user_agent.ToString(), "UA");
    EXPECT_EQ(s.product_version.ToString(), "PV");
    EXPECT_EQ(s.locale.ToString(), "zh-CN");
    EXPECT_EQ(s.log_file.ToString(), "/l.log");
    EXPECT_EQ(s.javascript_flags.ToString(), "--expose-gc");
    EXPECT_EQ(s.resources_dir_path.ToString(), "/r");
    EXPECT_EQ(s.locales_dir_path.ToString(), "/loc");
}

TEST(CefSettingsTest, ProxyNeedsBothTypeAndConfiguration) {
    // A proxy is used only for a known type that comes with a configuration; anything else means a
    // direct connection. For "pac" the configuration is the script text, handed over in the list.
    // The direct case after it also shows that a new command line replaces the earlier proxy,
    // since the script must not turn up again.
    const struct {
        const char* line;
        cef_proxy_type_t type;
        const char* list;  // "unset": the answer leaves the list alone
    } cases[] = {
        {"service", PROXY_TYPE_DIRECT, "unset"},
        {"service --proxy-type=named", PROXY_TYPE_DIRECT, "unset"},
        {"service --proxy-type=named --proxy-config=proxy:3128", PROXY_TYPE_NAMED, "proxy:3128"},
        {"service --proxy-type=pac --proxy-config=function(){}", PROXY_TYPE_PAC_STRING,
         "function(){}"},
        {"service --proxy-type=direct --proxy-config=proxy:3128", PROXY_TYPE_DIRECT, "unset"},
        {"service --proxy-type=socks --proxy-config=proxy:1080", PROXY_TYPE_DIRECT, "unset"},
    };
    for (const auto& c : cases) {
        const CefProxyInfo proxy = ProxyOf(c.line);
        EXPECT_EQ(proxy.proxyType, c.type) << c.line;
        EXPECT_EQ(proxy.proxyList.ToString(), c.list) << c.line;
    }
}

TEST(CefSettingsTest, BrowserSettingsTakeTheirSwitchesAndNothingElse) {
    CefBrowserSettings none;
    FillBrowserSettings(Line("service"), none);
    // Without switches the flags looked at here stay off and the frame rate stays 0.
    EXPECT_FALSE(none.javascript_disabled || none.webgl_disabled || none.fullscreen_enabled);
    EXPECT_EQ(none.animation_frame_rate, 0);

    CefBrowserSettings all;
    // The adjacent literals join into one text, so each piece but the last must end in a space, or
    // two switches would run together into one.
    FillBrowserSettings(
        Line("service --drag-drop-disabled --load-drops-disabled --history-disabled "
             "--animation-frame-rate=30 --remote-fonts-disabled --default-encoding=GBK "
             "--encoding-detector-enabled --javascript-disabled "
             "--javascript-open-windows-disallowed --javascript-close-windows-disallowed "
             "--javascript-access-clipboard-disallowed --dom-paste-disabled "
             "--caret-browsing-enabled --java-disabled --plugins-disabled "
             "--universal-access-from-file-urls-allowed --file-access-from-file-urls-allowed "
             "--web-security-disabled --xss-auditor-enabled --image-load-disabled "
             "--shrink-standalone-images-to-fit --site-specific-quirks-disabled "
             "--text-area-resize-disabled --page-cache-disabled --tab-to-links-disabled "
             "--hyperlink-auditing-disabled --user-style-sheet-enabled "
             "--user-style-sheet-location=/u.css --author-and-user-styles-disabled "
             "--local-storage-disabled --databases-disabled --application-cache-disabled "
             "--webgl-disabled --accelerated-compositing-enabled --accelerated-layers-disabled "
             "--accelerated-video-disabled --accelerated-2d-canvas-disabled "
             "--accelerated-painting-disabled --accelerated-filters-disabled "
             "--accelerated-plugins-disabled --developer-tools-disabled --fullscreen-enabled"),
        all);
    // The flags stand in the order of the switches above, without the three switches that take a
    // value. A failure prints only the index, counted from 0: "flag 5" is javascript_disabled. A
    // new flag needs both its switch above and its entry here.
    const bool flags[] = {
        all.drag_drop_disabled,
        all.load_drops_disabled,
        all.history_disabled,
        all.remote_fonts_disabled,
        all.encoding_detector_enabled,
        all.javascript_disabled,
        all.javascript_open_windows_disallowed,
        all.javascript_close_windows_disallowed,
        all.javascript_access_clipboard_disallowed,
        all.dom_paste_disabled,
        all.caret_browsing_enabled,
        all.java_disabled,
        all.plugins_disabled,
        all.universal_access_from_file_urls_allowed,
        all.file_access_from_file_urls_allowed,
        all.web_security_disabled,
        all.xss_auditor_enabled,
        all.image_load_disabled,
        all.shrink_standalone_images_to_fit,
        all.site_specific_quirks_disabled,
        all.text_area_resize_disabled,
        all.page_cache_disabled,
        all.tab_to_links_disabled,
        all.hyperlink_auditing_disabled,
        all.user_style_sheet_enabled,
        all.author_and_user_styles_disabled,
        all.local_storage_disabled,
        all.databases_disabled,
        all.application_cache_disabled,
        all.webgl_disabled,
        all.accelerated_compositing_enabled,
        all.accelerated_layers_disabled,
        all.accelerated_video_disabled,
        all.accelerated_2d_canvas_disabled,
        all.accelerated_painting_disabled,
        all.accelerated_filters_disabled,
        all.accelerated_plugins_disabled,
        all.developer_tools_disabled,
        all.fullscreen_enabled,
    };
    for (std::size_t i = 0; i < std::size(flags); ++i) EXPECT_TRUE(flags[i]) << "flag " << i;
    EXPECT_EQ(all.animation_frame_rate, 30);
    EXPECT_EQ(all.default_encoding.ToString(), "GBK");
    EXPECT_EQ(all.user_style_sheet_location.ToString(), "/u.css");
}

// The program's own start (this test program's main) reads no switch at all.
TEST(CefSettingsTest, StartUpGivesTheFixedAgentTheCacheFolderAndADirectConnection) {
    EXPECT_TRUE(CefInitialized);
    // This one is an ASSERT because the next line uses the pointer; going on with a null one would
    // crash the program instead of failing the test.
    ASSERT_TRUE(GetAppCommandLine());
    EXPECT_FALSE(GetAppCommandLine()->HasSwitches());
    // These values cannot come from switches: a line without any, as in Settings("service"),
    // leaves the agent and cache path empty and the threaded message loop off, while here all
    // three are set.
    const CefSettings settings = GetCefSettings();
    EXPECT_EQ(settings.user_agent.ToString(), "Qel-Browser/v1.0");
    EXPECT_EQ(settings.cache_path.ToString(), browser_test::TestCacheDir());
    EXPECT_EQ(settings.log_severity, LOGSEVERITY_ERROR);
    EXPECT_TRUE(settings.multi_threaded_message_loop);
    CefBrowserSettings browser;
    FillBrowserSettings(browser);
    EXPECT_FALSE(browser.javascript_disabled);
}

TEST(CefSettingsTest, EveryCookieFolderNameHasAFolderOfItsOwn) {
    // With 300 characters the name is longer than the 255 that common file systems allow for one
    // folder, so a digest of fixed length has to stand in for it.
    const std::string long_name(300, 'x');
    // Letters, digits, "_" and "-" stay as they are, and the other bytes here become "%" and two
    // capital hex digits. So "../x" becomes "%2E%2E%2Fx", one plain folder name that cannot lead
    // out of the cache folder, and the last short name gives three escapes, one for each byte. An
    // empty name has nothing to escape and takes the digest form. "%md5-" cannot be mistaken for
    // an escape, because "m" is not a hex digit.
    const struct {
        std::string name;
        std::string folder;
    } cases[] = {
        {"alice", "alice"},
        {"Bob_2-x", "Bob_2-x"},
        {"", "%md5-d41d8cd98f00b204e9800998ecf8427e"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"../x", "%2E%2E%2Fx"},
        {"tab\there", "tab%09here"},
        {"a%2Fb", "a%252Fb"},  // an escape in the name is escaped too: no two names meet
        {"\xE5\xBC\xA0", "%E5%BC%A0"},
        {long_name, "%md5-" + Md5Digest(long_name).HexDigest()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CookieFolderName(c.name), c.folder) << c.name;
        // The same folder name must also be the last part of the full path, directly under the
        // test program's cache folder.
        EXPECT_EQ(BrowserCacheSubDir(c.name), browser_test::TestCacheDir() + "/" + c.folder)
            << c.name;
    }
}

}  // namespace

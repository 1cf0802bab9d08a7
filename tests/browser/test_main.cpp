// The browser starts as a program starts it: folders first, the engine before
// the QApplication, the client:// scheme after; one QApplication serves all.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>

#include "browser/cef_web_browser.h"
#include "browser/client_app.h"
#include "browser/client_scheme.h"
#include "browser_test_support.h"
#include "engine_test_support.h"

namespace {

std::string& CacheDir() {
    static std::string dir;
    return dir;
}

}  // namespace

namespace browser_test {

std::string TestCacheDir() { return CacheDir(); }

std::string TestCacheSubDir(std::string_view name) {
    const std::string dir = CacheDir() + "/" + std::string(name);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

}  // namespace browser_test

int main(int argc, char** argv) {
    engine_test::PrepareEngineEnvironment();
    testing::InitGoogleTest(&argc, argv);
    // A child run of this program shares its parent's cache folder.
    engine_test::TempDir own_cache;
    const char* shared = std::getenv("QOR_BROWSER_TEST_CACHE");
    CacheDir() = shared && *shared ? shared : own_cache.path();

    // A child run as a program that wired nothing up leaves the layer to its defaults.
    if (!std::getenv("QOR_BROWSER_TEST_UNWIRED")) {
        SetBrowserFolderHooks(&browser_test::TestCacheDir, &browser_test::TestCacheSubDir);
    }
    InitializeCef();
    int result = 0;
    {
        QApplication app(argc, argv);
        if (!RegisterClientScheme()) return 1;
        result = RUN_ALL_TESTS();
        GetWebBrowser()->Close();
        ShutdownCef();
        // A child run ends here, at once: what the engine kept must be on
        // disk when it has shut down.
        if (shared && *shared) std::_Exit(result);
    }
    return result;
}

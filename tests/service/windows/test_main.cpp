// The service's windows start as the service starts them: the browser's folders first, the
// engine, the application object, the client:// scheme and the registration page's
// commands; one application serves all tests.
#include <gtest/gtest.h>

#include <QApplication>

#include "browser/cef_web_browser.h"
#include "browser/client_app.h"
#include "browser/client_scheme.h"
#include "engine_test_support.h"
#include "platform/duilib/duilib.h"
#include "service/ui/register_window_wnd.h"

namespace {

engine_test::TempDir* cache_dir = nullptr;

std::string CacheDir() { return cache_dir->path(); }
std::string CacheSubDir(std::string_view name) {
    const std::string dir = cache_dir->path() + "/" + std::string(name);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

}  // namespace

int main(int argc, char** argv) {
    engine_test::PrepareEngineEnvironment();
    testing::InitGoogleTest(&argc, argv);
    engine_test::TempDir cache;
    cache_dir = &cache;
    SetBrowserFolderHooks(&CacheDir, &CacheSubDir);
    InitializeCef();
    int result = 0;
    {
        QApplication app(argc, argv);
        DuiLib::CPaintManagerUI::SetInstance(nullptr);
        DuiLib::CPaintManagerUI::SetResourcePath(QOR_SERVICE_SKIN_DIR);
        DuiLib::CPaintManagerUI::SetResourceZip("service.ui");
        if (!RegisterClientScheme() || !RegisterRegistrationPageCommands()) return 1;
        result = RUN_ALL_TESTS();
        GetWebBrowser()->Close();
        ShutdownCef();
    }
    return result;
}

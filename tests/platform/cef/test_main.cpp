// The engine needs its schemes registered before the QApplication exists, and
// one QApplication serves the whole program.
#include <gtest/gtest.h>

#include <QApplication>

#include "engine_test_support.h"
#include "platform/cef/cef_app.h"

namespace {

class TestApp : public CefApp {
public:
    void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) override {
        registrar->AddCustomScheme("qortest", true, false, false);
    }
    IMPLEMENT_REFCOUNTING(TestApp);
};

}  // namespace

int main(int argc, char** argv) {
    engine_test::PrepareEngineEnvironment();
    testing::InitGoogleTest(&argc, argv);
    CefSettings settings;
    settings.user_agent = "qor-engine-tests";
    CefInitialize(settings, new TestApp());
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
        CefShutdown();
    }
    return result;
}

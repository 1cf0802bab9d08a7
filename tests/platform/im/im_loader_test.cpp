// Loading libIM.so the way programs do, and failing cleanly when it is not usable.

#include <fstream>

#include "im_test_support.h"

namespace im_test {
namespace {

TEST(ImLoaderTest, LibraryPathIsBesideTheProgram) {
    std::string path = im::ImLibraryPath();
    EXPECT_EQ(path, im::ProgramFolder() + "/libIM.so");
    EXPECT_EQ(fs::path(path).parent_path(), fs::canonical("/proc/self/exe").parent_path());
}

TEST(ImLoaderTest, UnusableLibrariesFailWithAReason) {
    fs::path folder = fs::temp_directory_path() / ("qor-im-loader-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "libIM.so") << "not a library";

    struct Case {
        std::string path;
        bool loads;  // else only the export is missing
    };
    const Case cases[] = {
        {(folder / "missing" / "libIM.so").string(), false},
        {(folder / "libIM.so").string(), false},
        {"libIM.so", false},  // never searched for in the system's library paths
        {"", false},
        {QOR_IM_NO_EXPORT_LIBRARY, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        im::ImLibrary library;
        EXPECT_EQ(library.Load(c.path), c.loads);
        EXPECT_EQ(library.loaded(), c.loads);
        EXPECT_EQ(library.FindCreateImCoreSDK(), nullptr);
        EXPECT_FALSE(library.error().empty());
    }
    fs::remove_all(folder);
}

TEST(ImLoaderTest, LoadsTheLibraryAndMakesAnSdk) {
    for (int round = 0; round < 2; ++round) {  // a second load after a free works too
        im::ImLibrary library;
        ASSERT_TRUE(library.Load(QOR_IM_LIBRARY)) << library.error();
        CreateImCoreSDKFunction* create = library.FindCreateImCoreSDK();
        ASSERT_NE(create, nullptr);
        ImCoreSDK* sdk = nullptr;
        create(&sdk);
        ASSERT_NE(sdk, nullptr);
        EXPECT_TRUE(sdk->SetCallback(&EventLog::Callback));
        sdk->Logout();  // nothing to end
        sdk->FreeString(u"not from the SDK");
        sdk->Shutdown();
        sdk->Release();
    }
}

}  // namespace
}  // namespace im_test

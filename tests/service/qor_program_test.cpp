// The real qor program, offscreen, in an installation of its own (qor_program_harness.h):
// its first start, its upgrade-only mode, a start with cached credentials and its shut-down
// on SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/single_instance.h"
#include "tests/service/qor_program_harness.h"

namespace qor_program_test {
namespace {

constexpr char kServiceMutex[] = "d1abfef7-846a-438e-86a3-dcd5b0a6c1fb";
// What a signalled program may take to end, joins included.
constexpr auto kExitBound = 10s;
// Start-up with the browser engine, on a loaded machine.
constexpr auto kStartBound = 20s;

TEST(QorProgramTest, FirstStartWritesTheSettingsAndReportsTheInstallASecondLeavesThem) {
    QorWorld world;
    ASSERT_TRUE(world.ready());
    ASSERT_EQ(GetSettingValue("service"), "");
    {
        QorRun& first = world.Start({"-s"});
        ASSERT_TRUE(first.WaitTrace("tray ready", kStartBound)) << first.Trace();
        EXPECT_EQ(GetSettingValue("install_dir"), world.install().string() + "/");
        EXPECT_EQ(GetSettingValue("service"), "qor");
        EXPECT_EQ(GetSettingValue("browser"), "qorclient");
        EXPECT_TRUE(WaitUntil(
            [&] {
                auto types = world.PlatformLogTypes();
                return std::count(types.begin(), types.end(), "ins") == 1;
            },
            5s));
        first.Signal(SIGTERM);
        EXPECT_EQ(first.ExitCode(kExitBound), 0) << first.Trace();
    }
    // Started again from another folder: the settings stay, and the install is not reported
    // again (the database is there now).
    const fs::path moved = world.root() / "moved";
    world.InstallProgram(moved);
    QorRun& second = world.Start({"-s"}, moved);
    ASSERT_TRUE(second.WaitTrace("tray ready", kStartBound)) << second.Trace();
    EXPECT_EQ(GetSettingValue("install_dir"), world.install().string() + "/");
    EXPECT_EQ(GetSettingValue("service"), "qor");
    second.Signal(SIGINT);
    EXPECT_EQ(second.ExitCode(kExitBound), 0) << second.Trace();
    auto types = world.PlatformLogTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), "ins"), 1);
    EXPECT_FALSE(IsMutexPresent(kServiceMutex));
}

}  // namespace
}  // namespace qor_program_test

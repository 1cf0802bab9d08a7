#include "core/setup_trust.h"

#include <fstream>

#include "core/settings_key.h"
#include "foundation_env.h"
#include "gtest/gtest.h"

namespace {

// A file that carries a trailer is still refused while the installation names no trust;
// the signature checks themselves are tested with the platform layer.
TEST(SetupTrustTest, WithoutCaFileOrSignerNothingVerifies) {
    foundation_test::ScratchEnv env;
    std::string path = (env.root() / "qor_main_setup.exe").string();
    std::ofstream(path, std::ios::binary) << "payload" << std::string(4, '\0') << "QORSIGN1";
    std::string copy = "stale";
    EXPECT_FALSE(VerifySetupProgram(path, &copy));
    EXPECT_EQ(copy, "");
    ASSERT_TRUE(SetSettingValue("ca_file", (env.root() / "ca.pem").string()));
    EXPECT_FALSE(VerifySetupProgram(path, &copy));
    ASSERT_TRUE(SetSettingValue("ca_file", ""));
    ASSERT_TRUE(SetSettingValue("setup_signer", "Brightvale Setup"));
    EXPECT_FALSE(VerifySetupProgram(path, &copy));
    EXPECT_EQ(copy, "");
    EXPECT_FALSE(VerifySetupProgram("relative-name", &copy));
}

}  // namespace

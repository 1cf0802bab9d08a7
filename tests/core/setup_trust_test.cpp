#include "core/setup_trust.h"

#include <fstream>

#include "core/settings_key.h"
#include "foundation_env.h"
#include "gtest/gtest.h"

namespace {

// A file that carries a trailer is still refused while the installation names no trust;
// the signature checks themselves are tested with the platform layer.
TEST(SetupTrustTest, WithoutCaFileOrSignerNothingVerifies) {
    test_world::Scratch env;
    std::string path = (env.root() / "qor_main_setup.exe").string();
    std::ofstream(path, std::ios::binary) << "payload" << std::string(4, '\0') << "QORSIGN1";
    os::VerifiedSetup copy;
    EXPECT_EQ(VerifySetupProgram(path, &copy), os::SetupSignatureResult::kNoTrust);
    EXPECT_FALSE(copy.valid());
    ASSERT_TRUE(SetSettingValue("ca_file", (env.root() / "ca.pem").string()));
    EXPECT_EQ(VerifySetupProgram(path, &copy), os::SetupSignatureResult::kNoTrust);
    ASSERT_TRUE(SetSettingValue("ca_file", ""));
    ASSERT_TRUE(SetSettingValue("setup_signer", "Brightvale Setup"));
    EXPECT_EQ(VerifySetupProgram(path, &copy), os::SetupSignatureResult::kNoTrust);
    EXPECT_FALSE(copy.valid());
    EXPECT_NE(VerifySetupProgram("relative-name", &copy), os::SetupSignatureResult::kVerified);
}

}  // namespace

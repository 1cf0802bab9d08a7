#include "core/setup_trust.h"

#include "core/settings_key.h"
#include "platform/os/setup_signature.h"

bool VerifySetupProgram(const std::string& path, std::string* verified_copy) {
    verified_copy->clear();
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    os::SetupTrust trust{GetSettingValue("ca_file"), GetSettingValue("setup_signer")};
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    return os::VerifySetupSignature(path, trust, parent, verified_copy) ==
           os::SetupSignatureResult::kVerified;
}

/*
 * Gathers the CA file, signer and size limit from the settings and hands them to the platform's
 * signature check.
 */
#include "core/setup_trust.h"

#include <cstdlib>

#include "core/settings_key.h"
#include "platform/os/setup_signature.h"

std::uint64_t MaxSetupSize() {
    const std::string cap = GetSettingValue("max_setup_size");
    char* end = nullptr;
    const unsigned long long value = cap.empty() ? 0 : std::strtoull(cap.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the number, so "-1" would become a huge limit; end
    // catches trailing text, as in "5MB".
    if (value > 0 && end && *end == '\0' && cap[0] != '-') return value;
    return os::kDefaultMaxSetupSize;
}

os::SetupSignatureResult VerifySetupProgram(const std::string& path, os::VerifiedSetup* verified) {
    *verified = os::VerifiedSetup();
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return os::SetupSignatureResult::kUnreadable;
    os::SetupTrust trust{GetSettingValue("ca_file"), GetSettingValue("setup_signer"),
                         MaxSetupSize()};
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    return os::VerifySetupSignature(path, trust, parent, verified);
}

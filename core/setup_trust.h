// The installation's trust for setup programs: its CA file (setting "ca_file") and the
// signer it accepts (setting "setup_signer", the certificate's subject common name).
#pragma once

#include <string>

// Verifies the signed setup at path (see platform/os/setup_signature.h) against the
// installation's trust. True with *verified_copy naming the private copy to run (in a new
// 0700 folder beside path); false, with no copy, when either setting is missing or the
// signature does not verify.
bool VerifySetupProgram(const std::string& path, std::string* verified_copy);

// The installation's trust for setup programs: its CA file (setting "ca_file") and the
// signer it accepts (setting "setup_signer", the certificate's subject common name).
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/setup_signature.h"

// Verifies the signed setup at path (see platform/os/setup_signature.h) against the
// installation's trust, with the private copy in a new 0700 folder beside path. kVerified
// with *verified holding the open copy to run; kNoTrust when either setting is missing.
os::SetupSignatureResult VerifySetupProgram(const std::string& path, os::VerifiedSetup* verified);

// The largest setup program taken, in bytes: the setting "max_setup_size" when it holds a
// number, else os::kDefaultMaxSetupSize.
std::uint64_t MaxSetupSize();

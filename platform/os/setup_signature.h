// Signatures of setup programs. A signed setup is the program's bytes followed by a
// detached CMS SignedData over exactly those bytes (DER), then a 12-byte trailer: the
// DER's length as an unsigned 32-bit little-endian number and the 8 ASCII bytes
// "QORSIGN1". A setup runs only when the signature verifies against the installation's
// CA file and was made by the named signer; what runs is a private copy of the verified
// bytes, so nothing can change them between the check and the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace os {

inline constexpr char kSetupSignatureMagic[] = "QORSIGN1";
inline constexpr std::size_t kSetupTrailerSize = 12;
// A signature with its certificates is a few kilobytes; anything larger is not ours.
inline constexpr std::size_t kMaxSetupSignatureSize = 256 * 1024;

enum class SetupSignatureResult {
    kVerified,
    kUnreadable,       // the file cannot be read or is not a regular file
    kNoSignature,      // no trailer, or a length that does not fit the file
    kBadSignature,     // not a detached SignedData of one signer, or the bytes do not match it
    kUntrustedSigner,  // the signer's certificate does not lead to the CA file, or a
                       // certificate on the way has a weak key or a SHA-1 signature
    kWrongSigner,      // signed, but not by the signer named, or by a certificate not for code
    kNoTrust,          // no CA file or no signer name to check against, or the CA file is unusable
    kCopyFailed,       // the private copy could not be made
    kTooLarge,         // the program is larger than the trust allows
};

// The largest setup program a download is taken for, by default.
inline constexpr std::uint64_t kDefaultMaxSetupSize = 4ull << 30;

class VerifiedSetup;

struct SetupTrust {
    std::string ca_file;      // PEM certificates of the trusted CAs
    std::string signer_name;  // the signer certificate's subject common name, exactly
    std::uint64_t max_setup_size = kDefaultMaxSetupSize;  // bytes of the program itself
};

// A verified copy of a setup program, held open. The descriptor is the file whose bytes
// were checked; a program started through it (ProcessOptions::program_fd) runs exactly those
// bytes whatever happens meanwhile to the copy's name or folder.
class VerifiedSetup {
public:
    VerifiedSetup() = default;
    ~VerifiedSetup();
    VerifiedSetup(VerifiedSetup&& other) noexcept;
    VerifiedSetup& operator=(VerifiedSetup&& other) noexcept;
    VerifiedSetup(const VerifiedSetup&) = delete;
    VerifiedSetup& operator=(const VerifiedSetup&) = delete;

    bool valid() const { return fd_ >= 0; }
    // The copy's name (for display; never to be opened again) and its open, read-only file.
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // The errno of a copy that could not be made (kCopyFailed), else 0.
    int error() const { return error_; }
    // Removes the copy's file and folder; the open file stays usable until this object goes.
    void Remove();

private:
    friend SetupSignatureResult VerifySetupSignature(const std::string&, const SetupTrust&,
                                                     const std::string&, VerifiedSetup*);
    void Reset();

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

// Verifies the signed setup at path: its size and the signature's form first, then, over a
// private copy of the program's bytes read back from the copy's open file, the signature
// itself. On kVerified, *verified holds a new file of mode 0700 with the program's bytes (the
// trailer and signature removed, the file name kept), alone in a new folder of mode 0700 below
// private_parent, and that file open. On any other result nothing is held or left behind.
SetupSignatureResult VerifySetupSignature(const std::string& path, const SetupTrust& trust,
                                          const std::string& private_parent,
                                          VerifiedSetup* verified);

}  // namespace os

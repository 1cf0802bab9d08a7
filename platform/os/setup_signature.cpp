#include "platform/os/setup_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace os {
namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct SignersFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

bool ReadAt(int fd, void* buffer, std::size_t size, off_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string BaseName(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the first length bytes of fd into a new file alone in a new 0700 folder below parent,
// and opens that file again read-only through the folder it was made in: the descriptor it
// keeps is the one later checked and run. 0 or the errno of the step that failed.
int MakePrivateCopy(int fd, off_t length, const std::string& parent, const std::string& name,
                    std::string* copy_path, int* copy_fd) {
    std::string folder = parent + "/verified-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return errno;  // mode 0700
    FdCloser dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat dir_info {};
    if (dir.fd < 0 || fstat(dir.fd, &dir_info) != 0 || dir_info.st_uid != geteuid() ||
        (dir_info.st_mode & 077) != 0) {
        const int error = dir.fd < 0 ? errno : EPERM;
        rmdir(folder.c_str());
        return error;
    }
    FdCloser out{
        openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    if (out.fd < 0) {
        const int error = errno;
        rmdir(folder.c_str());
        return error;
    }
    std::vector<unsigned char> buffer(1 << 16);
    off_t offset = 0;
    int error = 0;
    while (error == 0 && offset < length) {
        errno = 0;
        std::size_t chunk = static_cast<std::size_t>(
            std::min<off_t>(length - offset, static_cast<off_t>(buffer.size())));
        if (!ReadAt(fd, buffer.data(), chunk, offset)) {
            error = errno ? errno : EIO;
        } else if (!WriteAll(out.fd, buffer.data(), chunk)) {
            error = errno ? errno : EIO;
        }
        offset += static_cast<off_t>(chunk);
    }
    if (error == 0 && (fchmod(out.fd, 0700) != 0 || fsync(out.fd) != 0)) error = errno;
    // The file is read back through the folder's descriptor and must be the one written: no
    // writer stays open (a running program may not have one), and no other file is taken.
    int in = -1;
    if (error == 0) {
        in = openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat written {
        }, read_back{};
        if (in < 0) {
            error = errno;
        } else if (fstat(out.fd, &written) != 0 || fstat(in, &read_back) != 0 ||
                   written.st_dev != read_back.st_dev || written.st_ino != read_back.st_ino) {
            error = EPERM;
        }
    }
    const int closed = close(out.fd);
    out.fd = -1;
    if (error == 0 && closed != 0) error = errno;
    if (error != 0) {
        if (in >= 0) close(in);
        unlinkat(dir.fd, name.c_str(), 0);
        rmdir(folder.c_str());
        return error;
    }
    *copy_path = folder + "/" + name;
    *copy_fd = in;
    return 0;
}

// One DER element: tag, the content's place, and where the next element starts.
struct Element {
    unsigned char tag = 0;
    std::size_t content = 0;
    std::size_t length = 0;
    std::size_t end = 0;
};

bool ReadElement(const std::vector<unsigned char>& der, std::size_t at, std::size_t limit,
                 Element* element) {
    if (at + 2 > limit) return false;
    element->tag = der[at];
    std::size_t length = der[at + 1];
    std::size_t header = 2;
    if (length & 0x80) {
        std::size_t bytes = length & 0x7f;
        if (bytes == 0 || bytes > 4 || at + 2 + bytes > limit) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | der[at + 2 + i];
        header += bytes;
    }
    if (length > limit - at - header) return false;
    element->content = at + header;
    element->length = length;
    element->end = at + header + length;
    return true;
}

// The fields of a SignedData that no signature covers must hold what a signer writes:
// versions 1, and the digest algorithms list naming exactly the signer's digest.
bool UnsignedFieldsAsExpected(const std::vector<unsigned char>& der, CMS_SignerInfo* signer) {
    const std::size_t n = der.size();
    Element info, type, wrapper, signed_data, version, digests;
    if (!ReadElement(der, 0, n, &info) || info.tag != 0x30 ||
        !ReadElement(der, info.content, info.end, &type) ||
        !ReadElement(der, type.end, info.end, &wrapper) || wrapper.tag != 0xa0 ||
        !ReadElement(der, wrapper.content, wrapper.end, &signed_data) || signed_data.tag != 0x30 ||
        !ReadElement(der, signed_data.content, signed_data.end, &version) || version.tag != 0x02 ||
        version.length != 1 || der[version.content] != 1 ||
        !ReadElement(der, version.end, signed_data.end, &digests) || digests.tag != 0x31) {
        return false;
    }
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
    unsigned char* expected = nullptr;
    int expected_length = digest ? i2d_X509_ALGOR(digest, &expected) : -1;
    bool same = expected_length > 0 &&
                static_cast<std::size_t>(expected_length) == digests.length &&
                std::memcmp(expected, der.data() + digests.content, digests.length) == 0;
    OPENSSL_free(expected);
    if (!same) return false;
    // Past the content, the certificates [0] and CRLs [1] to the set of signer infos.
    Element next;
    std::size_t at = digests.end;
    do {
        if (!ReadElement(der, at, signed_data.end, &next)) return false;
        at = next.end;
    } while (next.tag != 0x31);
    Element signer_info, signer_version;
    return ReadElement(der, next.content, next.end, &signer_info) && signer_info.tag == 0x30 &&
           ReadElement(der, signer_info.content, signer_info.end, &signer_version) &&
           signer_version.tag == 0x02 && signer_version.length == 1 &&
           der[signer_version.content] == 1;
}

// The signature algorithm a signer info names is not checked by every key type's
// verification: it must be the signer's key type with the digest it names (or the bare key
// type, as RSA signers write it), without parameters other than NULL.
bool SignatureAlgorithmMatches(CMS_SignerInfo* signer, X509* cert) {
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    if (digest == nullptr || signature == nullptr) return false;
    const ASN1_OBJECT* digest_object = nullptr;
    const ASN1_OBJECT* signature_object = nullptr;
    int parameter_type = V_ASN1_UNDEF;
    X509_ALGOR_get0(&digest_object, nullptr, nullptr, digest);
    X509_ALGOR_get0(&signature_object, &parameter_type, nullptr, signature);
    if (parameter_type != V_ASN1_UNDEF && parameter_type != V_ASN1_NULL) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) return false;
    int key_type = EVP_PKEY_get_base_id(key);
    int signature_nid = OBJ_obj2nid(signature_object);
    int hash_nid = NID_undef, key_nid = NID_undef;
    if (OBJ_find_sigid_algs(signature_nid, &hash_nid, &key_nid)) {
        return hash_nid == OBJ_obj2nid(digest_object) && key_nid == key_type;
    }
    return signature_nid != NID_undef && signature_nid == key_type;
}

// A program's signer: a certificate for code signing that is no CA and whose key usage
// (when it names one) allows signatures, with a digest no weaker than SHA-256.
bool SignerMaySignPrograms(X509* cert) {
    if (X509_check_ca(cert) != 0) return false;
    const std::uint32_t flags = X509_get_extension_flags(cert);
    return (flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) &&
           (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

// Whether a certificate of the signer's chain passes trust for programs on: one whose
// extended key usages leave code signing out (TLS servers only, e-mail only) does not. A
// certificate naming no extended key usage is not limited, nor a CA naming any.
bool AllowsCodeSigning(X509* cert) {
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
    const std::uint32_t usages = X509_get_extended_key_usage(cert);
    return (usages & XKU_CODE_SIGN) != 0 ||
           ((usages & XKU_ANYEKU) != 0 && X509_check_ca(cert) != 0);
}

// The least strength a key or a signature of the signer's chain may have, in bits of security:
// RSA and DSA keys of 2,048 bits, elliptic curves of 224; SHA-1 and MD5 fall short.
constexpr int kLeastSecurityBits = 112;
constexpr int kLeastKeyBits = 2048;

// Whether a certificate of the chain is strong enough to pass trust on: its key, and the
// signature its issuer made over it (for the CA file's own certificate, its signature over
// itself), which names no SHA-1 or MD5.
bool StrongEnough(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr || EVP_PKEY_get_security_bits(key) < kLeastSecurityBits) return false;
    const int key_type = EVP_PKEY_get_base_id(key);
    if ((key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_RSA_PSS || key_type == EVP_PKEY_DSA ||
         key_type == EVP_PKEY_DH) &&
        EVP_PKEY_get_bits(key) < kLeastKeyBits) {
        return false;
    }
    int digest = NID_undef, security_bits = 0;
    if (X509_get_signature_info(cert, &digest, nullptr, &security_bits, nullptr) != 1) return false;
    return security_bits >= kLeastSecurityBits && digest != NID_sha1 && digest != NID_md5 &&
           digest != NID_md5_sha1 && digest != NID_md4;
}

// What the check of the chain's purpose found in one verification; kept with its store.
struct ChainPurpose {
    bool allowed = false;  // the whole chain was seen and every certificate allows code signing
    bool refused = false;  // a certificate of it is limited to other uses
};

int ChainPurposeIndex() {
    static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The verification's callback. OpenSSL has no purpose for code signing, so the chain is
// verified for any purpose and this checks it for code: at the last step that succeeds, the
// signer's own certificate, the whole chain it was verified along, up to the CA file's
// certificate, must allow code signing.
int CheckChainPurpose(int ok, X509_STORE_CTX* ctx) {
    if (ok != 1 || X509_STORE_CTX_get_error_depth(ctx) != 0) return ok;
    auto* purpose = static_cast<ChainPurpose*>(
        X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(ctx), ChainPurposeIndex()));
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (purpose == nullptr || chain == nullptr || sk_X509_num(chain) < 1) return 0;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        if (!AllowsCodeSigning(sk_X509_value(chain, i))) {
            purpose->refused = true;
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_INVALID_PURPOSE);
            return 0;
        }
        if (!StrongEnough(sk_X509_value(chain, i))) {
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_CA_MD_TOO_WEAK);
            return 0;
        }
    }
    purpose->allowed = true;
    return 1;
}

bool DigestStrongEnough(CMS_SignerInfo* signer) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
    if (digest == nullptr) return false;
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    const int nid = OBJ_obj2nid(object);
    return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512 || nid == NID_sha3_256 ||
           nid == NID_sha3_384 || nid == NID_sha3_512;
}

std::string CommonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // One common name only: a second one would make "the signer" ambiguous.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    if (name.find('\0') != std::string::npos) return {};
    return name;
}

// The signature's own form, checked before any byte of the program is copied: exactly one
// detached SignedData of one signer, every byte of it as a signer writes it.
std::unique_ptr<CMS_ContentInfo, CmsFree> ParseSignature(const std::vector<unsigned char>& der) {
    const unsigned char* cursor = der.data();
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cms || cursor != der.data() + der.size()) return nullptr;
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1 ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        return nullptr;
    }
    {
        // Re-encoding must give the same bytes: no byte of the signature that our check
        // ignores can differ from what the signer wrote.
        unsigned char* again = nullptr;
        int length = i2d_CMS_ContentInfo(cms.get(), &again);
        bool same = length == static_cast<int>(der.size()) &&
                    std::memcmp(again, der.data(), der.size()) == 0;
        OPENSSL_free(again);
        if (!same) return nullptr;
    }
    if (!UnsignedFieldsAsExpected(der,
                                  sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0))) {
        return nullptr;
    }
    return cms;
}

// Checks the signature over the copy's bytes.
SetupSignatureResult Verify(CMS_ContentInfo* cms, int content, const SetupTrust& trust) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), trust.ca_file.c_str()) != 1) {
        ERR_clear_error();
        return SetupSignatureResult::kNoTrust;
    }
    // The CA file and the pinned signer are the trust; the key-usage purpose of e-mail
    // signing does not apply to a program's signature: the chain must allow code signing.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    ChainPurpose purpose;
    if (ChainPurposeIndex() < 0 ||
        X509_STORE_set_ex_data(store.get(), ChainPurposeIndex(), &purpose) != 1) {
        return SetupSignatureResult::kNoTrust;
    }
    X509_STORE_set_verify_cb(store.get(), CheckChainPurpose);
    // Weak keys and SHA-1 signatures give no trust; the level checks the certificates the CA
    // file's own certificate signed, the callback the rest of the chain too.
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_get0_param(store.get()), 2);

    if (lseek(content, 0, SEEK_SET) != 0) return SetupSignatureResult::kCopyFailed;
    std::unique_ptr<BIO, BioFree> data(BIO_new_fd(content, BIO_NOCLOSE));
    if (!data) return SetupSignatureResult::kCopyFailed;
    if (CMS_verify(cms, nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1) {
        unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        if (purpose.refused) return SetupSignatureResult::kWrongSigner;
        if (ERR_GET_LIB(error) == ERR_LIB_CMS &&
            ERR_GET_REASON(error) == CMS_R_CERTIFICATE_VERIFY_ERROR) {
            return SetupSignatureResult::kUntrustedSigner;
        }
        return SetupSignatureResult::kBadSignature;
    }
    if (!purpose.allowed) return SetupSignatureResult::kUntrustedSigner;
    std::unique_ptr<STACK_OF(X509), SignersFree> signers(CMS_get0_signers(cms));
    if (!signers || sk_X509_num(signers.get()) != 1) return SetupSignatureResult::kBadSignature;
    if (!SignatureAlgorithmMatches(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0),
                                   sk_X509_value(signers.get(), 0))) {
        return SetupSignatureResult::kBadSignature;
    }
    if (!DigestStrongEnough(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0))) {
        return SetupSignatureResult::kBadSignature;
    }
    if (CommonName(sk_X509_value(signers.get(), 0)) != trust.signer_name ||
        !SignerMaySignPrograms(sk_X509_value(signers.get(), 0))) {
        return SetupSignatureResult::kWrongSigner;
    }
    return SetupSignatureResult::kVerified;
}

}  // namespace

VerifiedSetup::~VerifiedSetup() { Reset(); }

VerifiedSetup::VerifiedSetup(VerifiedSetup&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), error_(other.error_) {
    other.fd_ = -1;
    other.path_.clear();
}

VerifiedSetup& VerifiedSetup::operator=(VerifiedSetup&& other) noexcept {
    if (this != &other) {
        Reset();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        error_ = other.error_;
        other.fd_ = -1;
        other.path_.clear();
    }
    return *this;
}

void VerifiedSetup::Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    path_.clear();
    error_ = 0;
}

void VerifiedSetup::Remove() {
    if (path_.empty()) return;
    unlink(path_.c_str());
    std::size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) rmdir(path_.substr(0, slash).c_str());
}

SetupSignatureResult VerifySetupSignature(const std::string& path, const SetupTrust& trust,
                                          const std::string& private_parent,
                                          VerifiedSetup* verified) {
    verified->Reset();
    if (trust.ca_file.empty() || trust.signer_name.empty()) return SetupSignatureResult::kNoTrust;
    FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return SetupSignatureResult::kUnreadable;
    }
    if (static_cast<std::uint64_t>(st.st_size) < kSetupTrailerSize) {
        return SetupSignatureResult::kNoSignature;
    }
    unsigned char trailer[kSetupTrailerSize];
    if (!ReadAt(file.fd, trailer, sizeof trailer,
                st.st_size - static_cast<off_t>(kSetupTrailerSize))) {
        return SetupSignatureResult::kUnreadable;
    }
    if (std::memcmp(trailer + 4, kSetupSignatureMagic, 8) != 0) {
        return SetupSignatureResult::kNoSignature;
    }
    std::uint32_t der_length =
        static_cast<std::uint32_t>(trailer[0]) | static_cast<std::uint32_t>(trailer[1]) << 8 |
        static_cast<std::uint32_t>(trailer[2]) << 16 | static_cast<std::uint32_t>(trailer[3]) << 24;
    if (der_length == 0 || der_length > kMaxSetupSignatureSize ||
        der_length > static_cast<std::uint64_t>(st.st_size) - kSetupTrailerSize) {
        return SetupSignatureResult::kNoSignature;
    }
    off_t payload_length = st.st_size - static_cast<off_t>(kSetupTrailerSize) - der_length;
    if (static_cast<std::uint64_t>(payload_length) > trust.max_setup_size) {
        return SetupSignatureResult::kTooLarge;
    }
    std::vector<unsigned char> der(der_length);
    if (!ReadAt(file.fd, der.data(), der.size(), payload_length)) {
        return SetupSignatureResult::kUnreadable;
    }
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms = ParseSignature(der);
    if (!cms) return SetupSignatureResult::kBadSignature;

    // The copy is made first and the signature checked over the copy's open file, so the
    // bytes that run are the bytes that were checked.
    VerifiedSetup copy;
    copy.error_ = MakePrivateCopy(file.fd, payload_length, private_parent, BaseName(path),
                                  &copy.path_, &copy.fd_);
    if (copy.error_ != 0) {
        verified->error_ = copy.error_;
        return SetupSignatureResult::kCopyFailed;
    }
    SetupSignatureResult result = Verify(cms.get(), copy.fd_, trust);
    if (result != SetupSignatureResult::kVerified) {
        copy.Remove();
        return result;
    }
    *verified = std::move(copy);
    return result;
}

}  // namespace os

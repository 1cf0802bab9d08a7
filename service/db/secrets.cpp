/*
 * Keeps two keys in files of a given folder, an RSA private key and a random AES key, and uses the
 * AES key to encrypt passwords for storage. Both loaders follow one path under one lock: check the
 * folder, read the file, and write a new key only if the caller allows it and the read did not
 * fail. A protected password is "1:" followed by the Base64 of nonce, ciphertext and tag. The name
 * is authenticated along with it, so unprotecting needs the same folder key and the same name.
 */
#include "service/db/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "core/rsa.h"
#include "core/single_instance.h"
#include "platform/os/atomic_file.h"
#include "service/db/db_internal.h"

namespace {

// Held across the whole read, check and create sequence. Otherwise two threads could both find no
// key and each write one, and what was encrypted under the overwritten key could not be read
// again. It covers the threads of this process.
std::mutex& SecretsLock() {
    static std::mutex lock;
    return lock;
}

constexpr std::size_t kMaxSecretFile = 64 * 1024;
constexpr std::size_t kAesKeySize = 32;
// This is the default nonce length of AES-GCM in OpenSSL, so the cipher calls below need not set
// it. Another length would need an extra control call.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kProtectedPrefix = "1:";

using Wipe = WipeOnExit;

// Missing means that the file does not exist, and allows a new key to be created. Failed means
// that something is there but was refused or unreadable; the loaders then give up instead of
// overwriting a key that may still be needed.
enum class ReadResult { Missing, Ok, Failed };

// A key file is used only when it is the user's own with no access for anyone
// else, and the folder it is in cannot be changed by others: a planted file
// would give its maker the secrets stored under it.
bool TrustedFolder(const std::string& folder) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return true;  // missing: reading fails anyway
    return S_ISDIR(st.st_mode) && db_internal::WritableOnlyByUser(st);
}

ReadResult ReadSecretFile(const std::string& path, std::string& out) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
    // on a named pipe before the file type is checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP) DebugTrace("key file refused: a symbolic link\n");
        return error == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    }
    struct stat st;
    // Checked on the open descriptor, so the answers belong to the very file that is read, even if
    // the path is replaced meanwhile. Mode 0600 passes; 0640 leaves 040 under the mask and is
    // refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size > static_cast<off_t>(kMaxSecretFile)) {
        ::close(fd);
        DebugTrace("key file refused: not the user's own or open to others\n");
        return ReadResult::Failed;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    Wipe wipe{data};
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        // A read may be interrupted or give fewer bytes than asked for, so the loop goes on until
        // the size is reached. An early end of file or an error leaves done short, and the result
        // is then Failed.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != data.size()) return ReadResult::Failed;
    out = data;
    return ReadResult::Ok;
}

// Written whole with mode 0600 before it replaces the file, so no reader sees half a key.
bool WriteSecretFile(const std::string& path, std::string_view data) {
    return os::WriteFileAtomically(path, data, 0600);
}

std::string Join(const std::string& folder, const char* name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool ValidPrivateKey(const std::string& pem, std::string& publicPem) {
    return !pem.empty() && RsaPublicPemFromPrivate(pem, publicPem);
}

bool LoadPasswordKey(const std::string& folder, bool create, std::string& key) {
    std::lock_guard lock(SecretsLock());
    if (!TrustedFolder(folder)) {
        DebugTrace("key folder refused: not the user's own or writable by others\n");
        return false;
    }
    std::string path = Join(folder, kPasswordKeyFile);
    ReadResult read = ReadSecretFile(path, key);
    // A key of any other length is not used. With create it is treated like a missing file and
    // replaced.
    if (read == ReadResult::Ok && key.size() == kAesKeySize) return true;
    if (!create || read == ReadResult::Failed) return false;

    std::string fresh(kAesKeySize, '\0');
    Wipe wipe{fresh};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kAesKeySize) != 1) return false;
    // Stored before it is handed out, so no password is encrypted under a key that failed to reach
    // the disk.
    if (!WriteSecretFile(path, fresh)) return false;
    key = fresh;
    return true;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string Base64(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock also writes a closing zero byte, hence the extra character, which the resize
    // removes. For 36 bytes the buffer is 49 long and the text 48.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool Unbase64(std::string_view text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxSecretFile) return false;
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as decoded bytes. Forty characters ending in one "=" give n =
    // 30, of which 29 are real; without the correction the tag would be looked for in the wrong
    // place.
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(n) - padding);
    out.swap(bytes);
    return true;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset of memory about to be freed may be optimized
// away.
WipeOnExit::~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }

bool LoadSkProtectingKeys(const std::string& folder, bool create, std::string& publicPem,
                          std::string& privatePem) {
    if (folder.empty()) return false;
    std::lock_guard lock(SecretsLock());
    if (!TrustedFolder(folder)) {
        DebugTrace("key folder refused: not the user's own or writable by others\n");
        return false;
    }
    std::string path = Join(folder, kSkProtectingKeyFile);
    std::string pem;
    Wipe wipePem{pem};
    ReadResult read = ReadSecretFile(path, pem);
    std::string pub;
    // Deriving the public key doubles as the validity check. A readable file that fails it is
    // replaced when create is set. The outputs are written on success alone, and wiping the
    // returned private key is up to the caller.
    if (read == ReadResult::Ok && ValidPrivateKey(pem, pub)) {
        publicPem = pub;
        privatePem = pem;
        return true;
    }
    if (!create || read == ReadResult::Failed) return false;

    RsaKeyPairText pair;
    Wipe wipePair{pair.privatePem};
    if (!RsaGenerateKeyPair(pair)) return false;
    if (!WriteSecretFile(path, pair.privatePem)) return false;
    publicPem = pair.publicPem;
    privatePem = pair.privatePem;
    return true;
}

bool ProtectPassword(const std::string& folder, std::string_view name, std::string_view password,
                     std::string& stored) {
    if (folder.empty()) return false;
    std::string key;
    Wipe wipeKey{key};
    if (!LoadPasswordKey(folder, true, key)) return false;

    // One buffer holds nonce, ciphertext and tag in that order. GCM does not lengthen the text, so
    // 8 password bytes make 12 + 8 + 16 = 36 bytes, and 50 characters once encoded and prefixed.
    std::vector<unsigned char> out(kNonceSize + password.size() + kTagSize);
    // A new nonce for each call: repeating one under the same key breaks GCM. It also makes equal
    // passwords give different stored texts.
    if (RAND_bytes(out.data(), kNonceSize) != 1) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The order is fixed: the name goes in first, with a null output because it is authenticated
    // but not encrypted, then the password, and the tag can be fetched only after the final step.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n,
                          reinterpret_cast<const unsigned char*>(password.data()),
                          static_cast<int>(password.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            out.data() + kNonceSize + password.size()) != 1) {
        return false;
    }
    stored = std::string(kProtectedPrefix) + Base64(out);
    return true;
}

bool UnprotectPassword(const std::string& folder, std::string_view name, std::string_view stored,
                       std::string& password) {
    if (folder.empty() || stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) {
        return false;
    }
    std::vector<unsigned char> bytes;
    // Exactly 28 bytes is valid and stands for an empty password; anything shorter cannot hold
    // both nonce and tag.
    if (!Unbase64(stored.substr(kProtectedPrefix.size()), bytes) ||
        bytes.size() < kNonceSize + kTagSize) {
        return false;
    }
    std::string key;
    Wipe wipeKey{key};
    // Never creates a key here, since a new one could not decrypt a password stored earlier.
    if (!LoadPasswordKey(folder, false, key)) return false;

    std::size_t length = bytes.size() - kNonceSize - kTagSize;
    std::string plain(length, '\0');
    Wipe wipePlain{plain};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    // The final step compares the tag. A different name, another key or changed bytes make it
    // fail, so the decrypted text stays in plain until then and password is left untouched on
    // failure.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), bytes.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(name.data()),
                          static_cast<int>(name.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                          bytes.data() + kNonceSize, static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                            bytes.data() + kNonceSize + length) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) !=
            1) {
        return false;
    }
    password.assign(plain.data(), length);
    return true;
}

#include "service/db/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "core/rsa.h"

namespace {

std::mutex& SecretsLock() {
    static std::mutex lock;
    return lock;
}

constexpr std::size_t kMaxSecretFile = 64 * 1024;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kProtectedPrefix = "1:";

// Clears a secret held in a string when it goes out of scope.
struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

enum class ReadResult { Missing, Ok, Failed };

ReadResult ReadSecretFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxSecretFile) {
        ::close(fd);
        return ReadResult::Failed;
    }
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(done);
    out.swap(data);
    OPENSSL_cleanse(data.data(), data.size());
    return ReadResult::Ok;
}

enum class WriteResult { Written, Exists, Failed };

// Written whole to a fresh 0600 file first, so a reader never sees half a key.
// Without replace an existing file wins (Exists).
WriteResult WriteSecretFile(const std::string& path, std::string_view data, bool replace) {
    static std::atomic<unsigned> counter{0};
    std::string temp =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return WriteResult::Failed;
    std::size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    WriteResult result = WriteResult::Failed;
    if (ok) {
        if (replace) {
            if (::rename(temp.c_str(), path.c_str()) == 0) return WriteResult::Written;
        } else if (::link(temp.c_str(), path.c_str()) == 0) {
            result = WriteResult::Written;
        } else if (errno == EEXIST) {
            result = WriteResult::Exists;
        }
    }
    ::unlink(temp.c_str());
    return result;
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
    std::string path = Join(folder, kPasswordKeyFile);
    ReadResult read = ReadSecretFile(path, key);
    if (read == ReadResult::Ok && key.size() == kAesKeySize) return true;
    if (!create || read == ReadResult::Failed) return false;

    std::string fresh(kAesKeySize, '\0');
    Wipe wipe{fresh};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kAesKeySize) != 1) return false;
    WriteResult written = WriteSecretFile(path, fresh, read == ReadResult::Ok);
    if (written == WriteResult::Written) {
        key = fresh;
        return true;
    }
    return written == WriteResult::Exists && ReadSecretFile(path, key) == ReadResult::Ok &&
           key.size() == kAesKeySize;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string Base64(const std::vector<unsigned char>& bytes) {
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
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(n) - padding);
    out.swap(bytes);
    return true;
}

}  // namespace

bool LoadSkProtectingKeys(const std::string& folder, bool create, std::string& publicPem,
                          std::string& privatePem) {
    if (folder.empty()) return false;
    std::lock_guard lock(SecretsLock());
    std::string path = Join(folder, kSkProtectingKeyFile);
    std::string pem;
    Wipe wipePem{pem};
    ReadResult read = ReadSecretFile(path, pem);
    std::string pub;
    if (read == ReadResult::Ok && ValidPrivateKey(pem, pub)) {
        publicPem = pub;
        privatePem = pem;
        return true;
    }
    if (!create || read == ReadResult::Failed) return false;

    RsaKeyPairText pair;
    Wipe wipePair{pair.privatePem};
    if (!RsaGenerateKeyPair(pair)) return false;
    WriteResult written = WriteSecretFile(path, pair.privatePem, read == ReadResult::Ok);
    if (written == WriteResult::Written) {
        publicPem = pair.publicPem;
        privatePem = pair.privatePem;
        return true;
    }
    if (written == WriteResult::Exists && ReadSecretFile(path, pem) == ReadResult::Ok &&
        ValidPrivateKey(pem, pub)) {
        publicPem = pub;
        privatePem = pem;
        return true;
    }
    return false;
}

bool ProtectPassword(const std::string& folder, std::string_view name, std::string_view password,
                     std::string& stored) {
    if (folder.empty()) return false;
    std::string key;
    Wipe wipeKey{key};
    if (!LoadPasswordKey(folder, true, key)) return false;

    std::vector<unsigned char> out(kNonceSize + password.size() + kTagSize);
    if (RAND_bytes(out.data(), kNonceSize) != 1) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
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
    if (!Unbase64(stored.substr(kProtectedPrefix.size()), bytes) ||
        bytes.size() < kNonceSize + kTagSize) {
        return false;
    }
    std::string key;
    Wipe wipeKey{key};
    if (!LoadPasswordKey(folder, false, key)) return false;

    std::size_t length = bytes.size() - kNonceSize - kTagSize;
    std::string plain(length, '\0');
    Wipe wipePlain{plain};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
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

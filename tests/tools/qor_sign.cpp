// Signs a setup program the way the programs verify it:
//   qor_sign <in> <out> <cert.pem> <key.pem> [digest]
// writes <in's bytes><DER of a detached CMS SignedData over them><DER length, uint32
// little-endian>"QORSIGN1". Further certificates in cert.pem after the first (a chain)
// go into the signature; the digest (default sha256) names the signer's hash. Exit code 0 on
// success, 1 on any failure (with a message).
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "qor_sign: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: qor_sign <in> <out> <cert.pem> <key.pem> [digest]\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return Fail("cannot read the input");
    std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    BIO* cert_file = BIO_new_file(argv[3], "r");
    if (cert_file == nullptr) return Fail("cannot read the certificate");
    X509* cert = PEM_read_bio_X509(cert_file, nullptr, nullptr, nullptr);
    STACK_OF(X509)* chain = sk_X509_new_null();
    while (X509* extra = PEM_read_bio_X509(cert_file, nullptr, nullptr, nullptr)) {
        sk_X509_push(chain, extra);
    }
    ERR_clear_error();
    BIO_free(cert_file);
    BIO* key_file = BIO_new_file(argv[4], "r");
    EVP_PKEY* key =
        key_file ? PEM_read_bio_PrivateKey(key_file, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(key_file);
    if (cert == nullptr || key == nullptr) return Fail("cannot read the certificate or key");

    BIO* data = BIO_new_mem_buf(payload.data(), static_cast<int>(payload.size()));
    const EVP_MD* digest = EVP_get_digestbyname(argc == 6 ? argv[5] : "sha256");
    if (digest == nullptr) return Fail("unknown digest");
    const unsigned flags = CMS_DETACHED | CMS_BINARY;
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, chain, data, flags | CMS_PARTIAL);
    if (cms == nullptr || CMS_add1_signer(cms, cert, key, digest, flags) == nullptr ||
        CMS_final(cms, data, nullptr, flags) != 1) {
        return Fail("signing failed");
    }
    unsigned char* der = nullptr;
    int der_length = i2d_CMS_ContentInfo(cms, &der);
    if (der_length <= 0) return Fail("cannot encode the signature");

    std::string out = payload;
    out.append(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_length));
    std::uint32_t length = static_cast<std::uint32_t>(der_length);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xff);
    out += "QORSIGN1";
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out;
    file.close();
    if (!file) return Fail("cannot write the output");

    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    return 0;
}

/*
 * Signs small programs with freshly made certificates and checks what VerifySetupSignature says
 * about them. The openssl command makes the certificates in a folder shared by the suite; each
 * test has its own scratch folder with a cache. Sign returns the signed bytes, a test may change
 * them, and Verify writes them to the cache and runs the check. A signed file is the payload, the
 * signature and a 12-byte trailer: the signature's length in four bytes, low byte first, then
 * QORSIGN1. A verified setup comes back as a copy below the cache.
 */
#include "platform/os/setup_signature.h"

#include <sys/stat.h>

#include "gtest/gtest.h"
#include "os_test_util.h"
#include "platform/os/process.h"

namespace {

using os::SetupSignatureResult;
using os_test::ReadFile;
using os_test::WriteFile;
namespace fs = std::filesystem;

// The common name the trust asks for. Several bad certificates carry it as well, so the name alone
// cannot be what decides.
constexpr char kSigner[] = "Brightvale Setup";

// Certificates made once with the openssl command: our CA with the right signer and a
// stranger, and a foreign CA whose signer carries the right name.
class SetupSignatureTest : public ::testing::Test {
protected:
    // Order matters: a CA's key and certificate, and the extension file a certificate uses, must
    // exist before MakeLeaf needs them.
    static void SetUpTestSuite() {
        keys_ = new os_test::Scratch();
        fs::path dir = keys_->root();
        WriteFile(dir / "leaf.ext",
                  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=codeSigning\n",
                  fs::perms::owner_read | fs::perms::owner_write);
        WriteFile(dir / "ca.ext",
                  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n",
                  fs::perms::owner_read | fs::perms::owner_write);
        // Both CAs have the same name but different keys, so telling them apart takes the
        // signature over the signer's certificate, not the issuer's name.
        MakeCa("ca", "Qor Test CA");
        MakeCa("foreign-ca", "Qor Test CA");
        MakeLeaf("signer", kSigner, "ca");
        MakeLeaf("stranger", "Somebody Else", "ca");
        MakeLeaf("impostor", kSigner, "foreign-ca");
        // A signer below an intermediate CA, which travels in the signature.
        MakeLeaf("intermediate", "Qor Test Intermediate", "ca", "ca.ext");
        MakeLeaf("chained", kSigner, "intermediate");
        // Certificates with the signer's name that may not sign a program.
        WriteFile(dir / "server.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                  fs::perms::owner_read | fs::perms::owner_write);
        WriteFile(dir / "plain.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n",
                  fs::perms::owner_read | fs::perms::owner_write);
        // Allows code signing just as leaf.ext does. What sets it apart is being a CA, so that
        // must be the reason when its holder is refused.
        WriteFile(dir / "ca-code.ext",
                  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,"
                  "digitalSignature\nextendedKeyUsage=codeSigning\n",
                  fs::perms::owner_read | fs::perms::owner_write);
        MakeLeaf("named-ca", kSigner, "ca", "ca-code.ext");
        MakeLeaf("server", kSigner, "ca", "server.ext");
        MakeLeaf("no-eku", kSigner, "ca", "plain.ext");
        // The chain as it travels in the signature: signer and intermediate. The root is left out
        // because the check takes it from the CA file it is given.
        WriteFile(dir / "chained-bundle.pem",
                  ReadFile(dir / "chained.pem") + ReadFile(dir / "intermediate.pem"),
                  fs::perms::owner_read | fs::perms::owner_write);
        // Chains whose CAs are limited to some uses, and signers whose key usage is not the
        // usual one; each signer is signed with its chain.
        const struct {
            const char* name;
            const char* extensions;  // the intermediate CA's
        } intermediates[] = {
            {"tls-ca", "extendedKeyUsage=serverAuth"},
            {"mail-ca", "extendedKeyUsage=emailProtection"},
            {"code-ca", "extendedKeyUsage=codeSigning"},
            {"any-ca", "extendedKeyUsage=anyExtendedKeyUsage"},
        };
        // For tls-ca this makes tls-ca.ext and the intermediate tls-ca.pem below our CA, then the
        // signer below-tls-ca.pem under it, and a bundle of the two. TheChainMustAllowCodeSigning
        // refers to these files by name.
        for (const auto& ca : intermediates) {
            const std::string name = ca.name;
            WriteFile(dir / (name + ".ext"), ReadFile(dir / "ca.ext") + ca.extensions + "\n",
                      fs::perms::owner_read | fs::perms::owner_write);
            MakeLeaf(name, "Qor Test " + name, "ca", name + ".ext");
            MakeLeaf("below-" + name, kSigner, name);
            WriteFile(dir / ("below-" + name + "-bundle.pem"),
                      ReadFile(dir / ("below-" + name + ".pem")) + ReadFile(dir / (name + ".pem")),
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        MakeCa("mail-root", "Qor Test Mail Root", "extendedKeyUsage=emailProtection");
        MakeLeaf("below-mail-root", kSigner, "mail-root");
        // Made for code by its extended key usage, while its key usage has no digitalSignature, so
        // looking at the first of the two is not enough.
        WriteFile(dir / "encipher.ext",
                  "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\n"
                  "extendedKeyUsage=codeSigning\n",
                  fs::perms::owner_read | fs::perms::owner_write);
        MakeLeaf("encipher-only", kSigner, "ca", "encipher.ext");
        WriteFile(dir / "no-ku.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\n",
                  fs::perms::owner_read | fs::perms::owner_write);
        MakeLeaf("no-key-usage", kSigner, "ca", "no-ku.ext");
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    static void Run(const std::vector<std::string>& argv) {
        os::ProcessOptions options;
        // The openssl words name files without a folder, so the command has to run where the keys
        // are.
        options.working_directory = keys_->root().string();
        // A failing ASSERT leaves just this function, and the caller goes on with its next
        // command. argv[1] in the message, such as req or x509, tells which step failed.
        ASSERT_TRUE(os::RunProcessAndWait(argv, options).Succeeded()) << argv[1];
    }
    // The openssl words of a new key: an EC P-256 key, or "rsa:<bits>".
    static std::vector<std::string> NewKey(const std::string& key) {
        if (!key.empty()) return {"-newkey", key};
        return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
    }
    // A self-signed CA certificate; key and digest as openssl takes them ("" its defaults).
    static void MakeCa(const std::string& name, const std::string& cn,
                       const std::string& extension = "", const std::string& key = "",
                       const std::string& digest = "") {
        std::vector<std::string> argv{"openssl", "req", "-x509"};
        for (const std::string& word : NewKey(key)) argv.push_back(word);
        if (!digest.empty()) argv.push_back("-" + digest);
        // -nodes leaves the key without a passphrase, which openssl would otherwise ask for. Two
        // days of validity are enough, as the keys are made anew in each run.
        argv.insert(argv.end(),
                    {"-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                     "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign"});
        if (!extension.empty()) argv.insert(argv.end(), {"-addext", extension});
        Run(argv);
    }
    // A certificate the CA `ca` signs; key and digest as openssl takes them ("" its defaults).
    static void MakeLeaf(const std::string& name, const std::string& cn, const std::string& ca,
                         const std::string& extensions = "leaf.ext", const std::string& key = "",
                         const std::string& digest = "") {
        // Two steps: a request with a new key, then a certificate made from it and signed with the
        // CA's key. The extensions come from the file given to the second step, not from the
        // request.
        std::vector<std::string> request{"openssl", "req", "-new"};
        for (const std::string& word : NewKey(key)) request.push_back(word);
        request.insert(request.end(), {"-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                                       "-subj", "/CN=" + cn});
        Run(request);
        std::vector<std::string> sign{
            "openssl", "x509",        "-req",   "-in",       name + ".csr",
            "-CA",     ca + ".pem",   "-CAkey", ca + ".key", "-CAcreateserial",
            "-out",    name + ".pem", "-days",  "2",         "-extfile",
            extensions};
        // The digest is for the CA's signature on the certificate; the request above keeps the
        // default. "sha1" becomes the word -sha1.
        if (!digest.empty()) sign.push_back("-" + digest);
        Run(sign);
    }
    static std::string Key(const std::string& file) { return (keys_->root() / file).string(); }

    void SetUp() override {
        fs::create_directories(cache());
        payload_ = "#!/bin/sh\necho setup\n";
        // Bytes a text file would lack: i = 0 gives a NUL, i = 19 gives 133, above the ASCII
        // range, and from i = 37 on the value wraps (259 becomes 3). The payload is 21 + 64 = 85
        // bytes long.
        for (int i = 0; i < 64; ++i) payload_ += static_cast<char>(i * 7);
        WriteFile(unsigned_file(), payload_, fs::perms::owner_all);
    }

    fs::path cache() const { return scratch_.root() / "file_cache"; }
    fs::path unsigned_file() const { return scratch_.root() / "payload"; }
    fs::path signed_file() const { return cache() / "qor_main_setup.exe"; }

    std::string Sign(const std::string& who, const fs::path& input,
                     const std::string& certificates = "", const std::string& digest = "sha256") {
        // The key is the signer's in either case; a bundle just adds certificates to send along.
        // Sign("chained", file) sends chained.pem alone, and with chained-bundle.pem the
        // intermediate's certificate goes too.
        std::string pem = certificates.empty() ? who + ".pem" : certificates;
        EXPECT_TRUE(os::RunProcessAndWait({QOR_SIGN_TOOL, input.string(), signed_file().string(),
                                           Key(pem), Key(who + ".key"), digest})
                        .Succeeded());
        return ReadFile(signed_file());
    }

    SetupSignatureResult Verify(const std::string& bytes, os::VerifiedSetup* copy,
                                os::SetupTrust trust = {Key("ca.pem"), kSigner}) {
        // Written without execute permission, so the mode 0700 that one test finds on the copy
        // cannot come from this file.
        WriteFile(signed_file(), bytes, fs::perms::owner_read | fs::perms::owner_write);
        return os::VerifySetupSignature(signed_file().string(), trust, cache().string(), copy);
    }

    // Only the signed file itself (no copy left behind).
    bool CacheHoldsOnlyTheDownload() const {
        // A verified copy lives in a folder of its own inside the cache, so a folder left behind
        // empty makes the list differ as well.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(cache())) entries.push_back(entry.path());
        return entries == std::vector<fs::path>{signed_file()};
    }

    static os_test::Scratch* keys_;
    // In memory where possible: EveryChangedByteFails writes and checks the file twice for each of
    // its bytes.
    os_test::Scratch scratch_{os_test::MemoryTempDir()};
    std::string payload_;
};

os_test::Scratch* SetupSignatureTest::keys_ = nullptr;

TEST_F(SetupSignatureTest, SignedSetupVerifiesIntoAPrivateCopyThatRuns) {
    // The child program is the payload because it can really be run: with none of its variables
    // set it exits with 0.
    std::string bytes = Sign("signer", QOR_OS_CHILD);
    os::VerifiedSetup copy;
    ASSERT_EQ(Verify(bytes, &copy), SetupSignatureResult::kVerified);
    EXPECT_EQ(fs::path(copy.path()).filename(), "qor_main_setup.exe");
    EXPECT_EQ(fs::path(copy.path()).parent_path().parent_path(), cache());
    EXPECT_EQ(ReadFile(copy.path()), ReadFile(QOR_OS_CHILD));
    struct stat st {};
    ASSERT_EQ(stat(copy.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(fs::path(copy.path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(os::RunProcessAndWait({copy.path()}).Succeeded());

    copy.Remove();
    EXPECT_TRUE(CacheHoldsOnlyTheDownload());

    // A signer below an intermediate CA verifies when the chain is in the signature.
    ASSERT_EQ(Verify(Sign("chained", unsigned_file(), "chained-bundle.pem"), &copy),
              SetupSignatureResult::kVerified);
    EXPECT_EQ(ReadFile(copy.path()), payload_);
    copy.Remove();
    // Same signer and key, but the intermediate's certificate is not sent: the chain stops short
    // of ca.pem, so there is no trust.
    EXPECT_EQ(Verify(Sign("chained", unsigned_file()), &copy),
              SetupSignatureResult::kUntrustedSigner);

    // A stronger digest than SHA-256 is as good.
    ASSERT_EQ(Verify(Sign("signer", unsigned_file(), "", "sha384"), &copy),
              SetupSignatureResult::kVerified);
    copy.Remove();
}

// What runs is the file that was checked: another program put under the copy's name (its
// folder renamed away and a new one made in its place) is not started, nor is a program
// started through a copy whose name is already gone.
TEST_F(SetupSignatureTest, TheCheckedFileRunsWhateverHappensToItsName) {
    // The script writes a word to the file named by its first argument, so the marker's content
    // tells which of the two programs ran.
    const fs::path script = scratch_.root() / "script";
    WriteFile(script, "#!/bin/sh\necho checked > \"$1\"\n", fs::perms::owner_all);
    os::VerifiedSetup copy;
    ASSERT_EQ(Verify(Sign("signer", script), &copy), SetupSignatureResult::kVerified);
    const fs::path folder = fs::path(copy.path()).parent_path();
    // The rename takes the checked file along, while copy.path() still gives the old name, under
    // which the other script is put next.
    fs::rename(folder, scratch_.root() / "moved");
    fs::create_directory(folder);
    WriteFile(copy.path(), "#!/bin/sh\necho other > \"$1\"\n", fs::perms::owner_all);
    const fs::path marker = scratch_.root() / "marker";
    os::ProcessOptions options;
    // With a descriptor given, the program comes from it, and argv[0] is just the name passed on.
    options.program_fd = copy.fd();
    EXPECT_TRUE(os::RunProcessAndWait({copy.path(), marker.string()}, options).Succeeded());
    EXPECT_EQ(ReadFile(marker), "checked\n");
    // The name the program is started by is never looked up.
    EXPECT_TRUE(os::RunProcessAndWait({"no-such-program", marker.string()}, options).Succeeded());

    // A compiled program runs from its checked file after the copy was removed.
    ASSERT_EQ(Verify(Sign("signer", QOR_OS_CHILD), &copy), SetupSignatureResult::kVerified);
    copy.Remove();
    EXPECT_FALSE(fs::exists(copy.path()));
    // Taken anew, since the second Verify filled copy with another file. The open descriptor keeps
    // that file's contents alive although its name is gone.
    options.program_fd = copy.fd();
    EXPECT_TRUE(os::RunProcessAndWait({copy.path()}, options).Succeeded());
}

TEST_F(SetupSignatureTest, EveryChangedByteFails) {
    std::string good = Sign("signer", unsigned_file());
    os::VerifiedSetup copy;
    // The unchanged file must pass first; otherwise the failures below would prove nothing.
    ASSERT_EQ(Verify(good, &copy), SetupSignatureResult::kVerified);
    copy.Remove();
    // Payload, signature and trailer: each byte in turn, with two different changes.
    for (std::size_t i = 0; i < good.size(); ++i) {
        // The lowest and the highest bit: 0x41 becomes 0x40 and 0xc1. The change is made to a
        // fresh copy of good, so each attempt has one wrong bit.
        for (unsigned char flip : {0x01, 0x80}) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ flip);
            SetupSignatureResult result = Verify(bad, &copy);
            // Not compared with a fixed error, since which one comes back may depend on the part
            // that was hit. ASSERT ends the test at the first change that slips through.
            ASSERT_NE(result, SetupSignatureResult::kVerified)
                << "byte " << i << " of " << good.size();
            ASSERT_FALSE(copy.valid());
        }
    }
    EXPECT_TRUE(CacheHoldsOnlyTheDownload());
}

TEST_F(SetupSignatureTest, ForeignUnsignedAndCutFilesFail) {
    std::string good = Sign("signer", unsigned_file());
    // The trailer starts 12 bytes before the end with the length, low byte first: 0xc8 0x05 gives
    // 0x05c8, or 1480. The two low bytes are enough for a signature below 65,536 bytes.
    std::uint32_t der_length = static_cast<unsigned char>(good[good.size() - 12]) |
                               static_cast<unsigned char>(good[good.size() - 11]) << 8;
    std::string trailer = good.substr(good.size() - 12);
    // The signature fills the space between payload and trailer, from offset 85 on.
    std::string der = good.substr(payload_.size(), der_length);
    std::string length_bytes = trailer.substr(0, 4);

    // How the cut files fail: with the signature 10 bytes short and the trailer kept, the length
    // reaches 10 bytes back into the payload, so what is read as the signature starts with payload
    // bytes. With the length lowered by 10 as well, the start is right and the end is missing.
    // With the first payload byte gone, the signature is whole but belongs to other contents.
    struct Case {
        const char* what;
        std::string bytes;
        os::SetupTrust trust;
        SetupSignatureResult result;
    } cases[] = {
        {"wrong signer",
         Sign("stranger", unsigned_file()),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kWrongSigner},
        {"right name, foreign CA",
         Sign("impostor", unsigned_file()),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kUntrustedSigner},
        {"unsigned", payload_, {Key("ca.pem"), kSigner}, SetupSignatureResult::kNoSignature},
        {"empty", "", {Key("ca.pem"), kSigner}, SetupSignatureResult::kNoSignature},
        {"trailer missing",
         good.substr(0, good.size() - 12),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kNoSignature},
        {"magic cut",
         good.substr(0, good.size() - 1),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kNoSignature},
        {"signature truncated",
         payload_ + der.substr(0, der.size() - 10) + trailer,
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kBadSignature},
        {"signature cut, length fixed",
         payload_ + der.substr(0, der.size() - 10) +
             std::string(1, static_cast<char>((der_length - 10) & 0xff)) +
             std::string(1, static_cast<char>((der_length - 10) >> 8)) + std::string(2, '\0') +
             "QORSIGN1",
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kBadSignature},
        {"payload cut",
         payload_.substr(1) + der + trailer,
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kBadSignature},
        {"bytes appended to the signature",
         payload_ + der + "xx" + "\0\0\0\0QORSIGN1",
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kNoSignature},
        {"length beyond the file",
         payload_ + der + "\xff\xff\x00\x00QORSIGN1",
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kNoSignature},
        {"signature only, no payload",
         der + trailer,
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kBadSignature},
        {"no CA file", good, {"", kSigner}, SetupSignatureResult::kNoTrust},
        {"missing CA file", good, {Key("none.pem"), kSigner}, SetupSignatureResult::kNoTrust},
        {"no signer named", good, {Key("ca.pem"), ""}, SetupSignatureResult::kNoTrust},
        {"signer name differs in case",
         good,
         {Key("ca.pem"), "brightvale setup"},
         SetupSignatureResult::kWrongSigner},
        {"right name, a CA certificate",
         Sign("named-ca", unsigned_file()),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kWrongSigner},
        {"right name, for servers only",
         Sign("server", unsigned_file()),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kWrongSigner},
        {"right name, no extended key usage",
         Sign("no-eku", unsigned_file()),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kWrongSigner},
        {"SHA-1",
         Sign("signer", unsigned_file(), "", "sha1"),
         {Key("ca.pem"), kSigner},
         SetupSignatureResult::kBadSignature},
        {"trusting the foreign CA instead",
         good,
         {Key("foreign-ca.pem"), kSigner},
         SetupSignatureResult::kUntrustedSigner},
    };
    // "bytes appended" has a zero length in its trailer.
    for (const Case& c : cases) {
        // Sign has already run for the rows while the table was built, overwriting the same file.
        // Verify writes the row's own bytes again, so the order of the rows does not matter.
        os::VerifiedSetup copy;
        EXPECT_EQ(Verify(c.bytes, &copy, c.trust), c.result) << c.what;
        EXPECT_FALSE(copy.valid()) << c.what;
    }
    EXPECT_TRUE(CacheHoldsOnlyTheDownload());

    os::VerifiedSetup copy;
    // A file that is not there and a folder in its place are both kUnreadable; kNoSignature is for
    // a file that could be read, even an empty one.
    EXPECT_EQ(os::VerifySetupSignature((cache() / "missing").string(), {Key("ca.pem"), kSigner},
                                       cache().string(), &copy),
              SetupSignatureResult::kUnreadable);
    EXPECT_EQ(os::VerifySetupSignature(cache().string(), {Key("ca.pem"), kSigner}, cache().string(),
                                       &copy),
              SetupSignatureResult::kUnreadable);
    WriteFile(signed_file(), good, fs::perms::owner_read);
    EXPECT_EQ(os::VerifySetupSignature(signed_file().string(), {Key("ca.pem"), kSigner},
                                       (scratch_.root() / "missing").string(), &copy),
              SetupSignatureResult::kCopyFailed);

    // Junk with a trailer, and a program larger than allowed, are refused before a byte is
    // copied: with no folder for the copy the answer is still the check's.
    struct Early {
        // The junk row has a trailer that fits: 0xc8 is 200, the number of '0' bytes before it, so
        // the signature's contents are refused, not its length.
        const char* what;
        std::string bytes;
        // The limit applies to the payload: the second row allows 84 bytes for a payload of 85.
        std::uint64_t max_size;
        SetupSignatureResult result;
    } early[] = {
        {"junk signature",
         std::string(64 * 1024, 'j') + std::string(200, '\x30') +
             std::string("\xc8\0\0\0QORSIGN1", 12),
         os::kDefaultMaxSetupSize, SetupSignatureResult::kBadSignature},
        {"larger than allowed", good, payload_.size() - 1, SetupSignatureResult::kTooLarge},
    };
    for (const Early& c : early) {
        WriteFile(signed_file(), c.bytes, fs::perms::owner_read | fs::perms::owner_write);
        os::SetupTrust trust{Key("ca.pem"), kSigner, c.max_size};
        EXPECT_EQ(os::VerifySetupSignature(signed_file().string(), trust,
                                           (scratch_.root() / "missing").string(), &copy),
                  c.result)
            << c.what;
    }
    // A program of exactly the allowed size verifies.
    WriteFile(signed_file(), good, fs::perms::owner_read | fs::perms::owner_write);
    // The file is longer than the limit by its signature and trailer, which do not count.
    ASSERT_EQ(
        os::VerifySetupSignature(signed_file().string(), {Key("ca.pem"), kSigner, payload_.size()},
                                 cache().string(), &copy),
        SetupSignatureResult::kVerified);
    copy.Remove();
}

// A program's trust comes down a chain made for code: a CA limited to other uses (TLS servers,
// e-mail), as root or in between, passes none on, nor may a signer whose key usage leaves
// signatures out sign. A CA for code signing or for any use, and a signer that names no key
// usage, keep their trust.
TEST_F(SetupSignatureTest, TheChainMustAllowCodeSigning) {
    // The signer's name is right in all rows and the chain leads to the row's CA file, so a
    // refusal is about the permitted uses. It shows as kWrongSigner, not as kUntrustedSigner.
    const struct {
        const char* what;
        std::string signer;
        std::string certificates;  // sent in the signature
        std::string ca_file;
        SetupSignatureResult result;
    } cases[] = {
        {"an intermediate for TLS servers only", "below-tls-ca", "below-tls-ca-bundle.pem",
         "ca.pem", SetupSignatureResult::kWrongSigner},
        {"an intermediate for e-mail only", "below-mail-ca", "below-mail-ca-bundle.pem", "ca.pem",
         SetupSignatureResult::kWrongSigner},
        {"a root for e-mail only", "below-mail-root", "", "mail-root.pem",
         SetupSignatureResult::kWrongSigner},
        {"a signer whose key usage is encipherment only", "encipher-only", "", "ca.pem",
         SetupSignatureResult::kWrongSigner},
        {"an intermediate for code signing", "below-code-ca", "below-code-ca-bundle.pem", "ca.pem",
         SetupSignatureResult::kVerified},
        {"an intermediate for any use", "below-any-ca", "below-any-ca-bundle.pem", "ca.pem",
         SetupSignatureResult::kVerified},
        {"a signer naming no key usage", "no-key-usage", "", "ca.pem",
         SetupSignatureResult::kVerified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        os::VerifiedSetup copy;
        EXPECT_EQ(Verify(Sign(c.signer, unsigned_file(), c.certificates), &copy,
                         {Key(c.ca_file), kSigner}),
                  c.result);
        // A copy exists exactly when the check succeeded, and it holds the payload without
        // signature and trailer.
        EXPECT_EQ(copy.valid(), c.result == SetupSignatureResult::kVerified);
        if (copy.valid()) EXPECT_EQ(ReadFile(copy.path()), payload_);
        // Called in refused rows too, where there is no copy; the cache must look the same
        // afterwards.
        copy.Remove();
        EXPECT_TRUE(CacheHoldsOnlyTheDownload());
    }
}

// Trust comes only down a chain of strong keys and signatures: an RSA key below 2,048 bits
// (the signer's, an intermediate's or the CA file's own) or a SHA-1 signature anywhere on the
// way (over the signer, over an intermediate, or the CA file's certificate over itself) gives
// none. RSA keys of 2,048 bits and more do, with the chain signed with SHA-256.
TEST_F(SetupSignatureTest, WeakKeysAndSha1InTheChainGiveNoTrust) {
    // Below our EC CA ("ca"): signers and intermediates of each strength.
    MakeLeaf("rsa512", kSigner, "ca", "leaf.ext", "rsa:512");
    MakeLeaf("rsa1024", kSigner, "ca", "leaf.ext", "rsa:1024");
    MakeLeaf("rsa2048", kSigner, "ca", "leaf.ext", "rsa:2048");
    // The key is the usual EC one, so the SHA-1 signature is the sole weak spot.
    MakeLeaf("sha1-signed", kSigner, "ca", "leaf.ext", "", "sha1");
    const struct {
        const char* name;
        // One weakness at a time: sha1-ca has a 2,048-bit key, so its digest is what counts, while
        // rsa2048-ca has neither weakness and must pass. An empty digest means openssl's default.
        const char* key;
        const char* digest;
    } intermediates[] = {
        {"rsa1024-ca", "rsa:1024", ""},
        {"rsa2048-ca", "rsa:2048", ""},
        {"sha1-ca", "rsa:2048", "sha1"},
    };
    for (const auto& ca : intermediates) {
        const std::string name = ca.name;
        MakeLeaf(name, "Qor Test " + name, "ca", "ca.ext", ca.key, ca.digest);
        MakeLeaf("below-" + name, kSigner, name, "leaf.ext", "rsa:2048");
        WriteFile(keys_->root() / ("below-" + name + "-bundle.pem"),
                  ReadFile(keys_->root() / ("below-" + name + ".pem")) +
                      ReadFile(keys_->root() / (name + ".pem")),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // CA files of their own: a weak RSA root, a root that signed itself with SHA-1, a strong one.
    MakeCa("rsa1024-root", "Qor Test Weak Root", "", "rsa:1024");
    MakeCa("sha1-root", "Qor Test SHA-1 Root", "", "rsa:2048", "sha1");
    MakeCa("rsa3072-root", "Qor Test Strong Root", "", "rsa:3072");
    // The signers are strong here, so a refusal points to the root: being named as the CA file
    // does not excuse a weak one.
    for (const char* root : {"rsa1024-root", "sha1-root", "rsa3072-root"}) {
        MakeLeaf(std::string("below-") + root, kSigner, root, "leaf.ext", "rsa:2048");
    }
    // Refusals here are kUntrustedSigner: name and uses are fine, but the chain is not accepted.
    // The last three rows have the same shapes with strong keys, so RSA as such is not the reason.
    const struct {
        const char* what;
        std::string signer;
        std::string certificates;  // sent in the signature
        std::string ca_file;
        SetupSignatureResult result;
    } cases[] = {
        {"an RSA-512 signer", "rsa512", "", "ca.pem", SetupSignatureResult::kUntrustedSigner},
        {"an RSA-1024 signer", "rsa1024", "", "ca.pem", SetupSignatureResult::kUntrustedSigner},
        {"a signer certificate signed with SHA-1", "sha1-signed", "", "ca.pem",
         SetupSignatureResult::kUntrustedSigner},
        {"an RSA-1024 intermediate", "below-rsa1024-ca", "below-rsa1024-ca-bundle.pem", "ca.pem",
         SetupSignatureResult::kUntrustedSigner},
        {"an intermediate signed with SHA-1", "below-sha1-ca", "below-sha1-ca-bundle.pem", "ca.pem",
         SetupSignatureResult::kUntrustedSigner},
        {"an RSA-1024 root", "below-rsa1024-root", "", "rsa1024-root.pem",
         SetupSignatureResult::kUntrustedSigner},
        {"a root that signed itself with SHA-1", "below-sha1-root", "", "sha1-root.pem",
         SetupSignatureResult::kUntrustedSigner},
        {"an RSA-2048 signer", "rsa2048", "", "ca.pem", SetupSignatureResult::kVerified},
        {"an RSA-2048 intermediate", "below-rsa2048-ca", "below-rsa2048-ca-bundle.pem", "ca.pem",
         SetupSignatureResult::kVerified},
        {"an RSA-3072 root", "below-rsa3072-root", "", "rsa3072-root.pem",
         SetupSignatureResult::kVerified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        os::VerifiedSetup copy;
        // Sign uses SHA-256 for the file itself in all rows, so the digests in question are those
        // of the certificates.
        EXPECT_EQ(Verify(Sign(c.signer, unsigned_file(), c.certificates), &copy,
                         {Key(c.ca_file), kSigner}),
                  c.result);
        EXPECT_EQ(copy.valid(), c.result == SetupSignatureResult::kVerified);
        if (copy.valid()) {
            EXPECT_EQ(ReadFile(copy.path()), payload_);
        }
        copy.Remove();
        EXPECT_TRUE(CacheHoldsOnlyTheDownload());
    }
}

}  // namespace

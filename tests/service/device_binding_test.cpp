// Device binding against the local portal: the key pair, what the portal receives and what
// the settings row keeps.
// The PKCS#1 reader is what tells a PKCS#1 key from another kind.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/folders.h"
#include "core/rsa.h"
#include "service/db/database.h"
#include "service/portal_login.h"
#include "service_fixture.h"

namespace service_test {
namespace {

using DeviceBindingTest = ServiceTest;

LoginRecord Record(const std::string& user, const std::string& sid) {
    LoginRecord record{};
    std::strncpy(record.user_name, user.c_str(), sizeof record.user_name - 1);
    std::strncpy(record.sid, sid.c_str(), sizeof record.sid - 1);
    return record;
}

std::string Session(portal_peer::Portal& portal, const std::string& user) {
    JsonDoc reply(portal.Control(R"({"op":"session","user":")" + user + "\"}"));
    return reply.Text({"sid"});
}

// True when the text is a PKCS#1 RSA public key in PEM.
bool IsPkcs1PublicKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    RSA* rsa = PEM_read_bio_RSAPublicKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bool ok = rsa != nullptr && RSA_bits(rsa) == 1024;
    if (rsa != nullptr) {
        const BIGNUM* e = nullptr;
        RSA_get0_key(rsa, nullptr, &e, nullptr);
        ok = ok && BN_get_word(e) == 3;
    }
    RSA_free(rsa);
    return ok && pem.rfind("-----BEGIN RSA PUBLIC KEY-----", 0) == 0;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The base64 lines of a PEM text.
std::vector<std::string> PemBodyLines(const std::string& pem) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < pem.size()) {
        std::size_t end = pem.find('\n', start);
        if (end == std::string::npos) end = pem.size();
        std::string line = pem.substr(start, end - start);
        if (!line.empty() && line[0] != '-') lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

TEST_F(DeviceBindingTest, NeedKeyMakesAKeyPairThatOnlyLeavesAsPublicKeyAndIsStoredProtected) {
    ServiceContext& context = ServiceContext::Instance();
    context.UpdateSettings([](ServiceSettings& s) { s.pcconfig_upload = 1; });
    const std::string sid = Session(portal(), "alice");
    ASSERT_FALSE(sid.empty());

    ASSERT_EQ(LoginWithDevice(Record("alice", sid)), kLoginBound);
    EXPECT_EQ(context.sid(), sid);
    EXPECT_EQ(context.user_name(), "alice");
    EXPECT_EQ(torrent_.re_added, std::vector<std::string>{"alice"});

    ServiceSettings settings = context.settings();
    EXPECT_FALSE(settings.device_uuid.empty());
    EXPECT_EQ(settings.version_info, "0.4.3.204");
    EXPECT_EQ(settings.api_version, "1.0");
    EXPECT_EQ(settings.auto_login, 1u);
    EXPECT_EQ(settings.auto_run, 0u);
    EXPECT_EQ(settings.pcconfig_upload, 1u);
    EXPECT_EQ(settings.download_path, GetFileCacheDir() + "/");
    ASSERT_NE(settings.device_private_key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

    // The portal got the public half, as PKCS#1, and nothing of the private one.
    std::vector<LoggedRequest> checks = Requests("check_device");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].push_order, (std::vector<std::string>{"sid", "sn"}));
    EXPECT_EQ(checks[0].push["sn"], "disk_id:20261217");
    EXPECT_EQ(checks[1].push_order, (std::vector<std::string>{"sid", "sn", "public_key"}));
    EXPECT_EQ(checks[1].push["public_key"], settings.device_public_key);
    EXPECT_TRUE(IsPkcs1PublicKey(checks[1].push["public_key"]));
    for (const LoggedRequest& request : Requests()) {
        for (const auto& [name, value] : request.push) {
            EXPECT_EQ(value.find("PRIVATE KEY"), std::string::npos) << request.endpoint;
        }
    }

    // The row reads back with the key; sk holds no key text; the file holds no private key.
    ServiceSettings loaded;
    ASSERT_EQ(LoadUserSettings("alice", loaded), kDbOk);
    EXPECT_EQ(loaded.device_private_key, settings.device_private_key);
    EXPECT_EQ(loaded.device_public_key, settings.device_public_key);
    EXPECT_EQ(loaded.download_path, settings.download_path);
    std::vector<std::uint8_t> sk;
    ASSERT_EQ(DbReadBlob("SELECT sk FROM service_version WHERE user_name = ?",
                         std::vector<DbParam>{DbParam::Text("alice")}, sk),
              0);
    EXPECT_EQ(sk.size() % 1028, 0u);
    EXPECT_GE(sk.size(), 2u * 1028);
    CloseUserDatabase();
    std::string bytes;
    for (const auto& entry : fs::directory_iterator(GetUserFilesDir())) {
        if (entry.path().filename().string().rfind("userdata", 0) == 0) {
            bytes += FileBytes(entry.path().string());
        }
    }
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("PRIVATE KEY"), std::string::npos);
    for (const std::string& line : PemBodyLines(settings.device_private_key)) {
        EXPECT_EQ(bytes.find(line), std::string::npos) << line;
    }
    EXPECT_NE(bytes.find(PemBodyLines(settings.device_public_key).at(0)), std::string::npos);
}

TEST_F(DeviceBindingTest, AKnownDeviceWithStoredSettingsKeepsItsKey) {
    ServiceContext& context = ServiceContext::Instance();
    const std::string sid = Session(portal(), "alice");
    ASSERT_EQ(LoginWithDevice(Record("alice", sid)), kLoginBound);
    const ServiceSettings first = context.settings();

    // A new run of the service: nothing held, the device known to the portal.
    context.Reset();
    context.set_disk_id_text("disk_id:20261217");
    context.UpdateSettings([](ServiceSettings& s) { s.version_info = "0.4.3.100"; });
    const std::size_t checks_before = Requests("check_device").size();
    ASSERT_EQ(LoginWithDevice(Record("alice", sid)), kLoginBound);
    ServiceSettings second = context.settings();
    EXPECT_EQ(second.device_uuid, first.device_uuid);
    EXPECT_EQ(second.device_private_key, first.device_private_key);
    EXPECT_EQ(second.device_public_key, first.device_public_key);

    std::vector<LoggedRequest> checks = Requests("check_device");
    ASSERT_EQ(checks.size(), checks_before + 1);
    EXPECT_EQ(checks.back().push.count("public_key"), 0u);
    // The stored version is reported with the version held before the row was read.
    std::vector<LoggedRequest> logs = Requests("platform_log");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().push["type"], "stp");
    EXPECT_EQ(logs.back().push["param1"], "0.4.3.100");
}

// The person's choices live in the account's row: a new device key (the portal forgot the
// device, or the stored key cannot be read back) keeps the download folder and the start with
// the system; the rest of the row takes the registration's values.
TEST_F(DeviceBindingTest, ANewKeyKeepsTheDownloadFolderAndTheStartWithTheSystem) {
    ServiceContext& context = ServiceContext::Instance();
    const std::string sid = Session(portal(), "alice");
    struct Case {
        const char* label;
        std::function<void()> lose_the_key;
    };
    const Case cases[] = {
        // A device the portal has not seen asks for a key.
        {"the portal forgot the device", nullptr},
        {"the stored key cannot be read back",
         [&] {
             Script("api", "check_device", R"({"json":{"code":200,"data":{"uuid":"dev-7"}}})");
             ASSERT_EQ(DbExec("UPDATE service_version SET sk = x'00' WHERE user_name = 'alice'"),
                       0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RsaKeyPairText old_key;
        ASSERT_TRUE(RsaGenerateKeyPair(old_key));
        ServiceSettings chosen;
        chosen.device_private_key = old_key.privatePem;
        chosen.device_public_key = old_key.publicPem;
        chosen.auto_login = 0;
        chosen.auto_run = 1;
        chosen.download_path = "/srv/games/";
        ASSERT_EQ(SaveServiceVersion("alice", chosen), kDbOk);
        context.Reset();
        context.set_disk_id_text(std::string("disk_id:") + c.label);
        if (c.lose_the_key) c.lose_the_key();
        const std::size_t keys_before = Requests("check_device").size();

        ASSERT_EQ(LoginWithDevice(Record("alice", sid)), kLoginBound);
        const auto checks = Requests("check_device");
        ASSERT_GT(checks.size(), keys_before);
        EXPECT_EQ(checks.back().push.count("public_key"), 1u);
        ServiceSettings loaded;
        ASSERT_EQ(LoadUserSettings("alice", loaded), kDbOk);
        for (const ServiceSettings& settings : {context.settings(), loaded}) {
            EXPECT_EQ(settings.download_path, "/srv/games/");
            EXPECT_EQ(settings.auto_run, 1u);
            EXPECT_EQ(settings.auto_login, 1u);
            EXPECT_EQ(settings.version_info, "0.4.3.204");
            EXPECT_NE(settings.device_public_key, old_key.publicPem);
        }
    }
}

TEST_F(DeviceBindingTest, UnusableAnswersAndAUuidWithoutStoredSettings) {
    ServiceContext& context = ServiceContext::Instance();
    const std::string sid = Session(portal(), "alice");

    // No usable answer to check_device: 9, nothing stored.
    for (const char* reply : {R"({"json":{"code":500,"data":{}}})", R"({"json":{"code":200}})",
                              R"({"body":"oops"})", R"({"action":"close"})"}) {
        Script("api", "check_device", reply);
        EXPECT_EQ(LoginWithDevice(Record("alice", sid)), kLoginNoDeviceAnswer) << reply;
    }
    // The portal asks for a key but gives no uuid for it: 3, settings unchanged but the uuid.
    context.UpdateSettings([](ServiceSettings& s) {
        s.device_uuid = "old";
        s.version_info = "kept";
    });
    Script("api", "check_device", R"({"json":{"code":200,"data":{"need_key":0,"uuid":"u"}}})");
    Script("api", "check_device", R"({"json":{"code":200,"data":{}}})");
    EXPECT_EQ(LoginWithDevice(Record("alice", sid)), kLoginNoUuid);
    EXPECT_EQ(context.settings().device_uuid, "");
    EXPECT_EQ(context.settings().version_info, "kept");
    ServiceSettings none;
    EXPECT_EQ(LoadUserSettings("alice", none), kDbFailed);

    // A uuid for a user without a settings row: a new key pair and a row of defaults. An
    // empty user name binds without re-adding downloads.
    torrent_.re_added.clear();
    Script("api", "check_device", R"({"json":{"code":200,"data":{"uuid":"dev-1"}}})");
    Script("api", "check_device", R"({"json":{"code":200,"data":{"uuid":"dev-2"}}})");
    EXPECT_EQ(LoginWithDevice(Record("", sid)), kLoginBound);
    EXPECT_TRUE(torrent_.re_added.empty());
    EXPECT_EQ(context.settings().device_uuid, "dev-2");
    EXPECT_EQ(Requests("check_device").back().push.count("public_key"), 1u);
    ServiceSettings stored;
    EXPECT_EQ(LoadUserSettings("", stored), kDbOk);
    EXPECT_EQ(stored.auto_login, 1u);
}

}  // namespace
}  // namespace service_test

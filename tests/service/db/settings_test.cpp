/*
 * Checks how an account's settings and the cached login are written to the user database and read
 * back, with the device's private key and the password encrypted under keys kept in files beside
 * it. Saving encrypts first and then writes the row; loading finds the row and decrypts with the
 * key file present at that moment. The tests therefore damage, remove or swap the blob, the key
 * file or the whole database between the two steps. Success answers 1, nothing usable to load 6,
 * and a key that cannot be protected 8.
 */
#include <sys/stat.h>

#include <cstdio>

#include "core/rsa.h"
#include "db_fixture.h"
#include "service/db/secrets.h"

namespace {

class UserSettingsTest : public UserDbTest {
protected:
    // One key pair serves the whole suite because generating RSA keys is slow; the tests only read
    // it.
    static void SetUpTestSuite() { ASSERT_TRUE(RsaGenerateKeyPair(device_)); }

    ServiceSettings Sample() const {
        ServiceSettings s;
        s.version_info = "0.4.3.204";
        s.api_version = "1.0";
        s.device_uuid = "uuid-1";
        s.device_private_key = device_.privatePem;
        s.device_public_key = device_.publicPem;
        s.auto_login = 1;
        s.auto_run = 0;
        s.download_path = "/home/o'neil/下载/";
        s.pcconfig_upload = 1;
        return s;
    }

    std::vector<std::uint8_t> StoredSk(const std::string& user) {
        std::vector<std::uint8_t> sk;
        EXPECT_EQ(DbReadBlob("SELECT sk FROM service_version WHERE user_name = ?",
                             std::vector<DbParam>{DbParam::Text(user)}, sk),
                  0);
        return sk;
    }

    // Replaces sk alone, so a test can damage it while the rest of the row stays valid.
    void StoreSk(const std::string& user, const std::vector<std::uint8_t>& sk) {
        const DbParam where[] = {DbParam::Text(user)};
        ASSERT_EQ(DbExecWithBlob("UPDATE service_version SET sk = :blob WHERE user_name = ?",
                                 sk.data(), sk.size(), where),
                  0);
    }

    static RsaKeyPairText device_;
};
RsaKeyPairText UserSettingsTest::device_;

TEST_F(UserSettingsTest, ServiceVersionDefaultsWithoutARow) {
    ServiceSettings s;
    // The answer is 6 because there is no row, yet the version fields are still filled with
    // defaults.
    EXPECT_EQ(LoadServiceVersion(s), 6);
    EXPECT_EQ(s.version_info, "0.4.3.204");
    EXPECT_EQ(s.api_version, "1.0");

    ServiceSettings saved = Sample();
    saved.version_info = "0.5";
    ASSERT_EQ(SaveServiceVersion("ann", saved), 1);
    EXPECT_EQ(LoadServiceVersion(s), 1);
    EXPECT_EQ(s.version_info, "0.5");
}

TEST_F(UserSettingsTest, SavedRowReadsBackWithTheDeviceKeyProtected) {
    ServiceSettings saved = Sample();
    ASSERT_EQ(SaveServiceVersion("o'brien", saved), 1);

    std::vector<std::uint8_t> sk = StoredSk("o'brien");
    // The key is cut into pieces of 116 bytes, each stored in a slot of 1028, and one more slot
    // closes the list. A key of 890 characters gives 890 / 116 + 1 = 8 pieces, so 9 slots or 9252
    // bytes. An exact multiple still gets the extra piece: 928 gives 9.
    std::size_t pieces = saved.device_private_key.size() / 116 + 1;
    EXPECT_EQ(sk.size(), (pieces + 1) * 1028);
    std::string fileBytes = ReadFileBytes(DbPath());
    // The sample starts at character 40, past the PEM header line, so a match would be key
    // material and not the fixed header.
    EXPECT_EQ(fileBytes.find(saved.device_private_key.substr(40, 60)), std::string::npos);
    EXPECT_EQ(One("SELECT version_uuid FROM service_version"), "uuid-1");
    EXPECT_EQ(FileMode(InUserFiles(kSkProtectingKeyFile)), 0600u);

    ServiceSettings loaded;
    // The uuid is saved in version_uuid, but loading does not copy it back: the caller's own value
    // must survive.
    loaded.device_uuid = "kept";
    ASSERT_EQ(LoadUserSettings("o'brien", loaded), 1);
    EXPECT_EQ(loaded.version_info, saved.version_info);
    EXPECT_EQ(loaded.api_version, saved.api_version);
    EXPECT_EQ(loaded.device_uuid, "kept");
    EXPECT_EQ(loaded.device_private_key, saved.device_private_key);
    EXPECT_EQ(loaded.device_public_key, saved.device_public_key);
    EXPECT_EQ(loaded.auto_login, 1u);
    EXPECT_EQ(loaded.auto_run, 0u);
    EXPECT_EQ(loaded.download_path, saved.download_path);
    EXPECT_EQ(loaded.pcconfig_upload, 1u);

    // The protecting key survives a restart.
    CloseUserDatabase();
    ASSERT_EQ(OpenUserDatabase(UserFiles()), 1);
    ServiceSettings again;
    ASSERT_EQ(LoadUserSettings("o'brien", again), 1);
    EXPECT_EQ(again.device_private_key, saved.device_private_key);
}

TEST_F(UserSettingsTest, SavingAgainReplacesOnlyThatAccountsRow) {
    ASSERT_EQ(SaveServiceVersion("ann", Sample()), 1);
    ASSERT_EQ(SaveServiceVersion("bob", Sample()), 1);
    ServiceSettings changed = Sample();
    changed.api_version = "2.0";
    ASSERT_EQ(SaveServiceVersion("ann", changed), 1);
    EXPECT_EQ(Count("service_version"), 2);
    EXPECT_EQ(One("SELECT api_version FROM service_version WHERE user_name = 'ann'"), "2.0");
    EXPECT_EQ(One("SELECT api_version FROM service_version WHERE user_name = 'bob'"), "1.0");
}

TEST_F(UserSettingsTest, MissingRowChangesNothingAndNullsReadAsDefaults) {
    ServiceSettings s = Sample();
    EXPECT_EQ(LoadUserSettings("nobody", s), 6);
    EXPECT_EQ(s.download_path, Sample().download_path);

    // The explicit NULL overrides the declared default of 1, so auto_login reads as 0 below.
    // Columns left out of the INSERT take their declared default or NULL.
    ASSERT_EQ(DbExec("INSERT INTO service_version (user_name, auto_login) VALUES ('ann', NULL)"),
              0);
    s = Sample();
    EXPECT_EQ(LoadUserSettings("ann", s), 6);  // no sk
    EXPECT_EQ(s.version_info, "");
    EXPECT_EQ(s.device_public_key, "");
    EXPECT_EQ(s.auto_login, 0u);
    EXPECT_EQ(s.pcconfig_upload, 0u);
    // A row without a download path falls back to file_cache under the user's folder, and loading
    // creates that folder.
    EXPECT_EQ(s.download_path, UserFiles() + "/file_cache/");
    EXPECT_TRUE(std::filesystem::is_directory(UserFiles() + "/file_cache"));
    EXPECT_EQ(s.device_private_key, Sample().device_private_key);  // untouched
}

TEST_F(UserSettingsTest, UndecryptableSkAnswersSix) {
    ServiceSettings saved = Sample();
    ASSERT_EQ(SaveServiceVersion("ann", saved), 1);
    std::vector<std::uint8_t> sk = StoredSk("ann");
    // The cuts and the changed byte below lie within the first three slots, so the blob has to be
    // longer than that.
    ASSERT_GT(sk.size(), 3 * 1028u);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> blob;
    };
    std::vector<std::uint8_t> noEnd(sk.begin(), sk.end() - 1028);
    std::vector<std::uint8_t> midSlot(sk.begin(), sk.begin() + 1028 + 600);
    std::vector<std::uint8_t> badLength = sk;
    // A slot is 1024 bytes of data followed by its length, low byte first. This sets the second
    // length byte of the second slot: 0x40 * 256 = 16384, plus the 128 already there, is 16512 and
    // far more than a slot holds.
    badLength[1028 + 1024 + 1] = 0x40;  // 16,512 + 128 bytes claimed
    const Case cases[] = {
        {"closing slot cut off", noEnd},
        {"cut inside a slot", midSlot},
        {"impossible length", badLength},
        {"empty blob", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreSk("ann", c.blob);
        ServiceSettings loaded;
        // A marker value shows that a failed decryption leaves the caller's key alone, although
        // the other columns are copied.
        loaded.device_private_key = "previous";
        EXPECT_EQ(LoadUserSettings("ann", loaded), 6);
        EXPECT_EQ(loaded.device_private_key, "previous");
        EXPECT_EQ(loaded.device_public_key, saved.device_public_key);  // copied all the same
    }
}

TEST_F(UserSettingsTest, SkUnderAnotherProtectingKeyAnswersSix) {
    ASSERT_EQ(SaveServiceVersion("ann", Sample()), 1);
    ASSERT_EQ(std::remove(InUserFiles(kSkProtectingKeyFile).c_str()), 0);
    ServiceSettings loaded;
    EXPECT_EQ(LoadUserSettings("ann", loaded), 6);  // no protecting key at all

    // A new protecting key is made on the next save; the old sk stays unreadable.
    ASSERT_EQ(SaveServiceVersion("bob", Sample()), 1);
    // Both rows share one key file, so only the row saved since the new key was made can be
    // decrypted.
    EXPECT_EQ(LoadUserSettings("ann", loaded), 6);
    EXPECT_EQ(LoadUserSettings("bob", loaded), 1);
}

TEST_F(UserSettingsTest, UnprotectableKeyAnswersEightAndChangesNothing) {
    ASSERT_EQ(SaveServiceVersion("ann", Sample()), 1);
    std::vector<std::uint8_t> before = StoredSk("ann");
    // A folder in place of the key file: no key can be read or made.
    ASSERT_EQ(std::remove(InUserFiles(kSkProtectingKeyFile).c_str()), 0);
    ASSERT_EQ(::mkdir(InUserFiles(kSkProtectingKeyFile).c_str(), 0700), 0);
    ServiceSettings changed = Sample();
    changed.api_version = "9";
    // The key has to be protected before the row is touched; otherwise this failure would leave
    // the new api_version beside the old sk.
    EXPECT_EQ(SaveServiceVersion("ann", changed), 8);
    EXPECT_EQ(StoredSk("ann"), before);
    EXPECT_EQ(One("SELECT api_version FROM service_version"), "1.0");
}

TEST_F(UserSettingsTest, SaveUserSettingsWritesFlagsAsOneOrZero) {
    ASSERT_EQ(SaveServiceVersion("ann", Sample()), 1);
    ServiceSettings s = Sample();
    // Any value other than zero is stored as 1.
    s.auto_run = 5;
    s.auto_login = 0;
    s.pcconfig_upload = 0;
    s.download_path = "D:'s games";
    EXPECT_EQ(SaveUserSettings("ann", s), 1);
    EXPECT_EQ(FirstRow("SELECT auto_run, auto_login, pcconfig_upload, download_path FROM "
                       "service_version"),
              (std::vector<std::string>{"1", "0", "0", "D:'s games"}));
}

TEST_F(UserSettingsTest, CachedCredentialsAreOneProtectedRow) {
    const std::string password = "pa'ss-密码-Zq9";
    ASSERT_EQ(SaveCredentials("o'neil", "first-password"), 1);
    ASSERT_EQ(SaveCredentials("o'neil", password), 1);
    EXPECT_EQ(Count("user_info_cache"), 1);
    EXPECT_NE(One("SELECT user_pwd FROM user_info_cache").find("1:"), std::string::npos);
    EXPECT_EQ(FileMode(InUserFiles(kPasswordKeyFile)), 0600u);

    CloseUserDatabase();
    std::string bytes = ReadFileBytes(DbPath());
    // The search runs on the closed file and also covers the first password, which the second save
    // replaced.
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find("first-password"), std::string::npos);
    ASSERT_EQ(OpenUserDatabase(UserFiles()), 1);

    std::string name, back;
    ASSERT_EQ(LoadCachedCredentials(name, back), 1);
    EXPECT_EQ(name, "o'neil");
    EXPECT_EQ(back, password);

    EXPECT_EQ(DeleteCachedCredentials(), 1);
    name = back = "untouched";
    EXPECT_EQ(LoadCachedCredentials(name, back), 6);
    EXPECT_EQ(back, "untouched");
}

TEST_F(UserSettingsTest, CredentialsOnlyComeBackInThisInstallation) {
    ASSERT_EQ(SaveCredentials("ann", "secret-1"), 1);
    CloseUserDatabase();

    // The same file in another installation, which has a key of its own.
    TempFolder other;
    std::filesystem::copy_file(DbPath(), other.File("userdata"));
    ASSERT_EQ(OpenUserDatabase(other.path()), 1);
    // This save exists only for its side effect, the key file. The row is then deleted and the
    // first installation's database copied over the file, which leaves its encrypted password
    // beside a key that did not encrypt it.
    ASSERT_EQ(SaveCredentials("someone", "x"), 1);  // makes that installation's key
    ASSERT_EQ(DbExec("DELETE FROM user_info_cache"), 0);
    CloseUserDatabase();
    std::filesystem::copy_file(DbPath(), other.File("userdata"),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(OpenUserDatabase(other.path()), 1);
    std::string name, password = "untouched";
    EXPECT_EQ(LoadCachedCredentials(name, password), 6);
    EXPECT_EQ(password, "untouched");
    CloseUserDatabase();

    // Back home, a password moved to another account's name does not come back either.
    ASSERT_EQ(OpenUserDatabase(UserFiles()), 1);
    // The key is the right one here and only the name differs, so decryption must also depend on
    // the user name stored in the row.
    ASSERT_EQ(DbExec("UPDATE user_info_cache SET user_name = 'mallory'"), 0);
    EXPECT_EQ(LoadCachedCredentials(name, password), 6);
}

}  // namespace

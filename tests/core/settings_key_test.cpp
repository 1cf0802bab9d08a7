#include "core/settings_key.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>

#include "foundation_env.h"
#include "gtest/gtest.h"
#include "platform/os/registry_store.h"
#include "tests/common/wait.h"

namespace {

using foundation_test::ListTree;
using foundation_test::ReadFile;
using foundation_test::WriteFile;
using test_world::Scratch;
namespace fs = std::filesystem;

class SettingsKeyTest : public ::testing::Test {
protected:
    fs::path KeyFile() const {
        return env_.registry() / "HKEY_LOCAL_MACHINE/SOFTWARE/Brightvale/Settings/.values";
    }
    Scratch env_;
};

TEST_F(SettingsKeyTest, ValuesRoundTripAndKeepEachOther) {
    EXPECT_TRUE(SetSettingValue("install_dir", "/opt/brightvale/"));
    EXPECT_TRUE(SetSettingValue("service", "qor"));
    EXPECT_TRUE(SetSettingValue("api_server", "127.0.0.1:8081"));
    // Bytes the store must escape survive as they are.
    EXPECT_TRUE(SetSettingValue("odd", "a=b\\c\nd\te \xe4\xb8\xad"));
    EXPECT_TRUE(SetSettingValue("service", "qor2"));
    EXPECT_TRUE(SetSettingValue("empty", ""));

    EXPECT_EQ(GetInstallDir(), "/opt/brightvale/");
    EXPECT_EQ(GetSettingValue("service"), "qor2");
    EXPECT_EQ(GetSettingValue("api_server"), "127.0.0.1:8081");
    EXPECT_EQ(GetSettingValue("odd"), "a=b\\c\nd\te \xe4\xb8\xad");
    EXPECT_EQ(GetSettingValue("empty"), "");
    EXPECT_EQ(GetRegistryValue("service", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brightvale\\Settings"),
              "qor2");
}

TEST_F(SettingsKeyTest, StoreIsPrivateAndLeavesNoTempFiles) {
    ASSERT_TRUE(SetSettingValue("service", "qor"));
    ASSERT_TRUE(SetSettingValue("browser", "qorclient"));
    struct stat st {};
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (fs::path dir = KeyFile().parent_path(); dir != env_.root(); dir = dir.parent_path()) {
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(ListTree(KeyFile().parent_path()), std::vector<std::string>{".values"});
}

struct LengthCase {
    std::size_t length;
    bool written;
    friend std::ostream& operator<<(std::ostream& out, const LengthCase& c) {
        return out << c.length << " characters";
    }
};

class SettingsLengthTest : public SettingsKeyTest,
                           public ::testing::WithParamInterface<LengthCase> {};

// 298 characters and the NUL fit the 300-byte read; 299 would be stored but never read
// back, so it is refused like 300.
TEST_P(SettingsLengthTest, OnlyValuesThatReadBackAreWritten) {
    ASSERT_TRUE(SetSettingValue("other", "kept"));
    std::string before = ReadFile(KeyFile());
    std::string value(GetParam().length, 'v');

    EXPECT_EQ(SetSettingValue("long", value), GetParam().written);
    EXPECT_EQ(GetSettingValue("long"), GetParam().written ? value : "");
    if (!GetParam().written) {
        EXPECT_EQ(ReadFile(KeyFile()), before);
    }
    EXPECT_EQ(GetSettingValue("other"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Limits, SettingsLengthTest,
                         ::testing::Values(LengthCase{297, true}, LengthCase{298, true},
                                           LengthCase{299, false}, LengthCase{300, false},
                                           LengthCase{5000, false}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) {
                             return "Length" + std::to_string(info.param.length);
                         });

TEST_F(SettingsKeyTest, StoredValuesTooLongForTheReadBufferReadEmpty) {
    // Written by someone else straight into the store, with the NUL as the programs write.
    const char* key = "SOFTWARE\\Brightvale\\Settings";
    auto hklm = os::RegistryHive::kLocalMachine;
    ASSERT_EQ(os::WriteRegistryValue(hklm, key, "fits", std::string(298, 'a') + '\0'),
              os::RegistryStatus::kOk);
    ASSERT_EQ(os::WriteRegistryValue(hklm, key, "full", std::string(299, 'b') + '\0'),
              os::RegistryStatus::kOk);
    ASSERT_EQ(os::WriteRegistryValue(hklm, key, "over", std::string(400, 'c')),
              os::RegistryStatus::kOk);
    ASSERT_EQ(os::WriteRegistryValue(hklm, key, "no_nul", "plain"), os::RegistryStatus::kOk);
    ASSERT_EQ(os::WriteRegistryValue(hklm, key, "inner_nul", std::string("ab\0cd", 5)),
              os::RegistryStatus::kOk);

    EXPECT_EQ(GetSettingValue("fits"), std::string(298, 'a'));
    EXPECT_EQ(GetSettingValue("full"), "");
    EXPECT_EQ(GetSettingValue("over"), "");
    EXPECT_EQ(GetSettingValue("no_nul"), "plain");
    EXPECT_EQ(GetSettingValue("inner_nul"), "ab");
}

TEST_F(SettingsKeyTest, ValueWithNulIsRefused) {
    EXPECT_FALSE(SetSettingValue("service", std::string("qor\0x", 5)));
    EXPECT_FALSE(fs::exists(env_.registry()));
}

TEST_F(SettingsKeyTest, ReadsOfMissingKeysOrValuesCreateNothing) {
    EXPECT_EQ(GetSettingValue("install_dir"), "");
    EXPECT_EQ(GetInstallDir(), "");
    EXPECT_EQ(GetInstallDirTrimmed(), "");
    EXPECT_EQ(GetRegistryValue("InstallPath", "HKEY_CURRENT_USER\\Software\\Game"), "");
    EXPECT_FALSE(fs::exists(env_.registry()));

    ASSERT_TRUE(SetSettingValue("service", "qor"));
    std::vector<std::string> tree = ListTree(env_.registry());
    EXPECT_EQ(GetSettingValue("browser"), "");
    EXPECT_EQ(GetRegistryValue("x", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brightvale\\Other"), "");
    EXPECT_EQ(ListTree(env_.registry()), tree);
}

TEST_F(SettingsKeyTest, DefaultStoreIsBrightvaleInTheConfigFolder) {
    env_.Set("QOR_REGISTRY_DIR", std::nullopt);
    ASSERT_TRUE(SetSettingValue("service", "qor"));
    EXPECT_TRUE(fs::exists(env_.root() / "config/Brightvale/HKEY_LOCAL_MACHINE/SOFTWARE/Brightvale/"
                                         "Settings/.values"));
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(GetSettingValue("service"), "");
    ASSERT_TRUE(SetSettingValue("service", "home"));
    EXPECT_TRUE(fs::exists(env_.root() / "home/.config/Brightvale"));
}

TEST_F(SettingsKeyTest, NamesThatAreNotOnePlainComponentAreRefused) {
    ASSERT_TRUE(SetSettingValue("service", "qor"));
    std::vector<std::string> tree = ListTree(env_.root());
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "a/b", "../service", "a\\b", "a\nb", "tab\t",
                                  std::string("nul\0", 4)}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SetSettingValue(name, "x"));
        EXPECT_EQ(GetSettingValue(name), "");
    }
    for (const char* subkey :
         {"Software/Game", "..\\x", "Software\\\\Game", "", "\\Game", "Game\\", "Game\\.values"}) {
        SCOPED_TRACE(subkey);
        EXPECT_EQ(GetRegistryValue("v", std::string("HKEY_CURRENT_USER\\") + subkey), "");
        EXPECT_EQ(os::WriteRegistryValue(os::RegistryHive::kCurrentUser, subkey, "v", "x"),
                  os::RegistryStatus::kBadName);
    }
    EXPECT_EQ(GetRegistryValue("v", "HKEY_CURRENT_USER"), "");
    EXPECT_EQ(ListTree(env_.root()), tree);
}

TEST_F(SettingsKeyTest, CorruptOrUnreadableKeyFailsAndStaysAsItWas) {
    const std::string good = "QORREG 1\nservice=qor\n";
    const std::vector<std::string> corrupt = {
        "",                                  // no header
        "not a key\nservice=qor\n",          // wrong header
        "QORREG 1\nservice=qor",             // last line cut short
        "QORREG 1\nservice\n",               // no '='
        "QORREG 1\nservice=q\\or\n",         // unknown escape
        "QORREG 1\nservice=q\\x4\n",         // short escape
        "QORREG 1\nservice=a\nservice=b\n",  // the same value twice
        "QORREG 1\n..=x\n",                  // a name the store never writes
        "QORREG 1\nservice=" + std::string(2 * 1024 * 1024, 'x') + "\n",  // oversized
    };
    fs::create_directories(KeyFile().parent_path());
    for (const std::string& text : corrupt) {
        SCOPED_TRACE(text.substr(0, 40));
        WriteFile(KeyFile(), text);
        EXPECT_EQ(GetSettingValue("service"), "");
        EXPECT_EQ(GetInstallDir(), "");
        EXPECT_FALSE(SetSettingValue("browser", "qorclient"));
        EXPECT_EQ(ReadFile(KeyFile()), text);
    }

    WriteFile(KeyFile(), good);
    EXPECT_EQ(GetSettingValue("service"), "qor");

    // A values "file" that cannot be read as one.
    fs::remove(KeyFile());
    fs::create_directory(KeyFile());
    EXPECT_EQ(GetSettingValue("service"), "");
    EXPECT_FALSE(SetSettingValue("service", "qor"));
    EXPECT_TRUE(fs::is_directory(KeyFile()));
    EXPECT_TRUE(fs::is_empty(KeyFile()));
}

TEST_F(SettingsKeyTest, InstallDirLosesOneTrailingSeparator) {
    struct {
        const char* stored;
        const char* trimmed;
    } cases[] = {{"/opt/qor", "/opt/qor"},
                 {"/opt/qor/", "/opt/qor"},
                 {"/opt/qor\\", "/opt/qor"},
                 {"/opt/qor//", "/opt/qor/"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(SetSettingValue("install_dir", c.stored));
        EXPECT_EQ(GetInstallDir(), c.stored);
        EXPECT_EQ(GetInstallDirTrimmed(), c.trimmed);
    }
}

TEST_F(SettingsKeyTest, RegistryPathsPickTheirHive) {
    using os::RegistryHive;
    struct {
        RegistryHive hive;
        const char* value;
    } stored[] = {{RegistryHive::kLocalMachine, "machine"},
                  {RegistryHive::kCurrentUser, "user"},
                  {RegistryHive::kClassesRoot, "classes"},
                  {RegistryHive::kCurrentConfig, "config"},
                  {RegistryHive::kUsers, "users"}};
    for (const auto& s : stored) {
        ASSERT_EQ(
            os::WriteRegistryValue(s.hive, "Software\\Game", "Path", std::string(s.value) + '\0'),
            os::RegistryStatus::kOk);
    }
    struct {
        const char* key_path;
        const char* expected;
    } cases[] = {
        {"HKEY_CURRENT_USER\\Software\\Game", "user"},
        {"HKEY_CLASSES_ROOT\\Software\\Game", "classes"},
        {"HKEY_CURRENT_CONFIG\\Software\\Game", "config"},
        {"HKEY_USERS\\Software\\Game", "users"},
        {"HKEY_LOCAL_MACHINE\\Software\\Game", "machine"},
        {"SOFTWARE_ELSEWHERE\\Software\\Game", "machine"},
        {"hkey_current_user\\Software\\Game", "machine"},
        // A leading backslash belongs to the hive part, which then names no known hive.
        {"\\HKEY_CURRENT_USER\\Software\\Game", "machine"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetRegistryValue("Path", c.key_path), c.expected) << c.key_path;
    }
    EXPECT_EQ(GetRegistryValue("", "HKEY_CURRENT_USER\\Software\\Game"), "");
    EXPECT_EQ(GetRegistryValue("Path", ""), "");
}

// What was parsed of a key is kept while its file stays as it was: every kind of change to
// a file read long before must show in the next read.
TEST_F(SettingsKeyTest, EveryChangeToAKeyReadEarlierShowsInTheNextRead) {
    const fs::path machine = env_.registry() / "HKEY_LOCAL_MACHINE/SOFTWARE";
    auto key = [](const std::string& label) { return "HKEY_LOCAL_MACHINE\\SOFTWARE\\" + label; };
    auto rewrite = [](const fs::path& file, const std::string& value) {
        WriteFile(file, "QORREG 1\nv=" + value + "\n");
    };
    struct Change {
        std::string label;
        std::function<void(const fs::path& file)> apply;
        std::string after;
    };
    const std::vector<Change> changes = {
        {"StoreWrite",
         [](const fs::path&) {
             ASSERT_EQ(os::WriteRegistryValue(os::RegistryHive::kLocalMachine,
                                              "SOFTWARE\\StoreWrite", "v", "bbbb"),
                       os::RegistryStatus::kOk);
         },
         "bbbb"},
        {"InPlace", [&](const fs::path& file) { rewrite(file, "cccc"); }, "cccc"},
        {"InPlaceTimesSetBack",
         [&](const fs::path& file) {
             struct stat st {};
             ASSERT_EQ(stat(file.c_str(), &st), 0);
             rewrite(file, "dddd");
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         "dddd"},
        {"RenamedOver", [](const fs::path& file) { fs::rename(file.string() + ".new", file); },
         "eeee"},
        {"Removed", [](const fs::path& file) { fs::remove(file); }, ""},
        {"FolderInItsPlace",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_directory(file);
         },
         ""},
    };
    time_t newest = 0;
    for (const Change& c : changes) {
        const fs::path file = machine / c.label / ".values";
        fs::create_directories(file.parent_path());
        rewrite(file, "aaaa");
        // A file of the same size and times, ready to be renamed over the first.
        rewrite(file.string() + ".new", "eeee");
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, (file.string() + ".new").c_str(), times, 0), 0);
        newest = std::max({newest, st.st_mtim.tv_sec, st.st_ctim.tv_sec});
    }
    // Files changed just now are read afresh each time; wait until these are old enough to be
    // kept, then read each twice.
    ASSERT_TRUE(test_wait::WaitUntil([&] { return std::time(nullptr) > newest + 3; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(100)));
    for (const Change& c : changes) {
        EXPECT_EQ(GetRegistryValue("v", key(c.label)), "aaaa") << c.label;
        EXPECT_EQ(GetRegistryValue("v", key(c.label)), "aaaa") << c.label;
    }
    for (const Change& c : changes) {
        SCOPED_TRACE(c.label);
        c.apply(machine / c.label / ".values");
        EXPECT_EQ(GetRegistryValue("v", key(c.label)), c.after);
    }
}

TEST_F(SettingsKeyTest, ConcurrentWritersToOneKeyLoseNothing) {
    constexpr int kWrites = 25;
    auto writer = [](const char* name) {
        for (int i = 0; i < kWrites; ++i) {
            ASSERT_TRUE(SetSettingValue(name + std::to_string(i), std::to_string(i)));
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(GetSettingValue("a" + std::to_string(i)), std::to_string(i));
        EXPECT_EQ(GetSettingValue("b" + std::to_string(i)), std::to_string(i));
    }
}

}  // namespace

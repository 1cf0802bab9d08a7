/*
 * Checks that the JSON library reads a point as the decimal mark even when the C library expects a
 * comma. SetUp builds and selects a locale for this process, or skips the test when it cannot.
 * TearDown then puts the numeric locale back and removes the folder.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "json/json.h"
#include "json_test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace json_test;

// Builds a German locale (decimal comma) into a temporary folder with localedef, so that the
// test does not depend on the locales this machine has installed.
class JsonLocaleTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("json_locale_" + std::to_string(getpid()));
        fs::create_directories(folder_);
        const std::string target = (folder_ / "de_DE.UTF-8").string();
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
        pid_t pid = 0;
        int status = -1;
        if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) !=
                0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
        }
        // Has to come before the setlocale call that selects the new locale, since this is where
        // the C library will look for it.
        setenv("LOCPATH", folder_.c_str(), 1);
        // A null argument only asks for the current name. It is copied because a later setlocale
        // call may overwrite the returned text.
        previous_ = setlocale(LC_NUMERIC, nullptr);
        if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
            GTEST_SKIP() << "the built locale could not be selected";
        }
        switched_ = true;
    }

    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when there may be no switch to undo.
        if (switched_) setlocale(LC_NUMERIC, previous_.c_str());
        unsetenv("LOCPATH");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
    std::string previous_;
    bool switched_ = false;
};

TEST_F(JsonLocaleTest, NumbersAreReadTheSameUnderADecimalComma) {
    // The C library now stops at the point.
    ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);

    EXPECT_EQ(JsonTextToDouble("1.5"), 1.5);
    EXPECT_EQ(JsonTextToDouble("1,5"), 1.0);
    NodePtr root = Parse(R"({"n":1.5e1,"s":"2.5e1"})");
    ASSERT_NE(root, nullptr);
    // A reader that stopped at the point would give 1 here and 2 below.
    EXPECT_EQ(JsonAsInt(Member(root.get(), "n")), 15);
    EXPECT_EQ(JsonAsInt(Member(root.get(), "s")), 25);
}

}  // namespace

// A cookie folder outlives the program: one run of this test program logs in
// with a folder of its own and ends, the next run finds the cookie there.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "browser/cef_web_browser.h"
#include "browser_test_support.h"
#include "engine_test_support.h"

extern char** environ;

namespace {

using browser_test::Calls;
using engine_test::WaitUntil;

const char kChildRole[] = "QOR_COOKIE_CHILD";
const char kChildUrl[] = "QOR_COOKIE_URL";
const char kChildResult[] = "QOR_COOKIE_RESULT";

void OnSid(const char* value, int, int, bool*) {
    Calls().Add(std::string("sid ") + (value ? value : "(none)"));
}
void OnLoaded() { Calls().Add("loaded"); }

// Runs this program again on the child test, with the role and the folders.
int RunChild(const std::string& role, const std::string& cache, const std::string& url,
             const std::string& result) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back(std::string(kChildRole) + "=" + role);
    env_strings.push_back("QOR_BROWSER_TEST_CACHE=" + cache);
    env_strings.push_back(std::string(kChildUrl) + "=" + url);
    env_strings.push_back(std::string(kChildResult) + "=" + result);
    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=EngineCookieRestartChild.*";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EngineCookieRestart, ACookieFolderKeepsItsCookiesForTheNextRun) {
    engine_test::TempDir cache;
    engine_test::LocalHttpServer server;
    engine_test::LocalHttpServer::Reply login;
    login.body = "<html><body>signed in</body></html>";
    login.headers = {"Set-Cookie: sid=carol-session; Path=/; Max-Age=3600; HttpOnly"};
    server.Route("/login", login);
    server.Page("/plain", "<html><body>plain</body></html>");

    const std::string written = cache.path() + "/written.txt";
    ASSERT_EQ(RunChild("write", cache.path(), server.Url("/login"), written), 0);
    EXPECT_EQ(ReadFile(written), "sid carol-session");

    const std::string read = cache.path() + "/read.txt";
    ASSERT_EQ(RunChild("read", cache.path(), server.Url("/plain"), read), 0);
    EXPECT_EQ(ReadFile(read), "sid carol-session");
}

// Each run: a browser with the folder "carol" on the page given, then a visit.
// Disabled: only the test above runs it, in a process of its own.
TEST(EngineCookieRestartChild, DISABLED_LoadAndVisit) {
    const char* role = std::getenv(kChildRole);
    if (!role) GTEST_SKIP() << "run by EngineCookieRestart";
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    BrowserClient::CEFWebBrowser browser;
    browser.RegisterCookieCallback("sid", &OnSid);
    browser.CreateWithCookieFolder(reinterpret_cast<HWND>(&parent), {0, 0, 400, 300}, nullptr,
                                   &OnLoaded, nullptr, std::getenv(kChildUrl), "carol");
    ASSERT_TRUE(WaitUntil([] { return Calls().Contains("loaded"); }));
    browser.VisitCookies();
    ASSERT_TRUE(WaitUntil([] { return Calls().CountPrefix("sid") > 0; }));
    for (const std::string& entry : Calls().Entries()) {
        if (entry.rfind("sid", 0) == 0) std::ofstream(std::getenv(kChildResult)) << entry;
    }
    browser.Close();
}

}  // namespace

// A program that does not wire the browser layer up still gets the
// installation's folders and web hosts, and every command dropped says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "browser/cef_web_browser.h"
#include "browser/client_app.h"
#include "browser/client_scheme.h"
#include "browser_test_support.h"
#include "core/settings_key.h"
#include "engine_test_support.h"

extern char** environ;

namespace {

using browser_test::Calls;
using engine_test::WaitUntil;

// Records each command in the shared Calls() log as "download-game " plus its address, the form
// the child's waits and counts look for.
void OnDownload(const char* url) { Calls().Add(std::string("download-game ") + url); }

// Runs the child test in a process of its own; its stderr goes to the file.
int RunUnwiredChild(const std::vector<std::string>& extra_env, const std::string& stderr_file) {
    // Starts from a copy of this process's environment, so the child keeps whatever else it needs
    // to run, then adds the two switches and the caller's entries.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("QOR_BROWSER_TEST_UNWIRED=1");
    env_strings.push_back("QOR_DEBUG_TRACE=1");
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    // The pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave the pointers dangling.
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    // The filter picks the child test alone; its DISABLED_ prefix would still keep it from running
    // without the second flag.
    std::string filter = "--gtest_filter=EngineUnwiredChild.*";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal gives -1, as a failed spawn or wait does, so a crash can't pass
    // for exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The parent serves the pages and writes the settings, the child browses with nothing but those
// settings, and the parent then judges the child by its exit code and its stderr.
TEST(EngineUnwired, TheInstallationsFoldersAndHostsServeAndDroppedCommandsAreTraced) {
    engine_test::TempDir install;
    engine_test::TempDir registry;
    engine_test::LocalHttpServer store;
    engine_test::LocalHttpServer foreign;
    store.Page(
        "/store",
        "<html><body><iframe hidden src='client://download-game/own'></iframe></body></html>");
    foreign.Page(
        "/ad",
        "<html><body><iframe hidden src='client://download-game/ad'></iframe></body></html>");

    // The installation's settings, in a registry of its own.
    const char* before = std::getenv("QOR_REGISTRY_DIR");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = before ? before : "";
    setenv("QOR_REGISTRY_DIR", registry.path().c_str(), 1);
    ASSERT_TRUE(SetSettingValue("install_dir", install.path()));
    // The port is part of the host: the foreign server also runs on this machine, so the port is
    // what sets the two apart.
    ASSERT_TRUE(SetSettingValue("store_server", "127.0.0.1:" + std::to_string(store.port())));
    if (before) {
        setenv("QOR_REGISTRY_DIR", saved.c_str(), 1);
    } else {
        unsetenv("QOR_REGISTRY_DIR");
    }

    const std::string trace = install.path() + "/stderr.txt";
    ASSERT_EQ(RunUnwiredChild(
                  {"QOR_REGISTRY_DIR=" + registry.path(), "QOR_UNWIRED_INSTALL=" + install.path(),
                   "QOR_UNWIRED_STORE=" + store.Url("/store"),
                   "QOR_UNWIRED_FOREIGN=" + foreign.Url("/ad")},
                  trace),
              0);
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("client command dropped: not a trusted page: "
                              "client://download-game/ad"),
              std::string::npos)
        << text.str();
    // The store's command ran, so the trace must not name it as dropped.
    EXPECT_EQ(text.str().find("client://download-game/own"), std::string::npos);
}

// Disabled: only the test above runs it, in a process of its own.
TEST(EngineUnwiredChild, DISABLED_UsesTheInstallation) {
    // Without the parent's variables there are no servers to load from, so a run by hand with
    // disabled tests enabled skips here.
    const char* install = std::getenv("QOR_UNWIRED_INSTALL");
    if (!install) GTEST_SKIP() << "run by EngineUnwired";
    const std::string cache = std::string(install) + "/user_files/cache";
    EXPECT_EQ(GetCefSettings().cache_path.ToString(), cache);
    // The slash is escaped, so "a/b" gives one folder directly under the cache, not two levels.
    EXPECT_EQ(BrowserCacheSubDir("a/b"), cache + "/a%2Fb");

    RegisterSchemeCallback("download-game", &OnDownload);
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    BrowserClient::CEFWebBrowser browser;
    browser.Create(reinterpret_cast<HWND>(&parent), {0, 0, 400, 300}, nullptr, nullptr, nullptr,
                   std::getenv("QOR_UNWIRED_STORE"), false);
    EXPECT_TRUE(
        WaitUntil([] { return Calls().Contains("download-game client://download-game/own"); }));
    browser.LoadURL(std::getenv("QOR_UNWIRED_FOREIGN"));
    EXPECT_TRUE(WaitUntil([&] { return browser.GetURL() == std::getenv("QOR_UNWIRED_FOREIGN"); }));
    // A command that must not come can't be waited for, so the foreign page's frame gets half a
    // second to send one.
    engine_test::Settle(std::chrono::milliseconds(500));
    // The one call is the store page's from before; a second would mean that the foreign page's
    // command ran.
    EXPECT_EQ(Calls().CountPrefix("download-game"), 1);
    browser.Close();
}

}  // namespace

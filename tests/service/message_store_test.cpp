// The user's message file: its layout, order, queries and removal, and that no failure
// ever costs the user the messages already stored.
#include "service/message_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "message_test_support.h"

namespace {

using msgtest::ReadFile;
using msgtest::ScratchInstall;
namespace fs = std::filesystem;

std::vector<std::string> Titles(MessageStore& store, int kind) {
    std::vector<MessageItem> list;
    store.QueryKind(kind, list);
    std::vector<std::string> titles;
    for (const auto& item : list) titles.push_back(item.Title);
    return titles;
}

TEST(MessageStoreTest, FirstMessageMakesTheFileWithTheKindElementsAndStoresNewestFirst) {
    ScratchInstall install;
    MessageStore store;
    store.SetUser("u1");
    ASSERT_TRUE(store.Add(1, "系统管理员", "第一", "内容一", ""));
    ASSERT_TRUE(store.Add(1, "系统管理员", "second", "content two", "http://x/y"));
    ASSERT_TRUE(store.Add(7, "系统管理员", "notice", "text", ""));

    const std::string text = ReadFile(install.MessageFile("u1"));
    ASSERT_EQ(text.rfind("<Messages>", 0), 0u) << "no declaration before the root: " << text;
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.Error());
    std::vector<std::string> kinds;
    for (TiXmlElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement())
        kinds.push_back(e->Value());
    EXPECT_EQ(kinds, (std::vector<std::string>{"System", "News", "Recommend", "Activity"}));

    TiXmlElement* news = doc.RootElement()->FirstChildElement("News")->FirstChildElement();
    ASSERT_NE(news, nullptr);
    EXPECT_STREQ(news->Value(), "Message");
    EXPECT_STREQ(news->Attribute("type"), "news");
    std::vector<std::string> children;
    for (TiXmlElement* c = news->FirstChildElement(); c; c = c->NextSiblingElement())
        children.push_back(c->Value());
    EXPECT_EQ(children, (std::vector<std::string>{"Time", "From", "Title", "Content", "URL"}));
    EXPECT_TRUE(std::regex_match(news->FirstChildElement("Time")->GetText(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    TiXmlElement* system = doc.RootElement()->FirstChildElement("System")->FirstChildElement();
    ASSERT_NE(system, nullptr);
    EXPECT_STREQ(system->Attribute("type"), "system");

    std::vector<MessageItem> list;
    ASSERT_TRUE(store.QueryKind(1, list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Title, "second");
    EXPECT_EQ(list[0].URL, "http://x/y");
    EXPECT_EQ(list[1].Title, "第一");
    EXPECT_EQ(list[1].Content, "内容一");
    EXPECT_EQ(list[1].From, "系统管理员");
    EXPECT_EQ(list[1].kind, 1);
    EXPECT_EQ(Titles(store, 4), std::vector<std::string>{"notice"});
    EXPECT_FALSE(store.QueryKind(2, list)) << "a kind without messages";
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(store.QueryKind(9, list)) << "a kind that is not asked for";
}

// A sender that never stops: each message keeps to its bound, the file to its own, and the
// newest messages are always there (before, the file grew until it could not be read).
TEST(MessageStoreTest, TheFileKeepsToItsBoundAndKeepsTheNewestMessages) {
    ScratchInstall install;
    ASSERT_TRUE(SetSettingValue("message_file_max_bytes", "65536"));
    ASSERT_TRUE(SetSettingValue("message_max_bytes", "8192"));
    MessageStore store;
    store.SetUser("u1");
    const struct {
        std::string title, content, url;
    } cases[] = {
        {"big", std::string(1 << 20, 'b'), "http://x/big"},
        {"wide",
         [] {
             std::string text;
             for (int i = 0; i < 5000; ++i) text += "中";
             return text;
         }(),
         ""},
        {"long address", "c", std::string(10000, 'u')},
    };
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::string title = "m" + std::to_string(i);
        ASSERT_TRUE(store.Add(kMessageSystem, "系统管理员", title, std::string(4096, 'x'), ""));
        EXPECT_LE(fs::file_size(install.MessageFile("u1")), 65536u);
        const auto titles = Titles(store, kMessageSystem);
        ASSERT_FALSE(titles.empty());
        EXPECT_EQ(titles.front(), title);
    }
    // The oldest went first.
    const auto kept = Titles(store, kMessageSystem);
    EXPECT_GE(kept.size(), 8u);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], "m" + std::to_string(39 - i));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(store.Add(kMessageSystem, "系统管理员", c.title, c.content, c.url));
        std::vector<MessageItem> list;
        ASSERT_TRUE(store.QueryKind(kMessageSystem, list));
        EXPECT_EQ(list.front().Title, c.title);
        const MessageItem& item = list.front();
        EXPECT_LE(item.From.size() + item.Title.size() + item.Content.size() + item.URL.size(),
                  8192u);
        EXPECT_EQ(c.content.compare(0, item.Content.size(), item.Content), 0);
        EXPECT_TRUE(item.URL.empty() || item.URL == c.url);
        EXPECT_LE(fs::file_size(install.MessageFile("u1")), 65536u);
    }
    std::vector<MessageItem> list;
    ASSERT_TRUE(store.QueryKind(kMessageSystem, list));
    // "中" is three bytes: a cut never splits one.
    EXPECT_EQ(list[1].Content.size() % 3, 0u);
    EXPECT_FALSE(list[1].Content.empty());
}

// A file that an earlier version let grow past the bound (it kept every message whole) is
// cut back to its newest messages as soon as it is read, whichever kinds they are of; the
// store then reads, adds and keeps to its bound as usual.
TEST(MessageStoreTest, AFileGrownPastItsBoundIsCutToTheNewestMessagesOnLoad) {
    struct Case {
        const char* label;
        const char* bound;           // the file bound setting; null for the default
        std::uint64_t kept_at_most;  // the bound in force
        int messages;
        std::size_t content;  // bytes of each message's content
    };
    const Case cases[] = {
        // As reported: 66 one-megabyte messages, past the size the store used to read.
        {"past the old read limit", nullptr, 16u << 20, 66, 1u << 20},
        {"small bound, many kinds", "65536", 65536, 300, 1000},
    };
    const char* const kinds[] = {"System", "News", "Recommend", "Activity"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchInstall install;
        if (c.bound) ASSERT_TRUE(SetSettingValue("message_file_max_bytes", c.bound));
        // Message i has the i-th time and goes to kind i % 4; each kind newest first.
        auto time_of = [](int i) {
            char text[32];
            std::snprintf(text, sizeof text, "2025-01-%02d %02d:%02d:%02d", 1 + i / 3600 % 28,
                          i / 60 % 60, i % 60, 0);
            return std::string(text);
        };
        std::string xml = "<Messages>";
        for (int k = 0; k < 4; ++k) {
            xml += std::string("<") + kinds[k] + ">";
            for (int i = c.messages - 1; i >= 0; --i) {
                if (i % 4 != k) continue;
                xml += "<Message type=\"x\"><Time>" + time_of(i) + "</Time><From>s</From><Title>m" +
                       std::to_string(i) + "</Title><Content>" + std::string(c.content, 'c') +
                       "</Content><URL></URL></Message>";
            }
            xml += std::string("</") + kinds[k] + ">";
        }
        xml += "</Messages>";
        const fs::path file = install.MessageFile("u1");
        fs::create_directories(file.parent_path());
        msgtest::WriteFile(file, xml);
        ASSERT_GT(fs::file_size(file), c.kept_at_most);

        MessageStore store;
        store.SetUser("u1");
        std::vector<int> kept;
        for (int kind : {kMessageSystem, kMessageNews, kMessageRecommend, kMessageActivity}) {
            std::vector<MessageItem> list;
            store.QueryKind(kind, list);
            for (const auto& item : list) kept.push_back(std::stoi(item.Title.substr(1)));
        }
        EXPECT_LE(fs::file_size(file), c.kept_at_most);
        ASSERT_FALSE(kept.empty());
        // What is kept is the newest run: every message from the oldest kept one on.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept.back(), c.messages - 1);
        EXPECT_EQ(kept.size(), static_cast<std::size_t>(c.messages - kept.front()));
        EXPECT_GT(kept.front(), 0);

        ASSERT_TRUE(store.Add(kMessageNews, "系统管理员", "new", "c", ""));
        EXPECT_EQ(Titles(store, kMessageNews).front(), "new");
        EXPECT_LE(fs::file_size(file), c.kept_at_most);
    }
}

// A file the store wrote itself (indented as it prints it) that has grown past a smaller
// bound keeps, once cut, exactly the newest messages the bound holds: each message counts
// with what it takes in the printed file. Before, a message counted without its indentation,
// so too many went: 600, 1,500 and 3,000 messages under 64 KiB kept 86, 0 and 0.
TEST(MessageStoreTest, AFileInTheStoresLayoutKeepsTheNewestMessagesItsBoundHolds) {
    constexpr std::uint64_t kBound = 65536;
    // Message i goes to kind i % 4, each kind newest first, written as the store writes it.
    const char* const kinds[] = {"System", "News", "Recommend", "Activity"};
    auto build = [&](int first, int count) {
        TiXmlDocument doc;
        TiXmlElement root("Messages");
        for (int k = 0; k < 4; ++k) {
            TiXmlElement kind(kinds[k]);
            for (int i = count - 1; i >= first; --i) {
                if (i % 4 != k) continue;
                char time[32];
                std::snprintf(time, sizeof time, "2025-%02d-%02d %02d:%02d:%02d", 1 + i / 86400,
                              1 + i / 3600 % 24, i / 60 % 60, i % 60, 0);
                TiXmlElement message("Message");
                message.SetAttribute("type", "news");
                auto child = [&](const char* name, const std::string& text) {
                    TiXmlElement e(name);
                    e.InsertEndChild(TiXmlText(text));
                    message.InsertEndChild(e);
                };
                child("Time", time);
                child("From", "系统管理员");
                child("Title", "第" + std::to_string(i) + "条 新游戏上线");
                child("Content", "本周新上线的游戏已经可以下载了，欢迎体验。" +
                                     std::string(200 + i % 7 * 10, 'c'));
                child("URL", "http://127.0.0.1/news/" + std::to_string(i));
                kind.InsertEndChild(message);
            }
            root.InsertEndChild(kind);
        }
        doc.InsertEndChild(root);
        return doc;
    };
    auto saved_size = [](const TiXmlDocument& doc) {
        char* bytes = nullptr;
        std::size_t size = 0;
        FILE* file = open_memstream(&bytes, &size);
        doc.SaveFile(file);
        std::fclose(file);
        std::free(bytes);
        return static_cast<std::uint64_t>(size);
    };
    for (int messages : {600, 1500, 3000}) {
        SCOPED_TRACE(messages);
        ScratchInstall install;
        ASSERT_TRUE(SetSettingValue("message_file_max_bytes", std::to_string(kBound)));
        const fs::path file = install.MessageFile("u1");
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(build(0, messages).SaveFile(file.c_str()));
        ASSERT_GT(fs::file_size(file), kBound);
        // The most of the newest messages that the bound holds.
        int fit = 0;
        while (fit < messages && saved_size(build(messages - fit - 1, messages)) <= kBound) ++fit;
        ASSERT_GT(fit, 100);

        MessageStore store;
        store.SetUser("u1");
        ASSERT_TRUE(store.Open());
        // The cut file is saved at once.
        EXPECT_LE(fs::file_size(file), kBound);
        std::vector<int> kept;
        for (int kind : {kMessageSystem, kMessageNews, kMessageRecommend, kMessageActivity}) {
            for (const std::string& title : Titles(store, kind))
                kept.push_back(std::stoi(title.substr(std::strlen("第"))));
        }
        std::sort(kept.begin(), kept.end());
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(fit));
        EXPECT_EQ(kept.front(), messages - fit) << "the newest run is kept";
        EXPECT_EQ(kept.back(), messages - 1);
        EXPECT_LE(fs::file_size(file), kBound);
    }
}

TEST(MessageStoreTest, RemoveTakesTheFirstMessageWithThatTimeAndTitleOnly) {
    ScratchInstall install;
    MessageStore store;
    store.SetUser("u1");
    ASSERT_TRUE(store.Add(2, "s", "T", "a", ""));
    ASSERT_TRUE(store.Add(2, "s", "T", "b", ""));
    ASSERT_TRUE(store.Add(2, "s", "other", "c", ""));
    std::vector<MessageItem> list;
    ASSERT_TRUE(store.QueryKind(2, list));
    ASSERT_EQ(list.size(), 3u);
    const std::string time = list[1].Time;

    EXPECT_FALSE(store.Remove(2, time, "missing")) << "right time, another title";
    EXPECT_FALSE(store.Remove(3, time, "T")) << "another kind";
    EXPECT_FALSE(store.Remove(0, time, "T")) << "a kind that is not asked for";
    ASSERT_EQ(Titles(store, 2).size(), 3u);

    // Both "T" share the second when the test is quick; one call removes one of them.
    ASSERT_TRUE(store.Remove(2, time, "T"));
    ASSERT_TRUE(store.QueryKind(2, list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Title, "other");
    EXPECT_EQ(list[1].Title, "T");
    // The file on disk says the same.
    MessageStore again;
    again.SetUser("u1");
    EXPECT_EQ(Titles(again, 2), (std::vector<std::string>{"other", "T"}));
}

TEST(MessageStoreTest, ANameThatIsNotOnePlainPathComponentIsRefusedAndNothingIsWritten) {
    for (const char* name : {"../u", "a/b", "..", ".", "", "x\ny", "/etc"}) {
        ScratchInstall install;
        MessageStore store;
        store.SetUser(name);
        std::vector<MessageItem> list;
        EXPECT_FALSE(store.Add(1, "s", "t", "c", "")) << name;
        EXPECT_FALSE(store.QueryKind(1, list)) << name;
        EXPECT_FALSE(store.Open()) << name;
        EXPECT_FALSE(fs::exists(install.root() / "install" / "u")) << name;
        EXPECT_FALSE(fs::exists(install.UserFiles() / "MyMessage.xml")) << name;
        if (fs::exists(install.UserFiles())) {
            EXPECT_TRUE(fs::is_empty(install.UserFiles())) << name;
        }
    }
}

// A file that exists but cannot be read now (no permission, no descriptor left, a broken
// link) is never taken for a missing one: no operation succeeds and nothing is saved over it.
TEST(MessageStoreTest, AFileThatCannotBeReadKeepsItsContent) {
    struct Case {
        const char* name;
        bool needs_non_root;
        std::function<void(const fs::path&)> spoil;
        std::function<void(const fs::path&)> mend;
    };
    rlimit saved_limit{};
    getrlimit(RLIMIT_NOFILE, &saved_limit);
    std::vector<int> held;
    const std::vector<Case> cases = {
        {"no read permission", true, [](const fs::path& p) { chmod(p.c_str(), 0); },
         [](const fs::path& p) { chmod(p.c_str(), 0600); }},
        {"no descriptor left", false,
         [&](const fs::path&) {
             rlimit low = saved_limit;
             low.rlim_cur = 64;
             setrlimit(RLIMIT_NOFILE, &low);
             for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
         },
         [&](const fs::path&) {
             for (int fd : held) close(fd);
             held.clear();
             setrlimit(RLIMIT_NOFILE, &saved_limit);
         }},
    };
    for (const Case& c : cases) {
        if (c.needs_non_root && geteuid() == 0) continue;
        ScratchInstall install;
        MessageStore store;
        store.SetUser("u1");
        ASSERT_TRUE(store.Add(1, "s", "kept", "c", ""));
        const fs::path file = install.MessageFile("u1");
        const std::string before = ReadFile(file);

        c.spoil(file);
        std::vector<MessageItem> list;
        const bool added = store.Add(1, "s", "new", "c", "");
        const bool queried = store.QueryKind(1, list);
        const bool removed = store.Remove(1, "x", "kept");
        c.mend(file);
        EXPECT_FALSE(added) << c.name;
        EXPECT_FALSE(queried) << c.name;
        EXPECT_FALSE(removed) << c.name;
        EXPECT_EQ(ReadFile(file), before) << c.name;
        EXPECT_EQ(Titles(store, 1), std::vector<std::string>{"kept"}) << c.name;
    }

    // A damaged file is not replaced either, and a link that leads nowhere stays a link.
    ScratchInstall install;
    MessageStore store;
    store.SetUser("u1");
    ASSERT_TRUE(store.Open());
    const fs::path file = install.MessageFile("u1");
    msgtest::WriteFile(file, "<Messages><News>");
    EXPECT_FALSE(store.Add(1, "s", "t", "c", ""));
    EXPECT_EQ(ReadFile(file), "<Messages><News>");
    fs::remove(file);
    fs::create_symlink(file, file);  // a loop: open fails with ELOOP
    EXPECT_FALSE(store.Add(1, "s", "t", "c", ""));
    EXPECT_TRUE(fs::is_symlink(file));
}

TEST(MessageStoreTest, AFailedSaveAnswersFailureAndLeavesTheOldFile) {
    ScratchInstall install;
    MessageStore store;
    store.SetUser("u1");
    ASSERT_TRUE(store.Add(3, "s", "old", "c", ""));
    const fs::path file = install.MessageFile("u1");
    const std::string before = ReadFile(file);

    // Files may not grow past a few bytes: the new file cannot be written (also as root).
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool added = store.Add(3, "s", "new", std::string(200, 'x'), "");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(added);
    EXPECT_EQ(ReadFile(file), before);
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "MyMessage.xml") << "temporary file left behind";
    }
}

// A process killed while it saves leaves a file that still parses with everything saved
// before.
TEST(MessageStoreTest, ASaveInterruptedByAKillLeavesTheFileReadable) {
    ScratchInstall install;
    const fs::path file = install.MessageFile("u1");
    {
        // Big enough that each save takes a while.
        std::string text = "<Messages><System /><News>";
        for (int i = 0; i < 200; ++i) {
            text +=
                "<Message type=\"news\"><Time>2026-01-01 00:00:00</Time><From>s</From>"
                "<Title>t</Title><Content>" +
                std::string(2000, 'c') + "</Content><URL /></Message>";
        }
        text += "</News><Recommend /><Activity /></Messages>";
        fs::create_directories(file.parent_path());
        msgtest::WriteFile(file, text);
    }
    for (int round = 0; round < 6; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            MessageStore store;
            store.SetUser("u1");
            for (;;) store.Add(1, "s", "more", std::string(2000, 'm'), "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        MessageStore store;
        store.SetUser("u1");
        std::vector<MessageItem> list;
        ASSERT_TRUE(store.QueryKind(1, list)) << "round " << round;
        EXPECT_GE(list.size(), 200u);
        EXPECT_EQ(list.back().Title, "t");
    }
}

// Another thread clearing the document or changing the user while messages arrive costs no
// message and no crash.
TEST(MessageStoreTest, ClearDocumentAndSetUserWhileMessagesAreAdded) {
    ScratchInstall install;
    MessageStore store;
    store.SetUser("u1");
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) {
            store.ClearDocument();
            store.SetUser("u1");
        }
    });
    int added = 0;
    for (int i = 0; i < 100; ++i)
        added += store.Add(1, "s", "t" + std::to_string(i), "c", "") ? 1 : 0;
    done = true;
    other.join();
    EXPECT_EQ(added, 100);
    EXPECT_EQ(Titles(store, 1).size(), 100u);
}

}  // namespace

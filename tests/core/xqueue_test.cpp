#include "core/xqueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/named_lock.h"
#include "queue_test_util.h"
#include "test_message.h"

namespace {

using namespace std::chrono_literals;
using queue_test::Child;
using queue_test::UniqueName;

std::vector<char> Bytes(uint32_t size, char seed) {
    std::vector<char> v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<char>(seed + i * 7);
    return v;
}

// A small server queue and one writer attached to it.
class XQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = UniqueName("xq");
        ASSERT_EQ(server_.Create(name_.c_str(), 64, 256), XQUEUE_SUCCESS);
        ASSERT_EQ(client_.Open(name_.c_str()), XQUEUE_SUCCESS);
    }

    std::vector<char> ReadAll(uint32_t capacity = 1 << 16) {
        std::vector<char> buffer(capacity);
        uint32_t size = capacity;
        uint32_t rc = server_.Read(buffer.data(), &size, 100);
        if (rc != XQUEUE_SUCCESS) return {};
        buffer.resize(size);
        return buffer;
    }

    std::string name_;
    CXQueue server_;
    CXQueue client_;
};

TEST(XQueueCreate, ChecksAndRoundsItsArguments) {
    struct Case {
        uint32_t blocks, blockSize, result, wantBlocks, wantSize;
    } cases[] = {
        {63, 1024, XQUEUE_BAD_ARGUMENT, 0, 0}, {65537, 1024, XQUEUE_BAD_ARGUMENT, 0, 0},
        {0, 1024, XQUEUE_SUCCESS, 1024, 1024}, {64, 100, XQUEUE_SUCCESS, 64, 128},
        {64, 129, XQUEUE_SUCCESS, 64, 256},    {64, 0, XQUEUE_SUCCESS, 64, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks) + "x" + std::to_string(c.blockSize));
        std::string name = UniqueName("create");
        CXQueue q;
        ASSERT_EQ(q.Create(name.c_str(), c.blocks, c.blockSize), c.result);
        if (c.result != XQUEUE_SUCCESS) continue;
        EXPECT_EQ(q.BlockCount(), c.wantBlocks);
        EXPECT_EQ(q.BlockSize(), c.wantSize);
        EXPECT_EQ(q.DataPerBlock(), c.wantSize - 24);
        // An opener sees the same geometry through the header.
        CXQueue opener;
        ASSERT_EQ(opener.Open(name.c_str()), XQUEUE_SUCCESS);
        EXPECT_EQ(opener.BlockCount(), c.wantBlocks);
        EXPECT_EQ(opener.BlockSize(), c.wantSize);
        EXPECT_EQ(opener.Header()->freeCount, c.wantBlocks);
        EXPECT_EQ(opener.Header()->nextMessageId, 1u);
        EXPECT_EQ(opener.Header()->serverCount, 1u);
        EXPECT_EQ(opener.Header()->clientCount, 1u);
        EXPECT_EQ(q.Create(name.c_str(), 64, 128), XQUEUE_CREATE_FAILED);  // already attached
    }
    CXQueue q;
    EXPECT_EQ(q.Create("", 64, 128), XQUEUE_BAD_ARGUMENT);
    EXPECT_EQ(q.Create(nullptr, 64, 128), XQUEUE_BAD_ARGUMENT);
    EXPECT_EQ(q.Open(UniqueName("missing").c_str()), XQUEUE_OPEN_FAILED);
    EXPECT_FALSE(q.IsAttached());
}

TEST(XQueueCreate, SectionIsPrivateToItsUserAndForeignModesAreRefused) {
    std::string name = UniqueName("mode");
    CXQueue q;
    ASSERT_EQ(q.Create(name.c_str(), 64, 128), XQUEUE_SUCCESS);
    std::string path = CSharedMemoryMap::SectionPath(CXQueue::SectionName(name.c_str()));
    EXPECT_EQ(path.rfind(os::NamedLockDir() + "/", 0), 0u) << path;
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A section others may read or write is not trusted.
    ASSERT_EQ(fchmod(fd, 0644), 0);
    CXQueue opener;
    EXPECT_EQ(opener.Open(name.c_str()), XQUEUE_OPEN_FAILED);
    fchmod(fd, 0600);
    EXPECT_EQ(opener.Open(name.c_str()), XQUEUE_SUCCESS);
    close(fd);
}

// Sections are files in the user's private runtime folder: each runtime folder is a
// namespace of its own, and no other user can create a name in it.
TEST(XQueueCreate, EachRuntimeFolderHoldsItsOwnQueues) {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    char a[] = "/tmp/qor-run-a-XXXXXX";
    char b[] = "/tmp/qor-run-b-XXXXXX";
    ASSERT_NE(mkdtemp(a), nullptr);
    ASSERT_NE(mkdtemp(b), nullptr);
    std::string name = UniqueName("ns");
    {
        setenv("XDG_RUNTIME_DIR", a, 1);
        CXQueue first;
        ASSERT_EQ(first.Create(name.c_str(), 64, 128), XQUEUE_SUCCESS);
        struct stat st;
        ASSERT_EQ(stat((std::string(a) + "/brightvale").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        setenv("XDG_RUNTIME_DIR", b, 1);
        CXQueue second;
        ASSERT_EQ(second.Create(name.c_str(), 64, 256), XQUEUE_SUCCESS);
        CXQueue opener;
        ASSERT_EQ(opener.Open(name.c_str()), XQUEUE_SUCCESS);
        EXPECT_EQ(opener.BlockSize(), 256u);
        setenv("XDG_RUNTIME_DIR", a, 1);
        CXQueue other;
        ASSERT_EQ(other.Open(name.c_str()), XQUEUE_SUCCESS);
        EXPECT_EQ(other.BlockSize(), 128u);
        // A lock folder others may write to is not used for queues either.
        chmod((std::string(b) + "/brightvale").c_str(), 0777);
        setenv("XDG_RUNTIME_DIR", b, 1);
        CXQueue refused;
        EXPECT_EQ(refused.Create(UniqueName("ns").c_str(), 64, 128), XQUEUE_CREATE_FAILED);
        chmod((std::string(b) + "/brightvale").c_str(), 0700);
    }
    if (saved) {
        setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
}

TEST_F(XQueueTest, MessagesSpanBlocksAndComeBackWhole) {
    const uint32_t per = client_.DataPerBlock();
    struct Case {
        uint32_t size, blocks;
    } cases[] = {{1, 1}, {per, 1}, {per + 1, 2}, {per * 5 + 3, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> sent = Bytes(c.size, static_cast<char>(c.size));
        ASSERT_EQ(client_.Write(sent.data(), c.size, 100), XQUEUE_SUCCESS);
        EXPECT_EQ(server_.FreeCount(), 64 - c.blocks);
        EXPECT_EQ(server_.UsedCount(), c.blocks);
        EXPECT_EQ(ReadAll(), sent);
        EXPECT_EQ(server_.FreeCount(), 64u);
    }
    // Several messages queued at once keep their order.
    for (uint32_t i = 1; i <= 5; ++i) {
        std::vector<char> m = Bytes(per * i, static_cast<char>(i));
        ASSERT_EQ(client_.Write(m.data(), static_cast<uint32_t>(m.size()), 100), XQUEUE_SUCCESS);
    }
    for (uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(ReadAll(), Bytes(per * i, static_cast<char>(i)));
    EXPECT_EQ(server_.Header()->writeCount, 9u);
    EXPECT_EQ(server_.Header()->readCount, 9u);
    EXPECT_EQ(server_.Header()->maxMessageSize, per * 5 + 3);
}

TEST_F(XQueueTest, TooSmallBufferReportsFullSizeAndLeavesTheMessage) {
    std::vector<char> sent = Bytes(700, 'a');
    ASSERT_EQ(client_.Write(sent.data(), 700, 100), XQUEUE_SUCCESS);
    std::vector<char> buffer(699 + 8, 'x');
    uint32_t size = 699;
    EXPECT_EQ(server_.Read(buffer.data(), &size, 100), XQUEUE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 700u);
    EXPECT_EQ(buffer[699], 'x');  // nothing past the capacity

    uint32_t peekSize = 0, messageId = 0, threadId = 0;
    EXPECT_EQ(server_.Peek(nullptr, &peekSize, &messageId, &threadId, 100), XQUEUE_SUCCESS);
    EXPECT_EQ(peekSize, 700u);
    EXPECT_EQ(messageId, 1u);
    EXPECT_EQ(threadId, static_cast<uint32_t>(gettid()));

    size = static_cast<uint32_t>(buffer.size());
    std::fill(buffer.begin(), buffer.end(), 'x');
    ASSERT_EQ(server_.Read(buffer.data(), &size, 100), XQUEUE_SUCCESS);
    EXPECT_EQ(size, 700u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
    // Zeros right after the message, never past the capacity.
    EXPECT_EQ(std::string(buffer.begin() + 700, buffer.begin() + 704), std::string(4, '\0'));
    EXPECT_EQ(buffer[704], 'x');

    EXPECT_EQ(server_.Peek(nullptr, &peekSize, &messageId, nullptr, 100), XQUEUE_EMPTY);
    EXPECT_EQ(peekSize, 0u);
    size = 10;
    EXPECT_EQ(server_.Read(buffer.data(), &size, 100), XQUEUE_EMPTY);
    EXPECT_EQ(size, 0u);
}

// A queue with room for larger messages still refuses one that no reader takes at once.
TEST(XQueueWrite, MessagesNoReaderTakesAreRefused) {
    const std::string name = UniqueName("max");
    CXQueue server, client;
    ASSERT_EQ(server.Create(name.c_str(), 64, 4096), XQUEUE_SUCCESS);
    ASSERT_EQ(client.Open(name.c_str()), XQUEUE_SUCCESS);
    const struct {
        uint32_t size;
        uint32_t result;
    } cases[] = {{kXQueueMaxMessage, XQUEUE_SUCCESS},
                 {kXQueueMaxMessage + 1, XQUEUE_BAD_ARGUMENT},
                 {200000, XQUEUE_BAD_ARGUMENT}};
    std::vector<char> message(200000, 'm');
    std::vector<char> buffer(kXQueueMaxMessage);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(client.Write(message.data(), c.size, 100), c.result);
        uint32_t size = static_cast<uint32_t>(buffer.size());
        EXPECT_EQ(server.Read(buffer.data(), &size, 100),
                  c.result == XQUEUE_SUCCESS ? XQUEUE_SUCCESS : XQUEUE_EMPTY);
        if (c.result == XQUEUE_SUCCESS) EXPECT_EQ(size, c.size);
    }
}

TEST_F(XQueueTest, RefusesBadArguments) {
    char byte = 1;
    uint32_t size = 0;
    EXPECT_EQ(client_.Write(nullptr, 10, 0), XQUEUE_BAD_ARGUMENT);
    EXPECT_EQ(client_.Write(&byte, 0, 0), XQUEUE_BAD_ARGUMENT);
    std::vector<char> huge(63 * 256);
    EXPECT_EQ(client_.Write(huge.data(), 63 * 256, 0), XQUEUE_BAD_ARGUMENT);
    EXPECT_EQ(server_.Read(&byte, &size, 0), XQUEUE_BAD_ARGUMENT);
    EXPECT_EQ(server_.Peek(nullptr, nullptr, &size, nullptr, 0), XQUEUE_BAD_ARGUMENT);
    CXQueue detached;
    EXPECT_EQ(detached.Write(&byte, 1, 0), XQUEUE_NOT_ATTACHED);
    EXPECT_EQ(detached.WaitForMessage(0), XQUEUE_NOT_ATTACHED);
}

TEST_F(XQueueTest, FullQueueTimesOutThenTakesTheMessageOnceRoomIsMade) {
    const uint32_t per = client_.DataPerBlock();
    std::vector<char> m = Bytes(per, 'f');
    for (int i = 0; i < 64; ++i) ASSERT_EQ(client_.Write(m.data(), per, 0), XQUEUE_SUCCESS);
    EXPECT_EQ(server_.FreeCount(), 0u);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.Write(m.data(), per, 0), XQUEUE_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.Write(m.data(), per, 100), XQUEUE_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    // A reader that makes room in time lets the waiting writer through.
    std::thread reader([&] {
        std::this_thread::sleep_for(20ms);
        ReadAll();
    });
    EXPECT_EQ(client_.Write(m.data(), per, 1000), XQUEUE_SUCCESS);
    reader.join();
    EXPECT_EQ(server_.UsedCount(), 64u);
    EXPECT_EQ(server_.FreeCount(), 0u);
}

TEST_F(XQueueTest, NoServerOnceTheCreatorClosed) {
    char byte = 1;
    ASSERT_EQ(client_.Write(&byte, 1, 0), XQUEUE_SUCCESS);
    EXPECT_TRUE(client_.HasServer());
    server_.Close();
    EXPECT_FALSE(client_.HasServer());
    EXPECT_EQ(client_.Write(&byte, 1, 0), XQUEUE_NO_SERVER);
    // The name is gone with its creator.
    CXQueue late;
    EXPECT_EQ(late.Open(name_.c_str()), XQUEUE_OPEN_FAILED);
}

TEST(XQueueProcess, QueueOfADeadCreatorHasNoServer) {
    std::string name = UniqueName("dead");
    Child creator({"create", name});
    ASSERT_EQ(creator.ReadLine(), "ready");
    CXQueue q;
    ASSERT_EQ(q.Open(name.c_str()), XQUEUE_SUCCESS);
    char byte = 1;
    EXPECT_EQ(q.Write(&byte, 1, 0), XQUEUE_SUCCESS);
    creator.Kill();  // serverCount still reads 1: only the liveness lock tells
    EXPECT_EQ(q.Header()->serverCount, 1u);
    EXPECT_FALSE(q.HasServer());
    EXPECT_EQ(q.Write(&byte, 1, 0), XQUEUE_NO_SERVER);
    CXQueue again;
    ASSERT_EQ(again.Open(name.c_str()), XQUEUE_SUCCESS);
    EXPECT_EQ(again.Write(&byte, 1, 0), XQUEUE_NO_SERVER);
    // A new creator takes the name over with a fresh queue.
    CXQueue fresh;
    ASSERT_EQ(fresh.Create(name.c_str(), 64, 128), XQUEUE_SUCCESS);
    EXPECT_EQ(fresh.UsedCount(), 0u);
}

// A program killed with its queue open leaves the section behind; the next program to start
// frees it, whatever its name, and leaves the queues of live creators alone.
TEST(XQueueProcess, SectionsOfDeadCreatorsAreReclaimedAtTheNextStart) {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    char run[] = "/tmp/qor-run-reclaim-XXXXXX";
    ASSERT_NE(mkdtemp(run), nullptr);
    setenv("XDG_RUNTIME_DIR", run, 1);  // the children inherit it
    {
        const std::string deadName = UniqueName("killed");
        const std::string liveName = UniqueName("alive");
        const std::string ownName = UniqueName("own");
        Child dead({"create", deadName});
        Child live({"create", liveName});
        ASSERT_EQ(dead.ReadLine(), "ready");
        ASSERT_EQ(live.ReadLine(), "ready");
        CXQueue own;
        ASSERT_EQ(own.Create(ownName.c_str(), 64, 128), XQUEUE_SUCCESS);
        const std::string deadPath =
            CSharedMemoryMap::SectionPath(CXQueue::SectionName(deadName.c_str()));
        dead.Kill();
        ASSERT_TRUE(std::filesystem::exists(deadPath));

        EXPECT_EQ(CXQueue::ReclaimDeadQueues(), 1u);
        EXPECT_FALSE(std::filesystem::exists(deadPath));
        CXQueue opener;
        EXPECT_EQ(opener.Open(deadName.c_str()), XQUEUE_OPEN_FAILED);
        // The live queues work on.
        char byte = 5;
        for (const std::string& name : {liveName, ownName}) {
            CXQueue writer;
            ASSERT_EQ(writer.Open(name.c_str()), XQUEUE_SUCCESS) << name;
            EXPECT_TRUE(writer.HasServer());
            EXPECT_EQ(writer.Write(&byte, 1, 0), XQUEUE_SUCCESS);
        }
        EXPECT_EQ(CXQueue::ReclaimDeadQueues(), 0u);
    }
    if (saved) {
        setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(run);
}

TEST_F(XQueueTest, DamagedBlockIsReportedThenDiscardedWithoutLosingLaterMessages) {
    const uint32_t per = client_.DataPerBlock();
    struct Case {
        const char* what;
        uint32_t firstBlocks;  // size of the message that gets damaged
        int damagedBlock;      // which of its blocks
        std::vector<int> survivors;
    } cases[] = {
        {"inner block of the oldest message", 2, 1, {2, 3}},
        {"first block of a two-block message", 2, 0, {2, 3}},
        // Nothing tells whether the next block starts a message of its own.
        {"the only block of the oldest message", 1, 0, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<char>> sent = {Bytes(per * c.firstBlocks, '1'), Bytes(10, '2'),
                                               Bytes(per * 2 + 5, '3')};
        for (auto& m : sent) {
            ASSERT_EQ(client_.Write(m.data(), static_cast<uint32_t>(m.size()), 0), XQUEUE_SUCCESS);
        }
        XQueueBlock* b = server_.BlockAt(server_.Header()->usedHead);
        for (int k = 0; k < c.damagedBlock; ++k) b = server_.BlockAt(b->next);
        b->index = 9999;

        std::vector<char> buffer(4096);
        uint32_t size = 4096, id = 0;
        EXPECT_EQ(server_.Read(buffer.data(), &size, 0), XQUEUE_ERROR);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(server_.Peek(nullptr, &size, &id, nullptr, 0), XQUEUE_ERROR);
        EXPECT_EQ(server_.UsedCount(), c.firstBlocks + 4);  // left as it was

        EXPECT_EQ(server_.Discard(0), XQUEUE_SUCCESS);
        EXPECT_EQ(server_.FreeCount() + server_.UsedCount(), 64u);  // nothing leaked
        for (int survivor : c.survivors) EXPECT_EQ(ReadAll(), sent[survivor - 1]);
        EXPECT_EQ(server_.UsedCount(), 0u);
        EXPECT_EQ(server_.FreeCount(), 64u);
        // The repaired queue works as before.
        ASSERT_EQ(client_.Write(sent[2].data(), static_cast<uint32_t>(sent[2].size()), 0),
                  XQUEUE_SUCCESS);
        EXPECT_EQ(ReadAll(), sent[2]);
    }
}

TEST_F(XQueueTest, WildHeaderValuesNeverReachOutsideTheSection) {
    char byte = 7;
    ASSERT_EQ(client_.Write(&byte, 1, 0), XQUEUE_SUCCESS);
    std::vector<char> buffer(64);
    uint32_t size = 64;
    for (int32_t wild : {64, -7, 1 << 30}) {
        SCOPED_TRACE(wild);
        int32_t saved = server_.Header()->usedHead;
        server_.Header()->usedHead = wild;
        size = 64;
        EXPECT_EQ(server_.Read(buffer.data(), &size, 0), XQUEUE_ERROR);
        server_.Header()->usedHead = saved;
    }
    // A free list that cannot give the blocks its count promises is rebuilt.
    server_.Header()->freeHead = 1 << 30;
    EXPECT_EQ(client_.Write(&byte, 1, 0), XQUEUE_NO_FREE_BLOCK);
    EXPECT_EQ(client_.Write(&byte, 1, 0), XQUEUE_SUCCESS);
    EXPECT_EQ(server_.FreeCount(), 62u);
    EXPECT_EQ(ReadAll().size(), 1u);
    EXPECT_EQ(ReadAll().size(), 1u);

    // Counts beyond the queue are capped when read without the lock.
    server_.Header()->usedCount = 1 << 20;
    EXPECT_EQ(client_.UsedCount(), 64u);

    // A header whose geometry disagrees with the section is not trusted.
    server_.Header()->blockCount = 1000;
    CXQueue opener;
    EXPECT_EQ(opener.Open(name_.c_str()), XQUEUE_ERROR);
}

TEST(XQueueProcess, SecondCreateLeavesALiveCreatorsQueueAlone) {
    std::string name = UniqueName("live");
    Child creator({"create", name});
    ASSERT_EQ(creator.ReadLine(), "ready");
    CXQueue second;
    EXPECT_EQ(second.Create(name.c_str(), 64, 128), XQUEUE_CREATE_FAILED);
    EXPECT_FALSE(second.IsAttached());
    // The name still leads to the first creator's queue.
    CXQueue writer;
    ASSERT_EQ(writer.Open(name.c_str()), XQUEUE_SUCCESS);
    EXPECT_TRUE(writer.HasServer());
    EXPECT_EQ(writer.BlockSize(), 1024u);
    char byte = 1;
    EXPECT_EQ(writer.Write(&byte, 1, 0), XQUEUE_SUCCESS);
    // Also a creator in this process keeps its queue.
    std::string local = UniqueName("live");
    CXQueue first;
    ASSERT_EQ(first.Create(local.c_str(), 64, 128), XQUEUE_SUCCESS);
    EXPECT_EQ(second.Create(local.c_str(), 64, 256), XQUEUE_CREATE_FAILED);
    CXQueue opener;
    ASSERT_EQ(opener.Open(local.c_str()), XQUEUE_SUCCESS);
    EXPECT_EQ(opener.BlockSize(), 128u);
    // Once the creator is gone the name is free again.
    creator.Kill();
    EXPECT_EQ(second.Create(name.c_str(), 64, 128), XQUEUE_SUCCESS);
}

// The child mounts a 16 MiB tmpfs as its runtime folder in namespaces of its own and
// makes a 100 MB queue there (see SmallFileSystem in the child program).
TEST(XQueueProcess, SectionTakesStorageAsBlocksAreWrittenAndAFullFolderRefusesCleanly) {
    char dir[] = "/tmp/qor-smallfs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Child child({"smallfs", dir});
    std::string line = child.ReadLine();
    if (line == "unsupported") {
        rmdir(dir);
        GTEST_SKIP() << "no user and mount namespaces here to mount a small tmpfs";
    }
    auto number = [](const std::string& text, std::size_t word) {
        std::istringstream in(text);
        std::string piece;
        for (std::size_t k = 0; k <= word; ++k) in >> piece;
        return std::stoull(piece);
    };
    constexpr unsigned long long kMiB = 1024 * 1024;
    // A 100 MB section is made on 16 MiB: it holds only its header, sync objects and
    // the heads of its blocks.
    ASSERT_EQ(line.rfind("created " + std::to_string(XQUEUE_SUCCESS) + " ", 0), 0u) << line;
    EXPECT_LE(number(line, 2), 5 * kMiB) << line;
    // A few small messages through it take a page or two more.
    line = child.ReadLine();
    ASSERT_EQ(line.rfind("few ", 0), 0u) << line;
    EXPECT_LE(number(line, 1), 5 * kMiB) << line;
    // Writing whole blocks until the folder is full: a refused write, no SIGBUS.
    line = child.ReadLine();
    ASSERT_EQ(line.rfind("full " + std::to_string(XQUEUE_NO_STORAGE) + " ", 0), 0u) << line;
    const unsigned long long queued = number(line, 2);
    EXPECT_GT(queued, 50u);
    EXPECT_LT(queued, 160u);
    // A send through the queue manager fails with one log line.
    line = child.ReadLine();
    EXPECT_NE(line.find("no room"), std::string::npos) << line;
    EXPECT_EQ(child.ReadLine(), "send 0");
    // Every message queued before is read back whole, and the blocks they held take
    // new messages.
    EXPECT_EQ(child.ReadLine(), "read " + std::to_string(queued));
    EXPECT_EQ(child.ReadLine(), "again " + std::to_string(XQUEUE_SUCCESS));
    // A queue made on the full folder is refused at once.
    EXPECT_EQ(child.ReadLine(), "second " + std::to_string(XQUEUE_CREATE_FAILED));
    EXPECT_EQ(child.Wait(), 0);
    rmdir(dir);
}

TEST_F(XQueueTest, CountsThatDisagreeWithTheListsAreRebuiltFromTheLists) {
    struct Case {
        const char* what;
        uint32_t XQueueHeader::*count;
        uint32_t value;
    } cases[] = {
        {"used count below its list", &XQueueHeader::usedCount, 0},
        {"used count one short", &XQueueHeader::usedCount, 2},
        {"free count below its list", &XQueueHeader::freeCount, 0},
    };
    const std::vector<char> one = Bytes(10, 'a');
    const std::vector<char> two = Bytes(client_.DataPerBlock() * 2, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(client_.Write(one.data(), 10, 0), XQUEUE_SUCCESS);
        ASSERT_EQ(client_.Write(two.data(), static_cast<uint32_t>(two.size()), 0), XQUEUE_SUCCESS);
        server_.Header()->*c.count = c.value;
        // A writer finds room, and the reader takes each message exactly once.
        ASSERT_EQ(client_.Write(one.data(), 10, 50), XQUEUE_SUCCESS);
        std::vector<std::vector<char>> got;
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::vector<char> buffer(1 << 16);
            uint32_t size = static_cast<uint32_t>(buffer.size());
            uint32_t rc = server_.Read(buffer.data(), &size, 0);
            if (rc == XQUEUE_SUCCESS) {
                got.emplace_back(buffer.begin(), buffer.begin() + size);
            } else if (rc == XQUEUE_ERROR) {
                EXPECT_EQ(server_.Discard(0), XQUEUE_SUCCESS);
            } else {
                EXPECT_EQ(rc, XQUEUE_EMPTY);
                break;
            }
        }
        EXPECT_EQ(got, (std::vector<std::vector<char>>{one, two, one}));
        EXPECT_EQ(server_.UsedCount(), 0u);
        EXPECT_EQ(server_.FreeCount(), 64u);  // no block leaked
    }
}

TEST(XQueueRepair, DamagedHeadIsRepairedWhileWritersKeepWriting) {
    std::string name = UniqueName("busy");
    CXQueue server;
    ASSERT_EQ(server.Create(name.c_str(), 64, 256), XQUEUE_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            CXQueue client;
            if (client.Open(name.c_str()) != XQUEUE_SUCCESS) return;
            std::vector<char> message = Bytes(300, 'w');
            while (!stop) {
                if (client.Write(message.data(), 300, 100) == XQUEUE_SUCCESS) ++written;
            }
        });
    }
    ASSERT_TRUE(queue_test::WaitFor([&] { return server.FreeCount() < 4; }));
    // Damage the oldest message while the queue is full and writers wait for room.
    ASSERT_EQ(server.Sync()->writeMutex.Lock(1000), SharedLockResult::kLocked);
    server.BlockAt(server.Header()->usedHead)->index = 9999;
    server.Sync()->writeMutex.Unlock();

    std::vector<char> buffer(4096);
    uint32_t size = 4096;
    ASSERT_EQ(server.Read(buffer.data(), &size, 10), XQUEUE_ERROR);
    // The reader's repair gets its turn within a bound, as the listener asks for it.
    auto start = std::chrono::steady_clock::now();
    uint32_t rc = XQUEUE_TIMEOUT;
    while (rc != XQUEUE_SUCCESS && std::chrono::steady_clock::now() - start < 5s) {
        rc = server.Discard(10);
    }
    EXPECT_EQ(rc, XQUEUE_SUCCESS);
    // And the queue flows again: more messages than it could hold arrive.
    int read = 0;
    start = std::chrono::steady_clock::now();
    while (read < 100 && std::chrono::steady_clock::now() - start < 5s) {
        size = 4096;
        if (server.Read(buffer.data(), &size, 10) == XQUEUE_SUCCESS) {
            EXPECT_EQ(size, 300u);
            ++read;
        } else {
            server.WaitForMessage(10);
        }
    }
    EXPECT_EQ(read, 100);
    stop = true;
    for (auto& w : writers) w.join();
}

TEST(XQueueProcess, WriterKilledHoldingTheLockDoesNotBlockTheNextWriter) {
    // Killed while changing the lists, or while copying its message.
    for (const char* phase : {"lists", "copy"}) {
        SCOPED_TRACE(phase);
        std::string name = UniqueName("kill");
        CXQueue server;
        ASSERT_EQ(server.Create(name.c_str(), 64, 256), XQUEUE_SUCCESS);
        Child holder({"holdlock", name, phase});
        ASSERT_EQ(holder.ReadLine(), "locked");
        EXPECT_EQ(server.FreeCount(), 61u);  // it took three blocks for a message
        holder.Kill();

        CXQueue writer;
        ASSERT_EQ(writer.Open(name.c_str()), XQUEUE_SUCCESS);
        std::vector<char> m = Bytes(600, 'k');
        ASSERT_EQ(writer.Write(m.data(), 600, 100), XQUEUE_SUCCESS);
        std::vector<char> buffer(1024);
        uint32_t size = 1024;
        ASSERT_EQ(server.Read(buffer.data(), &size, 100), XQUEUE_SUCCESS);
        buffer.resize(size);
        EXPECT_EQ(buffer, m);
        // The blocks of the message it never finished went back to the free list.
        EXPECT_EQ(server.FreeCount(), 64u);
        EXPECT_EQ(server.UsedCount(), 0u);
    }
}

TEST(XQueueProcess, WritersKilledMidMessageLeaveOnlyWholeMessages) {
    std::string name = UniqueName("midkill");
    CXQueue server;
    ASSERT_EQ(server.Create(name.c_str(), 64, 256), XQUEUE_SUCCESS);
    std::vector<char> buffer(1 << 16);
    uint32_t whole = 0;
    auto drain = [&] {
        for (;;) {
            uint32_t size = static_cast<uint32_t>(buffer.size());
            uint32_t rc = server.Read(buffer.data(), &size, 100);
            if (rc == XQUEUE_EMPTY) return;
            ASSERT_EQ(rc, XQUEUE_SUCCESS);
            test_message::Head head;
            ASSERT_TRUE(test_message::Check(buffer.data(), size, &head));
            ++whole;
        }
    };
    for (int round = 0; round < 5; ++round) {
        Child writer({"writer", name, std::to_string(round), "0", "3000"});
        ASSERT_EQ(writer.ReadLine(), "writing");
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + round * 7);
        while (std::chrono::steady_clock::now() < until) drain();
        writer.Kill();
        drain();
        // Blocks it held for a message it never finished come back once the
        // next writer gets through.
        CXQueue next;
        ASSERT_EQ(next.Open(name.c_str()), XQUEUE_SUCCESS);
        std::vector<char> m;
        test_message::Fill(&m, 99, 0, 3000);
        ASSERT_EQ(next.Write(m.data(), 3000, 1000), XQUEUE_SUCCESS);
        drain();
        EXPECT_EQ(server.FreeCount(), 64u);
        EXPECT_EQ(server.UsedCount(), 0u);
    }
    EXPECT_GT(whole, 0u);
}

TEST(XQueueProcess, ConcurrentWritersNeverInterleaveBlocks) {
    std::string name = UniqueName("many");
    CXQueue server;
    ASSERT_EQ(server.Create(name.c_str(), 64, 256), XQUEUE_SUCCESS);
    const uint32_t count = 200;
    std::vector<std::unique_ptr<Child>> writers;
    for (int w = 0; w < 3; ++w) {
        writers.push_back(std::make_unique<Child>(
            std::vector<std::string>{"writer", name, std::to_string(w), std::to_string(count),
                                     std::to_string(700 + w * 333)}));
    }
    std::map<uint32_t, uint32_t> next;
    std::vector<char> buffer(1 << 16);
    uint32_t got = 0;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (got < 3 * count && std::chrono::steady_clock::now() < until) {
        uint32_t size = static_cast<uint32_t>(buffer.size());
        uint32_t rc = server.Read(buffer.data(), &size, 100);
        if (rc == XQUEUE_EMPTY) {
            server.WaitForMessage(100);
            continue;
        }
        ASSERT_EQ(rc, XQUEUE_SUCCESS);
        test_message::Head head;
        ASSERT_TRUE(test_message::Check(buffer.data(), size, &head));
        EXPECT_EQ(head.seq, next[head.tag]++);  // each writer's messages in order
        ++got;
    }
    EXPECT_EQ(got, 3 * count);
    for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);
    EXPECT_EQ(server.FreeCount(), 64u);
}

// A writer stopped (SIGSTOP) in the middle of its copy holds its turn among the writers for as
// long as it stays stopped. The other writers, in other processes or in threads of one process
// through the queue manager, give up within their time-out instead of waiting for it; the
// reader keeps reading; once the stopped writer goes on, its message arrives whole and the
// queue takes messages again.
TEST(XQueueProcess, WriterStoppedMidWriteHoldsNoOtherWriterPastItsTimeOut) {
    std::string name = UniqueName("stop");
    CXQueue server;
    ASSERT_EQ(server.Create(name.c_str(), 64, 256), XQUEUE_SUCCESS);
    const uint32_t big = 3 * static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    Child stopped({"stopwrite", name, std::to_string(big)});
    ASSERT_EQ(stopped.ReadLine(), "stopped");
    int status = 0;
    ASSERT_EQ(waitpid(stopped.pid(), &status, WUNTRACED), stopped.pid());
    ASSERT_TRUE(WIFSTOPPED(status));

    // Far below "for ever", far above what a busy machine adds to a time-out.
    constexpr long kSlackMs = 1000;
    auto tookMs = [](const std::string& line) { return std::stol(line.substr(line.rfind(' '))); };
    const uint32_t timeouts[] = {0, 100, 300};
    std::vector<std::unique_ptr<Child>> senders;
    for (uint32_t timeout : timeouts) {
        senders.push_back(std::make_unique<Child>(
            std::vector<std::string>{"timedsend", name, "600", std::to_string(timeout)}));
    }
    for (std::size_t i = 0; i < senders.size(); ++i) {
        SCOPED_TRACE("time-out " + std::to_string(timeouts[i]) + " ms");
        const std::string line = senders[i]->ReadLine();
        ASSERT_EQ(line.rfind("sent " + std::to_string(XQUEUE_TIMEOUT) + " ", 0), 0u) << line;
        EXPECT_GE(tookMs(line), static_cast<long>(timeouts[i]) - 1) << line;
        EXPECT_LT(tookMs(line), static_cast<long>(timeouts[i]) + kSlackMs) << line;
        EXPECT_EQ(senders[i]->Wait(), 0);
    }
    // Threads of one program queue up for the same queue: none waits for those before it.
    constexpr int kThreads = 24;
    Child program({"managersend", name, std::to_string(kThreads)});
    for (int t = 0; t < kThreads; ++t) {
        const std::string line = program.ReadLine();
        ASSERT_EQ(line.rfind("sent 0 ", 0), 0u) << line;
        EXPECT_LT(tookMs(line), 100 + kSlackMs) << line;
    }
    EXPECT_EQ(program.Wait(), 0);

    // Nothing of the unfinished message is in the queue meanwhile.
    std::vector<char> buffer(1 << 16);
    uint32_t size = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(server.Read(buffer.data(), &size, 100), XQUEUE_EMPTY);

    ASSERT_EQ(kill(stopped.pid(), SIGCONT), 0);
    EXPECT_EQ(stopped.ReadLine(), "wrote " + std::to_string(XQUEUE_SUCCESS));
    EXPECT_EQ(stopped.Wait(), 0);
    size = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(server.Read(buffer.data(), &size, 100), XQUEUE_SUCCESS);
    test_message::Head head;
    ASSERT_TRUE(test_message::Check(buffer.data(), size, &head));
    EXPECT_EQ(size, big);
    Child after({"timedsend", name, "600", "100"});
    EXPECT_EQ(after.ReadLine().rfind("sent " + std::to_string(XQUEUE_SUCCESS) + " ", 0), 0u);
    size = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(server.Read(buffer.data(), &size, 100), XQUEUE_SUCCESS);
    EXPECT_EQ(size, 600u);
    EXPECT_EQ(server.FreeCount(), 64u);
}

}  // namespace

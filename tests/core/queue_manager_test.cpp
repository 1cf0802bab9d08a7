/*
 * Runs the queue and command code end to end on real shared-memory queues. A message goes from
 * SendCommand or SendToQueue into a named section, and a listener started through QueueManager
 * hands it to a callback on another thread, so the tests collect results under a mutex and poll
 * with WaitFor before checking them. Some tests edit the queue's header and blocks by hand through
 * CXQueue to leave damage that ordinary senders would not. The last tests pass frames through
 * command tables, first in one process and then between two. QueueManager is one instance for the
 * process, so its counters carry over from test to test.
 */
#include "core/queue_manager.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/command_dispatch.h"
#include "core/xqueue.h"
#include "platform/os/shared_memory_map.h"
#include "queue_test_util.h"
#include "table_dispatch.h"
#include "test_message.h"

namespace {

using namespace std::chrono_literals;
using queue_test::Child;
using queue_test::UniqueName;
using queue_test::WaitFor;

struct Received {
    // Filled in by UnpackCommandFrame from the frame header; it is the command id, not the code
    // given to SendCommand, and two codes can share one id.
    CommandId id;
    // Stays empty when the frame carries no payload. A text payload includes its closing NUL,
    // which is why the tests can build a std::string straight from data().
    std::vector<char> payload;
};

// A queue of our own with a reader that keeps every message it is handed.
class ListenerTest : public ::testing::Test {
protected:
    // Each test gets a queue under its own name, so frames left over from another test cannot
    // reach it. The bytes are copied under the lock because the callback runs while the test
    // thread is reading.
    void SetUp() override {
        name_ = UniqueName("listen");
        ASSERT_TRUE(QueueManager::Instance().StartQueueListener(
            name_.c_str(), [this](const char* frame, uint32_t size) {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.emplace_back(frame, frame + size);
            }));
    }
    // The callback captures this, so the listener has to stop before the fixture's mutex and frame
    // list are destroyed.
    void TearDown() override { QueueManager::Instance().StopQueueListener(name_.c_str()); }

    // Returns a copy taken under the lock, so a caller can walk the result while more frames
    // arrive.
    std::vector<std::vector<char>> Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Returns true once at least n frames are in, so surplus frames go unnoticed here; a test that
    // needs an exact number compares the size afterwards.
    bool WaitForFrames(size_t n) {
        return WaitFor([&] { return Frames().size() >= n; });
    }

    // The frames so far, unpacked; a frame that does not unpack is a failure.
    std::vector<Received> Unpacked() {
        std::vector<Received> out;
        for (const auto& f : Frames()) {
            Received r;
            FrameBuffer payload;
            uint32_t length = 0;
            // EXPECT rather than ASSERT, because ASSERT contains a bare return and cannot be used
            // in a function that returns a value.
            EXPECT_TRUE(UnpackCommandFrame(f.data(), static_cast<uint32_t>(f.size()), &r.id,
                                           &payload, &length));
            if (payload) r.payload.assign(payload.get(), payload.get() + length);
            out.push_back(std::move(r));
        }
        return out;
    }

    std::string name_;
    // Guards frames_, which the listener's callback appends to while the test thread reads it.
    std::mutex mutex_;
    std::vector<std::vector<char>> frames_;
};

TEST_F(ListenerTest, SendCommandFramesByCodeAndFramesArriveInOrder) {
    // Codes 55 and 0 are refused by the return value here, and the exact frame count below shows
    // that neither put anything in the queue.
    EXPECT_FALSE(SendCommand(55, "x", 2, name_.c_str()));
    EXPECT_FALSE(SendCommand(0, "x", 2, name_.c_str()));
    // The sizes count the closing NUL: "need-login" is 10 characters and arrives as 11 bytes. This
    // code and CodeShutdownGame both travel as id 59, so the receiver sees the same id for the
    // first two frames.
    ASSERT_TRUE(SendCommand(CodeShutdown, kWordNeedLogin, sizeof(kWordNeedLogin), name_.c_str()));
    ASSERT_TRUE(SendCommand(CodeShutdownGame, "bye", 4, name_.c_str()));
    ASSERT_TRUE(SendCommand(CodeLaunchGame, "game-key", 9, name_.c_str()));
    ASSERT_TRUE(WaitForFrames(3));
    // WaitForFrames is satisfied by the third frame; the pause gives an unwanted fourth one time
    // to show up before the exact count is checked.
    std::this_thread::sleep_for(50ms);
    auto got = Unpacked();
    ASSERT_EQ(got.size(), 3u);  // the refused codes sent nothing
    EXPECT_EQ(got[0].id, 59u);
    EXPECT_EQ(std::string(got[0].payload.data()), "need-login");
    EXPECT_EQ(got[0].payload.size(), 11u);
    EXPECT_EQ(got[1].id, 59u);
    EXPECT_EQ(got[2].id, 3u);
    EXPECT_EQ(std::string(got[2].payload.data()), "game-key");
    // Only a lower bound holds, since the counter also includes what earlier tests in this process
    // received.
    EXPECT_GE(QueueManager::Instance().ReceivedCount(), 3u);
}

TEST(QueueSend, SendingToAProgramThatIsNotRunningIsBestEffort) {
    std::string name = UniqueName("nobody");
    // With no reader, SendCommand still reports success for a valid code, while SendToQueue
    // reports the failed delivery. Callers that must know whether a message was delivered cannot
    // rely on SendCommand's result.
    EXPECT_TRUE(SendCommand(CodeOpen, kWordOpen, sizeof(kWordOpen), name.c_str()));
    EXPECT_FALSE(SendToQueue(name.c_str(), "x", 1));
    std::vector<char> big(kMaxQueueMessage + 1);
    EXPECT_FALSE(SendToQueue(name.c_str(), big.data(), static_cast<uint32_t>(big.size())));
}

// How many mappings of the queue's section this process holds.
int SectionMappings(const std::string& name) {
    const std::string path = CSharedMemoryMap::SectionPath(CXQueue::SectionName(name.c_str()));
    // Linux lists each mapped region of the process on a line of its own, ending in the path of
    // the backing file, so counting the lines that contain the section's path counts its mappings.
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path) != std::string::npos) ++count;
    }
    return count;
}

// A sender keeps the queue mapped between messages, yet every message goes to the reader
// that runs now: one killed, one stopped and started again, one that never comes back.
TEST(QueueSend, SenderFollowsItsReaderThroughDeathAndRestart) {
    const std::string name = UniqueName("restart");
    {
        // The child is the reader only within this block. Leaving the block ends it, so the next
        // send meets a section that is still mapped here but has a dead reader.
        Child killed({"create", name});
        ASSERT_TRUE(killed.Started());
        // The child prints this line once its queue exists; sending earlier could find no queue at
        // all.
        ASSERT_EQ(killed.ReadLine(), "ready");
        EXPECT_TRUE(SendToQueue(name.c_str(), "to-the-first", 13));
        EXPECT_TRUE(SendToQueue(name.c_str(), "again", 6));
        EXPECT_EQ(SectionMappings(name), 1);  // one mapping for both messages
    }
    // Its reader was killed: the message is refused and the dead section unmapped.
    EXPECT_FALSE(SendToQueue(name.c_str(), "to-nobody", 10));
    EXPECT_EQ(SectionMappings(name), 0);

    std::mutex mutex;
    std::vector<std::string> got;
    // Shared by the first start and all the restarts, so each new reader appends to the same list
    // under the same name.
    const auto listen = [&] {
        return QueueManager::Instance().StartQueueListener(
            name.c_str(),
            [&](const char* data, uint32_t size) {
                std::lock_guard<std::mutex> lock(mutex);
                // Drops the closing NUL so the text compares equal to a plain string. This needs a
                // size of at least 1, which holds because the sends in this test count their NUL.
                got.emplace_back(data, size - 1);
            },
            64, 1024);
    };
    // Exactly these arrived since the last look.
    const auto received = [&](const std::vector<std::string>& want) {
        // The whole list has to match, so a lost, repeated or stray message keeps the condition
        // false until the wait gives up.
        const bool arrived = WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return got == want;
        });
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared even after a mismatch, so one failed round does not make the following ones fail
        // too.
        got.clear();
        return arrived;
    };
    // A reader started under the name (replacing the dead one's section) gets what follows.
    ASSERT_TRUE(listen());
    EXPECT_TRUE(SendToQueue(name.c_str(), "to-the-second", 14));
    EXPECT_TRUE(received({"to-the-second"}));
    // Stopped and started again at once: the next message reaches the new reader.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The sender still has the old reader's section mapped at this point. If it kept writing
        // there, the message would vanish into a queue nobody reads and received() would fail.
        ASSERT_TRUE(QueueManager::Instance().StopQueueListener(name.c_str()));
        ASSERT_TRUE(listen());
        const std::string text = "round-" + std::to_string(round);
        EXPECT_TRUE(
            SendToQueue(name.c_str(), text.c_str(), static_cast<uint32_t>(text.size() + 1)));
        EXPECT_TRUE(received({text}));
    }
    ASSERT_TRUE(QueueManager::Instance().StopQueueListener(name.c_str()));
    // After a regular stop the outcome is the same as after a kill: the send is refused and the
    // sender's mapping is given up.
    EXPECT_FALSE(SendToQueue(name.c_str(), "after-the-end", 14));
    EXPECT_EQ(SectionMappings(name), 0);
}

// The stopper wakes the reader and only then removes the queue; a reader busy
// with a flood must never meet a queue already unmapped. Each round stops a
// reader in the middle of its traffic.
TEST(QueueListenerStop, StoppingABusyListenerOverAndOverIsSafe) {
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        std::string name = UniqueName("flood");
        // Declared inside the loop and captured by reference, so the listener must be finished
        // with its callback before the round ends.
        std::atomic<int> handled{0};
        ASSERT_TRUE(QueueManager::Instance().StartQueueListener(
            name.c_str(), [&](const char*, uint32_t) { ++handled; }, 64, 1024));
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            // The flooding thread opens its own handle to the queue, so its mapping is separate
            // from the listener's and lasts until the thread ends.
            CXQueue q;
            if (q.Open(name.c_str()) != XQUEUE_SUCCESS) return;
            char message[200] = {};
            while (!stop) q.Write(message, sizeof message, 0);
        });
        // Moves the moment of the stop from round to round: round 0 waits for at least 1 handled
        // message, round 6 for at least 7, and round 7 starts again at 1.
        ASSERT_TRUE(WaitFor([&] { return handled > round % 7; }));
        EXPECT_TRUE(QueueManager::Instance().StopQueueListener(name.c_str()));
        // Set only after the listener has stopped, so writes keep coming during the whole stop.
        stop = true;
        flood.join();
        EXPECT_FALSE(QueueManager::Instance().IsListening(name.c_str()));
        CXQueue gone;
        // The queue's name must be gone as well; otherwise a later sender could still open a queue
        // that has no reader.
        EXPECT_EQ(gone.Open(name.c_str()), XQUEUE_OPEN_FAILED);
    }
}

TEST(QueueListenerStop, ProgramsWithBusyListenersExitCleanly) {
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE(run);
        // Needs a process of its own, because what is tested is the program's exit while its
        // listener is busy. A crash or abort on the way out would give a status other than 0, and
        // the repeated runs vary the timing.
        Child program({"listen-exit", UniqueName("exit")});
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(), 0);
    }
}

// Puts a message longer than kMaxQueueMessage into the empty queue, under its lock, as a
// writer that does not go through CXQueue::Write could.
void PlaceOversizedMessage(CXQueue& q) {
    // Rounding down and adding 2 gives more room than the limit whatever the block size. With a
    // limit of 100 and 30 bytes per block it would be 3 + 2 = 5 blocks, or 150 bytes.
    const uint32_t blocks = kMaxQueueMessage / q.DataPerBlock() + 2;
    ASSERT_EQ(q.Sync()->writeMutex.Lock(-1), SharedLockResult::kLocked);
    XQueueHeader* h = q.Header();
    // The code below overwrites the head and tail of the used list instead of appending, so the
    // list must be empty; -1 means no block.
    ASSERT_EQ(h->usedHead, -1);
    // Strictly greater, so that one free block is left over: it becomes the new free head, and its
    // back link is written below.
    ASSERT_GT(h->freeCount, blocks);
    const uint32_t id = h->nextMessageId++;
    const int32_t first = h->freeHead;
    int32_t prev = -1, at = first;
    for (uint32_t i = 0; i < blocks; ++i) {
        XQueueBlock* block = q.BlockAt(at);
        // Read before the block is overwritten, because the free list's next link is stored in the
        // block itself. Taking blocks 0, 1 and 2 from a free list 0, 1, 2, 3 leaves them chained 0
        // to 1 to 2, with 3 in at.
        const int32_t next_free = block->next;
        // The last block ends the chain with -1 and lacks kXQueueContinued; the earlier ones carry
        // the flag in the same field as their data size.
        const bool last = i + 1 == blocks;
        *block = XQueueBlock{static_cast<uint32_t>(at),
                             prev,
                             last ? -1 : next_free,
                             0,
                             q.DataPerBlock() | (last ? 0 : kXQueueContinued),
                             id};
        prev = at;
        at = next_free;
    }
    h->freeHead = at;
    // The new first free block still points back at a block that now belongs to the message, so
    // its back link is reset.
    q.BlockAt(at)->prev = -1;
    h->freeCount -= blocks;
    h->usedHead = first;
    h->usedTail = prev;
    h->usedCount = blocks;
    // Unlocked before the signal, so that the reader it wakes does not run straight into a lock
    // still held here.
    q.Sync()->writeMutex.Unlock();
    q.Sync()->messageAvailable.Set();
}

TEST_F(ListenerTest, ReaderDropsWhatItCannotTakeAndGoesOn) {
    // Taken as a baseline because the counter belongs to the whole process and may already be
    // above zero.
    uint32_t dropped = QueueManager::Instance().DroppedCount();
    CXQueue q;
    ASSERT_EQ(q.Open(name_.c_str()), XQUEUE_SUCCESS);
    // Larger than any message a sender of ours makes (and than CXQueue::Write takes), put in
    // by a foreign writer.
    PlaceOversizedMessage(q);
    ASSERT_TRUE(SendCommand(CodeInstallGame, "after-huge", 11, name_.c_str()));
    ASSERT_TRUE(WaitForFrames(1));
    EXPECT_EQ(std::string(Unpacked()[0].payload.data()), "after-huge");
    // The oversized message was queued first, so once the later frame has arrived its drop has
    // already been counted. It counts as one drop, however many blocks it used.
    EXPECT_EQ(QueueManager::Instance().DroppedCount(), dropped + 1);

    // Larger than the frames of this system, but within what a sender may
    // hand to a queue: still delivered whole.
    std::vector<char> payload(70000, 'p');
    ASSERT_TRUE(SendCommand(CodeOpenPage, payload.data(), 70000, name_.c_str()));
    ASSERT_TRUE(WaitForFrames(2));
    EXPECT_EQ(Unpacked()[1].payload, payload);
}

TEST_F(ListenerTest, DamagedMessageInTheQueueIsDroppedAndLaterOnesArrive) {
    uint32_t dropped = QueueManager::Instance().DroppedCount();
    CXQueue q;
    ASSERT_EQ(q.Open(name_.c_str()), XQUEUE_SUCCESS);
    // Put a two-block message whose second block is damaged into the queue,
    // under the lock, as a foreign writer or stray write could leave it.
    ASSERT_EQ(q.Sync()->writeMutex.Lock(-1), SharedLockResult::kLocked);
    XQueueHeader* h = q.Header();
    // Both blocks become the entire used list below, which is only correct if nothing is queued
    // yet.
    ASSERT_EQ(h->usedHead, -1);
    int32_t first = h->freeHead;
    XQueueBlock* a = q.BlockAt(first);
    int32_t second = a->next;
    XQueueBlock* b = q.BlockAt(second);
    // Takes the first two free blocks off the list: with 0, 1, 2 free, the message uses 0 and 1
    // and block 2 becomes the free head.
    h->freeHead = b->next;
    q.BlockAt(b->next)->prev = -1;
    h->freeCount -= 2;
    // Both blocks carry the same message id, so the wrong index in the second block is the damage.
    // Its first field holds 12345 where the first block holds its own position.
    const uint32_t id = h->nextMessageId++;
    *a = XQueueBlock{static_cast<uint32_t>(first),        -1, second, 0,
                     q.DataPerBlock() | kXQueueContinued, id};
    *b = XQueueBlock{12345, first, -1, 0, 10, id};
    h->usedHead = first;
    h->usedTail = second;
    h->usedCount = 2;
    q.Sync()->writeMutex.Unlock();
    q.Sync()->messageAvailable.Set();

    ASSERT_TRUE(SendCommand(CodeInstallGame, "after-damage", 13, name_.c_str()));
    ASSERT_TRUE(WaitFor([&] {
        // Looks for the command's id instead of counting frames, so a wrongly delivered damaged
        // message could not end the wait early.
        for (const auto& r : Unpacked()) {
            if (r.id == CmdInstallGame) return true;
        }
        return false;
    }));
    EXPECT_EQ(QueueManager::Instance().DroppedCount(), dropped + 1);
    EXPECT_EQ(Frames().size(), 1u);
    // The dropped message's blocks must all return to the free list, the damaged one included;
    // otherwise each bad message would shrink the queue for good.
    EXPECT_EQ(q.FreeCount(), q.BlockCount());
}

// CPU time of this process, to show a reader does not spin.
std::chrono::milliseconds ProcessCpu() {
    timespec ts;
    // This clock adds up the CPU time of all threads in the process, so a spinning reader shows
    // even while the test thread sleeps. A reading of 1 s and 250000000 ns becomes 1250 ms.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

TEST_F(ListenerTest, ReaderFacingAStuckOrLyingQueueDoesNotSpin) {
    CXQueue q;
    ASSERT_EQ(q.Open(name_.c_str()), XQUEUE_SUCCESS);
    // Each case puts the live queue into a bad state and then restores it, so the cases do not
    // affect each other and the final send finds a working queue.
    struct Case {
        const char* what;
        std::function<void()> apply, undo;
    } cases[] = {
        {"lock held by a stuck writer", [&] { q.Sync()->writeMutex.Lock(-1); },
         [&] { q.Sync()->writeMutex.Unlock(); }},
        {"used count without a used list", [&] { q.Header()->usedCount = 5; },
         [&] { q.Header()->usedCount = 0; }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.apply();
        auto cpu = ProcessCpu();
        std::this_thread::sleep_for(500ms);
        // A reader looping without a pause would use close to the full 500 ms of the sleep; the
        // limit leaves room for periodic wakeups.
        EXPECT_LT((ProcessCpu() - cpu).count(), 150);
        c.undo();
    }
    // Shows that the reader outlived both states and still delivers, not merely that it stayed
    // idle.
    ASSERT_TRUE(SendCommand(CodeOpen, kWordOpen, sizeof(kWordOpen), name_.c_str()));
    EXPECT_TRUE(WaitForFrames(1));
}

// Counts the records of each list message and checks their order.
struct ListCase {
    bool games;
    uint32_t count;
    std::vector<uint32_t> recordsPerMessage;  // closing zero record included
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter in failure
// messages instead of a raw byte dump.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << (c.games ? "games " : "messages ") << c.count;
}

class RecordListTest : public ListenerTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(RecordListTest, ListsAreCutIntoMessagesTheReaderTakesWhole) {
    const ListCase& c = GetParam();
    const uint32_t recordSize = c.games ? sizeof(GameRecord) : sizeof(MessageRecord);
    if (c.games) {
        // One spare record past the list: it must not travel in its place.
        std::vector<GameRecord> records(c.count + 1);
        // The first field counts up from 1, so the check below can follow the order across message
        // borders and tell real records from the zero record.
        for (uint32_t i = 0; i < c.count; ++i) {
            records[i].game_dlc_id = i + 1;
            SetRecordText(records[i].gd_uuid, "game-" + std::to_string(i));
        }
        records[c.count].game_dlc_id = 999;
        ASSERT_TRUE(SendGameRecordList(CodeGameList, records.data(), c.count, name_.c_str()));
    } else {
        std::vector<MessageRecord> records(c.count);
        for (uint32_t i = 0; i < c.count; ++i) {
            records[i].id = i + 1;
            SetRecordText(records[i].Title, "message " + std::to_string(i));
        }
        ASSERT_TRUE(SendMessageRecordList(CodeMessageList, records.data(), c.count, name_.c_str()));
    }
    ASSERT_TRUE(WaitForFrames(c.recordsPerMessage.size()));
    std::this_thread::sleep_for(50ms);
    auto got = Unpacked();
    ASSERT_EQ(got.size(), c.recordsPerMessage.size());
    uint32_t next = 1;
    const std::vector<char> zero(recordSize, 0);
    for (size_t m = 0; m < got.size(); ++m) {
        SCOPED_TRACE("message " + std::to_string(m));
        EXPECT_EQ(got[m].id, c.games ? CmdGameList : CmdMessageList);
        // The header counts too: a message has to fit the reader's buffer as a complete frame, not
        // just by its records.
        EXPECT_LE(got[m].payload.size() + kCommandFrameHeaderSize, kQueueReceiveBuffer);
        ASSERT_EQ(got[m].payload.size(), c.recordsPerMessage[m] * recordSize);
        const uint32_t n = c.recordsPerMessage[m];
        // Stops before the closing record, so a message holding only that record, as for an empty
        // list, skips the loop.
        for (uint32_t r = 0; r + 1 < n; ++r) {
            uint32_t first;
            // Relies on the numbered field being the first 4 bytes of both record types. Copying
            // avoids reading an integer from a char buffer that may not be aligned for it.
            std::memcpy(&first, got[m].payload.data() + r * recordSize, 4);
            EXPECT_EQ(first, next++);
        }
        // The last record in every message must be all zero bytes. The spare record numbered 999
        // would fail here if it were sent in its place.
        EXPECT_TRUE(
            std::equal(zero.begin(), zero.end(), got[m].payload.begin() + (n - 1) * recordSize));
    }
    // Catches missing records: for 15 games the first message takes next from 1 to 15 and the
    // second to 16, which is the count plus one.
    EXPECT_EQ(next, c.count + 1);
}

// The counts sit on either side of the cut. A game message holds 14 records plus the zero record,
// so 14 gives one message, 15 gives 15 and 2, and 28 gives two full ones with no empty third.
// Message records are cut after 13. An empty list still sends one zero record.
INSTANTIATE_TEST_SUITE_P(Chunking, RecordListTest,
                         ::testing::Values(ListCase{true, 0, {1}}, ListCase{true, 14, {15}},
                                           ListCase{true, 15, {15, 2}},
                                           ListCase{true, 28, {15, 15}},
                                           ListCase{true, 29, {15, 15, 2}}, ListCase{false, 0, {1}},
                                           ListCase{false, 13, {14}}, ListCase{false, 14, {14, 2}}),
                         [](const ::testing::TestParamInfo<ListCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique, so kind and count are simply
                             // joined.
                             return std::string(info.param.games ? "Games" : "Messages") +
                                    std::to_string(info.param.count);
                         });

// The service's dispatcher in miniature: id 7's handler clears handled.
class ProbeDispatch : public Command::CommandDispatch {
public:
    const Command::CommandTableRow* GetCommandTable() override { return kRows; }
    // Reached when a matching row's handler clears handled; an id without a row does not end up
    // here.
    void OnUnhandledCommand(const char* data, uint32_t length) override {
        unhandled.emplace_back(data, length);
    }
    void OnLaunch(const char* data, uint32_t length, bool*) {
        launched.emplace_back(data, length);
        // Looks one byte past the payload. The test sends "key" without a NUL, so the terminator
        // seen here has to come from the dispatch path.
        nulAfterPayload = data[length] == '\0';
    }
    void OnIgnored(const char*, uint32_t, bool* handled) { *handled = false; }
    void OnNever(const char*, uint32_t, bool*) { ++never; }

    std::vector<std::string> launched, unhandled;
    bool nulAfterPayload = false;
    int never = 0;

private:
    static const Command::CommandTableRow kRows[];
};

// The order of the rows matters. The second row for id 3 must lose to the first, and the row for
// id 8 lies behind the end row, so OnNever running at all means the search went wrong.
const Command::CommandTableRow ProbeDispatch::kRows[] = {
    {3, Command::kCommandRowHandler, Command::AsCommandHandler(&ProbeDispatch::OnLaunch)},
    {7, Command::kCommandRowHandler, Command::AsCommandHandler(&ProbeDispatch::OnIgnored)},
    {3, Command::kCommandRowHandler, Command::AsCommandHandler(&ProbeDispatch::OnNever)},
    {1, Command::kCommandRowEnd, nullptr},
    {8, Command::kCommandRowHandler, Command::AsCommandHandler(&ProbeDispatch::OnNever)},
};

TEST(CommandDispatch, FirstRowForTheIdRunsAndUnknownIdsAreDropped) {
    ProbeDispatch dispatch;
    auto send = [&](CommandId id, const std::string& payload) {
        FrameBuffer frame;
        uint32_t size = 0;
        ASSERT_TRUE(PackCommandFrame(payload.data(), static_cast<uint32_t>(payload.size()), id,
                                     &frame, &size));
        dispatch.DispatchCommandFrame(frame.get(), size);
    };
    send(3, "key");  // no NUL of its own
    send(7, "anything");
    send(8, "past the end row");
    send(11, "no row");
    // Sixteen zero bytes do not form a valid frame; dispatching them must call neither a handler
    // nor OnUnhandledCommand.
    std::vector<char> bad(16, 0);
    dispatch.DispatchCommandFrame(bad.data(), 16);
    EXPECT_EQ(dispatch.launched, (std::vector<std::string>{"key"}));
    EXPECT_TRUE(dispatch.nulAfterPayload);
    EXPECT_EQ(dispatch.unhandled, (std::vector<std::string>{"anything"}));
    EXPECT_EQ(dispatch.never, 0);
}

// Two programs, each with its own queue and table: every command meant for
// the other program reaches the handler of its id there.
TEST(QueueExchange, TwoProcessesTradeFramedCommandsThroughTheirTables) {
    const std::string serviceQueue = UniqueName("service");
    const std::string browserQueue = UniqueName("browser");
    std::mutex mutex;
    std::vector<Received> atService;
    // The callback runs on the listener's thread, so the payload is copied under the mutex before
    // the test thread compares it.
    TableDispatch<kServiceCommandIds> service([&](CommandId id, const char* data, uint32_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        atService.push_back({id, std::vector<char>(data, data + n)});
    });
    ASSERT_TRUE(QueueManager::Instance().StartQueueListener(
        serviceQueue.c_str(),
        [&](const char* frame, uint32_t size) { service.DispatchCommandFrame(frame, size); }));

    std::vector<const CommandInfo*> toService, toClient;
    // Keeps the table's order, which is the order the results are compared in. CodeShutdown is
    // left out of the client's list because it makes the peer finish, so it is sent separately at
    // the end.
    for (const CommandInfo& info : CommandCodeTable) {
        if (info.receiver == CommandReceiver::kService) toService.push_back(&info);
        if (info.receiver == CommandReceiver::kClient && info.code != CodeShutdown) {
            toClient.push_back(&info);
        }
    }

    // Started only after the service's listener is running, so the peer's first message finds a
    // queue to go to.
    Child client({"peer", serviceQueue, browserQueue});
    ASSERT_EQ(client.ReadLine(), "ready");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return atService.size() >= toService.size();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(atService.size(), toService.size());
        for (size_t i = 0; i < toService.size(); ++i) {
            SCOPED_TRACE(toService[i]->name);
            EXPECT_EQ(atService[i].id, toService[i]->id);  // and in sending order
            EXPECT_EQ(atService[i].payload, test_message::PayloadFor(*toService[i]));
        }
    }

    // Back the other way, with a code no table has a row for in between.
    for (const CommandInfo* info : toClient) {
        auto payload = test_message::PayloadFor(*info);
        ASSERT_TRUE(SendCommand(info->code, payload.data(), static_cast<uint32_t>(payload.size()),
                                browserQueue.c_str()));
        // The send itself succeeds, but the peer must print nothing for it. An extra line would
        // shift the replies read below and break the comparison.
        ASSERT_TRUE(SendCommand(CodeUnused14, "dropped", 8, browserQueue.c_str()));
    }
    ASSERT_TRUE(SendCommand(CodeShutdown, kWordServiceShutdown, sizeof(kWordServiceShutdown),
                            browserQueue.c_str()));
    for (const CommandInfo* info : toClient) {
        auto payload = test_message::PayloadFor(*info);
        // The peer reports id, size and hash of what its handler received, so a payload damaged on
        // the way shows up without being sent back.
        EXPECT_EQ(client.ReadLine(),
                  "got " + std::to_string(info->id) + " " + std::to_string(payload.size()) + " " +
                      std::to_string(test_message::Hash(payload.data(),
                                                        static_cast<uint32_t>(payload.size()))))
            << info->name;
    }
    // Searching backwards from position 0 makes this a test of the line's start only; the hash
    // after the size is not compared.
    EXPECT_EQ(client.ReadLine().rfind("got 59 17 ", 0), 0u);
    EXPECT_EQ(client.ReadLine(), "bye");
    EXPECT_EQ(client.Wait(), 0);
    // The callback refers to service, mutex and atService on this stack frame, so the listener
    // must stop before they go out of scope.
    QueueManager::Instance().StopQueueListener(serviceQueue.c_str());
}

}  // namespace

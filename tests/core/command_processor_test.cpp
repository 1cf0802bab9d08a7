/*
 * Exercises the command queue and its single worker thread: order, retries, stopping and who
 * deletes a command, then the two locks. Each test posts commands that write into a Journal, and
 * the test thread polls that journal to learn how far the worker has come. A held command keeps
 * the worker busy at a known point, so the test can post, stop or destroy behind it without
 * racing. The journal is declared before the processor because commands still touch it in their
 * destructors.
 */
#include "core/command_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the commands of one test did, in order.
struct Journal {
    // Guards runs, which the worker writes while the test reads; deleted is atomic and needs no
    // lock.
    std::mutex mutex;
    std::vector<std::string> runs;
    std::atomic<int> deleted{0};

    void Add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(name);
    }
    // Returns a copy, so the caller can walk it while the worker goes on adding.
    std::vector<std::string> Runs() {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.size();
    }
};

// Records its runs; asks to be run again `failures` times (-1: always);
// optionally holds its run until released.
class JournalCommand : public Dispatcher::Command {
public:
    JournalCommand(Journal* journal, std::string name, int failures = 0,
                   std::atomic<bool>* hold = nullptr)
        : journal_(journal), name_(std::move(name)), failures_(failures), hold_(hold) {}
    // The processor owns what is posted; this count shows that every command was freed, run or
    // not.
    ~JournalCommand() override { ++journal_->deleted; }

    // Returns true when the command is finished and false to be queued again. The run is recorded
    // before the hold, so a count of 1 tells the test that the worker is inside the command.
    bool Execute() override {
        journal_->Add(name_);
        while (hold_ && *hold_) std::this_thread::sleep_for(1ms);
        if (failures_ < 0) return false;
        // Compares, then counts down: with 1 failure the first run sees 1 and fails, the second
        // sees 0 and succeeds.
        return failures_-- == 0;
    }

private:
    Journal* journal_;
    std::string name_;
    int failures_;
    std::atomic<bool>* hold_;
};

// Polls until the condition holds and returns false once the limit has passed, so a stuck worker
// fails the test instead of hanging it.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(CommandProcessor, RunsInPostingOrderAndRetriesBehindTheRest) {
    Journal journal;
    Dispatcher::Processor processor;
    std::atomic<bool> hold{true};
    // A holds the worker so that B and C are queued behind it.
    processor.Post(new JournalCommand(&journal, "A", 0, &hold));
    ASSERT_TRUE(processor.Start());
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 1; }));
    processor.Post(new JournalCommand(&journal, "B", 1));
    processor.Post(new JournalCommand(&journal, "C"));
    hold = false;
    // A command is deleted after its last run, so three deletions mean the journal is complete.
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 3; }));
    // B fails once and goes to the back of the queue, behind C.
    EXPECT_EQ(journal.Runs(), (std::vector<std::string>{"A", "B", "C", "B"}));
    processor.Stop();
    processor.Join();
    EXPECT_FALSE(processor.IsRunning());
}

TEST(CommandProcessor, RetryPausesWholeProcessorThenStopDeletesWithoutRunning) {
    Journal journal;
    Dispatcher::Processor processor;
    processor.Post(new JournalCommand(&journal, "again", -1));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(processor.Start());
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 1; }));
    // Posted during the pause: it waits for the pause, then runs before the retry.
    processor.Post(new JournalCommand(&journal, "other"));
    // The third run is the retry of "again", which fails once more and is queued again.
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 3; }));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The clock was started before the first run, so the pause between it and the retry lies
    // within this time.
    EXPECT_GE(elapsed, 500ms);
    EXPECT_EQ(journal.Runs(), (std::vector<std::string>{"again", "other", "again"}));
    processor.Stop();
    processor.Join();
    size_t runs = journal.Count();
    // "other" was deleted after its run, "again" by the stop while it waited for another try.
    EXPECT_EQ(journal.deleted, 2);
    // Leaves time for a stray run to show up after the join.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal.Count(), runs);
}

TEST(CommandProcessor, StopLetsCurrentCommandFinishAndDeletesTheRest) {
    Journal journal;
    Dispatcher::Processor processor;
    std::atomic<bool> hold{true};
    processor.Post(new JournalCommand(&journal, "running", 0, &hold));
    processor.Post(new JournalCommand(&journal, "queued1"));
    processor.Post(new JournalCommand(&journal, "queued2"));
    ASSERT_TRUE(processor.Start());
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 1; }));
    // Stop comes before the release, so the worker finds the stop when it returns from the command
    // and takes nothing more.
    processor.Stop();
    hold = false;
    processor.Join();
    EXPECT_EQ(journal.Runs(), (std::vector<std::string>{"running"}));
    EXPECT_EQ(journal.deleted, 3);  // deleted through the virtual destructor

    // Posted after the stop: kept, never run, deleted by the destructor.
    auto late = std::make_unique<Dispatcher::Processor>();
    late->Stop();
    late->Post(new JournalCommand(&journal, "late"));
    // Stopping wins over a queued command: Pop hands out nothing, and "late" stays in the queue
    // for the destructor.
    EXPECT_EQ(late->Pop(), nullptr);  // at once on a stopped processor
    late.reset();
    EXPECT_EQ(journal.deleted, 4);
    EXPECT_EQ(journal.Count(), 1u);
}

TEST(CommandProcessor, DestroyingWhileACommandRunsWaitsForTheThread) {
    Journal journal;
    std::atomic<bool> hold{true};
    auto processor = std::make_unique<Dispatcher::Processor>();
    processor->Post(new JournalCommand(&journal, "slow", 0, &hold));
    processor->Post(new JournalCommand(&journal, "never"));
    ASSERT_TRUE(processor->Start());
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 1; }));
    // Opens the hold from another thread, as this one is about to block in the destructor.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        hold = false;
    });
    processor.reset();  // must not return while the worker still uses the processor
    // Had the destructor returned early, the hold would still be set.
    EXPECT_FALSE(hold);
    release.join();
    EXPECT_EQ(journal.deleted, 2);
    EXPECT_EQ(journal.Runs(), (std::vector<std::string>{"slow"}));
}

TEST(CommandProcessor, StartOnARunningProcessorKeepsItAndItsQueue) {
    Journal journal;
    Dispatcher::Processor processor;
    std::atomic<bool> hold{true};
    processor.Post(new JournalCommand(&journal, "busy", 0, &hold));
    processor.Post(new JournalCommand(&journal, "queued"));
    ASSERT_TRUE(processor.Start());
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 1; }));
    // A second start reports success but must not add a worker: that one would run "queued" while
    // "busy" is held.
    EXPECT_TRUE(processor.Start());
    EXPECT_FALSE(processor.IsStopped());
    hold = false;
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 2; }));
    EXPECT_EQ(journal.Runs(), (std::vector<std::string>{"busy", "queued"}));
    EXPECT_TRUE(processor.StopWithin(1000));
}

TEST(CommandProcessor, StopWithinGivesUpOnAHangingCommandAndLaterJoins) {
    Journal journal;
    Dispatcher::Processor processor;
    std::atomic<bool> hold{true};
    processor.Post(new JournalCommand(&journal, "modal", 0, &hold));
    processor.Post(new JournalCommand(&journal, "never"));
    ASSERT_TRUE(processor.Start());
    ASSERT_TRUE(WaitUntil([&] { return journal.Count() == 1; }));
    auto start = std::chrono::steady_clock::now();
    // The command is still held, so the wait runs out and the worker stays alive.
    EXPECT_FALSE(processor.StopWithin(100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    hold = false;
    // A failed attempt can be repeated: once the command returns, the same call joins the thread.
    EXPECT_TRUE(processor.StopWithin(5000));
    EXPECT_FALSE(processor.IsRunning());
    // The command left in the queue is deleted without a run.
    EXPECT_EQ(journal.deleted, 2);
    EXPECT_EQ(journal.Runs(), (std::vector<std::string>{"modal"}));
    // Nothing running: at once.
    Dispatcher::Processor idle;
    EXPECT_TRUE(idle.StopWithin(0));
}

TEST(CommandProcessor, PostFromManyThreadsRunsEveryCommandOnce) {
    Journal journal;
    Dispatcher::Processor processor;
    ASSERT_TRUE(processor.Start());
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // The producer number is captured by value, as the loop variable changes while the threads
        // run.
        producers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // The name holds both numbers: 203 is item 3 of producer 2.
                processor.Post(new JournalCommand(&journal, std::to_string(t * 100 + i)));
            }
        });
    }
    for (auto& p : producers) p.join();
    // 4 producers with 50 commands each.
    ASSERT_TRUE(WaitUntil([&] { return journal.deleted == 200; }));
    // Each producer's commands ran in the order it posted them.
    std::vector<int> last(4, -1);
    for (const std::string& run : journal.Runs()) {
        int v = std::stoi(run);
        // Only the order within one producer is fixed; commands of different producers may mix
        // freely.
        EXPECT_GT(v % 100, last[v / 100]);
        last[v / 100] = v % 100;
    }
    processor.Stop();
    processor.Join();
}

TEST(Synchronized, WaitReleasesTheMutexUntilNotified) {
    Dispatcher::Synchronized sync;
    EXPECT_FALSE(sync.IsLocked());
    ASSERT_TRUE(sync.Lock());
    std::atomic<bool> entered{false};
    // Blocks in Lock until the main thread's Wait lets go of the mutex.
    std::thread other([&] {
        sync.Lock();  // only possible while the waiter has released it
        entered = true;
        sync.Notify();
        sync.Unlock();
    });
    // Keeps the result of the last wait: true for a notification, false for a time-out. The loop
    // repeats the wait until the other thread has really been in.
    bool woken = false;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!entered && std::chrono::steady_clock::now() < until) woken = sync.Wait(1000);
    // Wait returns with the mutex held again, so it must be unlocked here before the join.
    sync.Unlock();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(sync.IsLocked());  // the flag stays once set
    sync.Lock();
    EXPECT_FALSE(sync.Wait(10));  // nobody notifies: times out
    sync.Unlock();
}

TEST(UICriticalSection, IsReentrantAndExcludesOtherThreads) {
    UICriticalSection cs;
    cs.Enter();
    cs.Enter();
    std::atomic<bool> got{true};
    // The attempt needs another thread, since the owner could always enter again. Joining at once
    // makes the result ready to read.
    std::thread([&] { got = cs.TryEnter(); }).join();
    EXPECT_FALSE(got);
    // Each Enter needs its own Leave; the section is free only after the second.
    cs.Leave();
    cs.Leave();
    std::thread([&] {
        got = cs.TryEnter();
        // The thread that entered must also leave, before it ends.
        if (got) cs.Leave();
    }).join();
    EXPECT_TRUE(got);
}

}  // namespace

// The client's exit with a modal window still running on the command processor: the window
// is closed through its handle and the processor's stop is bounded, so the exit cannot hang.
#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/client_frame.h"
#include "client/client_main.h"
#include "gtest/gtest.h"
#include "tests/common/scratch_world.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs a modal window inside a processor command while the test thread pumps Qt events, then times
// the stop of the client's threads. The command claims the kSysSettings slot, stores the window's
// handle there and blocks in ShowModal, whose return value reaches the test through an atomic. The
// test waits for the slot, calls StopClientThreads and expects the value 1 and a free slot.
class ModalOnProcessorCommand : public Dispatcher::Command {
public:
    ModalOnProcessorCommand(CClientFrameWnd* frame, std::atomic<int>* result)
        : frame_(frame), result_(result) {}
    bool Execute() override {
        // A slot that is already taken ends the command with no window, and the result stays at
        // -1.
        if (!frame_->ClaimChild(ChildWindow::kSysSettings)) return true;
        auto* window = new CConfirmWnd("设置");
        if (!window->Create(nullptr, "", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0, 0)) {
            frame_->ReleaseChild(ChildWindow::kSysSettings);
            return true;
        }
        // Must come before ShowModal, which blocks: the exit closes the window through this
        // handle.
        frame_->SetChildHandle(ChildWindow::kSysSettings, window->GetHWND());
        *result_ = static_cast<int>(window->ShowModal());
        frame_->ReleaseChild(ChildWindow::kSysSettings);
        return true;
    }

private:
    CClientFrameWnd* frame_;
    std::atomic<int>* result_;
};

// Returns when done() holds or the limit passes without telling which, so a caller that cares
// checks its condition again.
void PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

TEST(ClientExitTest, AModalWindowOnTheProcessorDoesNotHoldUpTheExit) {
    test_world::Scratch scratch;
    DuiLib::CPaintManagerUI::SetInstance(nullptr);
    DuiLib::CPaintManagerUI::SetResourcePath(QOR_BIN_DIR "/skin");
    DuiLib::CPaintManagerUI::SetResourceZip("client.ui");
    auto* frame = new CClientFrameWnd("", nullptr);
    ASSERT_TRUE(ClientProcessor().Start());
    std::atomic<int> result{-1};
    ClientProcessor().Post(new ModalOnProcessorCommand(frame, &result));
    PumpUntil([&] { return frame->IsChildOpen(ChildWindow::kSysSettings); }, 5s);
    // The slot is claimed before the window is created, so an open slot alone does not show that
    // ShowModal was reached; the fixed 200 ms leaves time for that.
    PumpUntil([] { return false; }, 200ms);  // the window is up and its loop runs
    ASSERT_TRUE(frame->IsChildOpen(ChildWindow::kSysSettings));

    const auto start = Clock::now();
    const bool stopped = StopClientThreads(frame, 3000);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(stopped);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(result.load(), 1) << "the sweep closes the settings window with 1";
    EXPECT_FALSE(frame->IsChildOpen(ChildWindow::kSysSettings));
    // Deleted only after the stop, because the command uses the raw frame pointer until it
    // returns.
    delete frame;
}

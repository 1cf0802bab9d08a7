// The navigation page commands on a real frame (the packed skin, offscreen): how each takes
// its argument apart, and the game page closing the downloader window first.
#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_frame.h"
#include "client/page_command_handlers.h"
#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "tests/common/scratch_world.h"

namespace {

using namespace std::chrono_literals;

// Runs on the processor after everything posted before it.
class Marker : public Dispatcher::Command {
public:
    // The flag belongs to the caller and is written from the processor, so it is atomic and must
    // stay alive until the command has run.
    explicit Marker(std::atomic<bool>* done) : done_(done) {}
    bool Execute() override {
        *done_ = true;
        return true;
    }

private:
    std::atomic<bool>* done_;
};

// Runs Qt's event loop on the calling thread while it waits, since window work queued for this
// thread would otherwise not move. Gives false when the limit passes with the condition still
// unmet.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return done();
}

// Twice through the processor: the command a handler posts, and what that command posts.
void Settle() {
    // The first marker runs behind the handler's own command, which by then has posted its
    // follow-up; the second marker runs behind that follow-up. A chain one post longer would need
    // a third round.
    for (int i = 0; i < 2; ++i) {
        std::atomic<bool> done{false};
        ClientProcessor().Post(new Marker(&done));
        ASSERT_TRUE(Pump([&] { return done.load(); }));
    }
}

// Stands in for the downloader window: remembers how it was closed.
class DownloaderStandIn : public DuiLib::WindowImplBase {
public:
    explicit DownloaderStandIn(std::atomic<int>* closedWith) : closedWith_(closedWith) {}
    LPCTSTR GetWindowClassName() const override { return "UIDownloaderFrame"; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        // The close code travels in wParam. It is noted before the base class handles the message,
        // because closing can end in OnFinalMessage, which deletes this object; the flag lives in
        // the test and survives it.
        if (uMsg == WM_CLOSE) *closedWith_ = static_cast<int>(wParam);
        return WindowImplBase::HandleMessage(uMsg, wParam, lParam);
    }
    void OnFinalMessage(HWND hWnd) override {
        // Frees the frame's downloader slot, which the test polls through IsChildOpen. The
        // deletion comes last, as no member may be touched after it.
        if (CClientFrameWnd* frame = MainFrame.load())
            frame->ReleaseChild(ChildWindow::kDownloader);
        WindowImplBase::OnFinalMessage(hWnd);
        delete this;
    }

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override {
        // The markup itself is returned in place of a file name, so this window needs no layout
        // from the packed skin.
        return "<Window size=\"200,100\"><VerticalLayout /></Window>";
    }

private:
    std::atomic<int>* closedWith_;
};

}  // namespace

TEST(NavigationHandlerTest, ArgumentFormsChannelsCartAndTheDownloaderClosedByGameDetail) {
    test_world::Scratch scratch;
    ASSERT_TRUE(SetSettingValue("user_web_host", "127.0.0.1:9"));
    ASSERT_TRUE(SetSettingValue("store_server", "127.0.0.1:9"));
    // The skin source has to be set before the frame is created, because the frame builds its
    // controls from it.
    DuiLib::CPaintManagerUI::SetInstance(nullptr);
    DuiLib::CPaintManagerUI::SetResourcePath(QOR_BIN_DIR "/skin");
    DuiLib::CPaintManagerUI::SetResourceZip("client.ui");
    std::mutex mutex;
    std::vector<std::pair<CommandId, std::string>> sent;
    // The test listens on the service's queue, so frames the client sends to the service land in
    // this list. The callback holds references to locals, and the mutex guards the list between it
    // and the test body.
    ASSERT_TRUE(StartQueueListener(kServiceQueueName, [&](const char* data, uint32_t size) {
        CommandId id = 0;
        FrameBuffer payload;
        uint32_t length = 0;
        if (!UnpackCommandFrame(data, size, &id, &payload, &length)) return;
        std::lock_guard lock(mutex);
        sent.emplace_back(id, std::string(payload.get(), length));
    }));
    auto* frame = new CClientFrameWnd("sid-1 alice", nullptr);
    ASSERT_NE(frame->Create(nullptr, "Brightvale", 0x10CF0000, 0x300, 0, 0, 800, 572), nullptr);
    MainFrame = frame;
    MainWindowHandle = frame->GetHWND();
    ASSERT_TRUE(ClientProcessor().Start());
    ASSERT_NE(frame->Control("library"), nullptr) << "the packed skin was not found";

    // Channel words: only the four, taken after the command's own prefix.
    struct ChannelCase {
        const char* url;
        const char* channel;  // the current channel afterwards
    };
    // The rows share one frame and depend on their order: a refused word leaves the channel of the
    // row before. "news" and "library x" therefore still show "info", the whole remainder having
    // to match, while the upper-case row shows that the prefix ignores case.
    for (const ChannelCase& c : {ChannelCase{"client://redirect-channel/info", "info"},
                                 ChannelCase{"client://redirect-channel/", "info"},
                                 ChannelCase{"client://redirect-channel/news", "info"},
                                 ChannelCase{"client://redirect-channel/library x", "info"},
                                 ChannelCase{"client://redirect-channel/library", "library"},
                                 ChannelCase{"CLIENT://redirect-channel/community", "community"},
                                 ChannelCase{"client://redirect-channel/store", "store"}}) {
        HandleRedirectChannel(c.url);
        Settle();
        EXPECT_EQ(frame->currentChannel(), c.channel) << c.url;
    }

    // The cart's count is everything after the last slash, read as a decimal number.
    struct CartCase {
        const char* url;
        int count;
    };
    // Reading stops at the first non-digit, so "12abc" gives 12, and a number too large for an int
    // is held at INT_MAX. The empty row comes last to show that the count is overwritten with 0,
    // not kept.
    for (const CartCase& c :
         {CartCase{"client://add-cart/5", 5}, CartCase{"client://add-cart/x/3", 3},
          CartCase{"client://add-cart/12abc", 12},
          CartCase{"client://add-cart/99999999999", INT_MAX}, CartCase{"client://add-cart/", 0}}) {
        HandleAddCart(c.url);
        Settle();
        EXPECT_EQ(frame->cartCount(), c.count) << c.url;
    }

    // Empty arguments, and a page command without a frame, do nothing.
    const std::size_t before = [&] {
        std::lock_guard lock(mutex);
        // Earlier steps may have sent frames, so only the increase from here on is judged.
        return sent.size();
    }();
    HandleCheckLogin("client://check-login/");
    HandleGameDetail("client://game-detail/");
    HandleCopyToClipboard("client://copy-to-clipboard/");
    MainFrame = nullptr;
    HandleGameDetail("client://game-detail/7");
    HandleRedirectChannel("client://redirect-channel/library");
    HandleChangeAvatar("client://change-avatar/");
    // The frame is back before the processor settles, so a redirect posted in spite of the missing
    // frame could still act and show in the channel check.
    MainFrame = frame;
    Settle();
    EXPECT_EQ(frame->currentChannel(), "store");
    // Silence cannot be waited for, so this call, which does send, marks the end: a frame from the
    // calls above would raise the count beyond one.
    HandleNeedLogin("client://need-login/");
    ASSERT_TRUE(Pump([&] {
        std::lock_guard lock(mutex);
        return sent.size() > before;
    }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(sent.size(), before + 1) << "something besides need-login was sent";
        EXPECT_EQ(sent.back().first, static_cast<CommandId>(CmdOpen));
        // Eleven bytes are the ten characters and the terminating zero, which is part of the
        // payload.
        EXPECT_EQ(sent.back().second, std::string("need-login", 11));
    }

    // A game page asked for while the downloader is open closes it with 1 first.
    std::atomic<int> closedWith{-1};
    // The slot is claimed first and given its handle once the window exists; the handler needs
    // both to find the window to close.
    ASSERT_TRUE(frame->ClaimChild(ChildWindow::kDownloader));
    // Not deleted here, as the window deletes itself on its final message.
    auto* downloader = new DownloaderStandIn(&closedWith);
    ASSERT_NE(downloader->Create(frame->GetHWND(), "", kChildWindowStyle, kChildWindowExStyle, 0, 0,
                                 0, 0),
              nullptr);
    frame->SetChildHandle(ChildWindow::kDownloader, downloader->GetHWND());
    HandleGameDetail("client://game-detail/123");
    EXPECT_TRUE(Pump([&] { return !frame->IsChildOpen(ChildWindow::kDownloader); }));
    // The flag began at -1, so 1 proves that a close arrived and carried that code.
    EXPECT_EQ(closedWith.load(), 1);
    Settle();
    EXPECT_EQ(frame->currentChannel(), "library");

    // Teardown order matters: the globals are cleared so late commands find no frame, and the
    // processor stops before the frame is destroyed.
    MainFrame = nullptr;
    MainWindowHandle = nullptr;
    EXPECT_TRUE(ClientProcessor().StopWithin(5000));
    DuiLib::DestroyWindow(frame->GetHWND());
    delete frame;
    // The listener must end before the test returns, since its callback uses the local list and
    // mutex.
    QueueManager::Instance().StopAll();
}

/*
 * Runs the setup download behind a progress window, with a confirmation dialog for cancelling and
 * a clean exit on a quit signal. RunProgressWindow owns the order: register the window, create it,
 * start the download thread, pump messages, then cancel and join. Three threads meet here: the
 * window's own, the download's and the signal taker's. The last two reach the window through
 * g_main_dlg under g_windows_mutex, and CancelRequested tells the download to stop. Both dialogs
 * delete themselves in OnFinalMessage once their window is gone.
 */
#include "ui/autoupdate/main_dlg.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/os/com.h"
#include "ui/autoupdate/setup_download.h"

using namespace DuiLib;

const UpdaterVariant kUpdaterVariant = {
    "UpdateDlg", "skin", "update.ui", "自动更新", "skin", "589BBC32-C44A-4463-B12F-9586DC0D1A4A"};
const UpdaterVariant kLauncherVariant = {"LauncherDlg",   ".",
                                         "launcher.ui",   "下载管理器",
                                         "skin/launcher", "0643D159-3677-4125-830B-EE7BED590D8D"};

namespace {

// Window style of both dialogs: popup, visible, clip siblings and children, caption,
// system menu.
constexpr DWORD kDialogStyle = 0x96C80000;
constexpr DWORD kMainDlgExStyle = 0x300;   // window edge, client edge
constexpr DWORD kCancelDlgExStyle = 0x81;  // modal dialog frame, tool window
constexpr UINT kAppIcon = 101;

std::atomic<const UpdaterVariant*> g_variant{&kUpdaterVariant};

// Guards the progress window pointer and its open cancel dialog against the download
// thread: a window leaves them under this lock before it is deleted.
std::mutex g_windows_mutex;
CMainDlg* g_main_dlg = nullptr;

}  // namespace

const UpdaterVariant& CurrentVariant() { return *g_variant.load(); }
// Keeps the address, not a copy, so the variant must outlive every later CurrentVariant call; the
// two constants above do.
void SetCurrentVariant(const UpdaterVariant& variant) { g_variant.store(&variant); }

void SetMainDlg(CMainDlg* dialog) {
    std::lock_guard<std::mutex> lock(g_windows_mutex);
    g_main_dlg = dialog;
}

// The action runs with the lock held, which keeps the window from being deleted under it. The
// mutex is not recursive, so an action that calls SetMainDlg, WithMainDlg or CloseUpdaterWindows
// would deadlock.
void WithMainDlg(const std::function<void(CMainDlg&)>& action) {
    std::lock_guard<std::mutex> lock(g_windows_mutex);
    if (g_main_dlg) action(*g_main_dlg);
}

void CloseUpdaterWindows() {
    std::lock_guard<std::mutex> lock(g_windows_mutex);
    if (!g_main_dlg) return;
    // Code 1 is the same as "continue", so OnClick does not take this close for the user's
    // confirmed cancel.
    if (g_main_dlg->m_pCancelDlg) g_main_dlg->m_pCancelDlg->Close(1);
    g_main_dlg->Close(0);
}

CMainDlg::CMainDlg() = default;

LPCTSTR CMainDlg::GetWindowClassName() const { return CurrentVariant().windowClass; }
UINT CMainDlg::GetClassStyle() const { return CS_DROPSHADOW | CS_DBLCLKS; }
CDuiString CMainDlg::GetSkinFolder() { return CurrentVariant().skinFolder; }
CDuiString CMainDlg::GetSkinFile() { return "main.xml"; }
int CMainDlg::GetResourceType() const { return UILIB_ZIP; }
CDuiString CMainDlg::GetZIPFileName() const { return CurrentVariant().zipName; }

void CMainDlg::OnFinalMessage(HWND hWnd) {
    WindowImplBase::OnFinalMessage(hWnd);
    // Ends the MessageLoop in RunProgressWindow, which then joins the download thread.
    PostQuitMessage(0);
    {
        std::lock_guard<std::mutex> lock(g_windows_mutex);
        if (g_main_dlg == this) g_main_dlg = nullptr;
    }
    // Nothing may touch the window after this, so it has to come from new, and the pointer is
    // cleared first.
    delete this;
}

void CMainDlg::InitWindow() {
    m_pCloseBtn = m_PaintManager.FindControl("closebtn");
    m_pCancelBtn = m_PaintManager.FindControl("cancelbtn");
    m_pIndicateBtn = m_PaintManager.FindControl("indicatebtn");
    m_pProgressLbl = m_PaintManager.FindControl("progresslbl");
    m_pPercentLbl = m_PaintManager.FindControl("percentlbl");
    // The cast is unchecked: the skin's "jdt" must be a progress control.
    m_pProgress = static_cast<CProgressUI*>(m_PaintManager.FindControl("jdt"));
}

// Progress comes in hundredths of a percent and is cut to whole percents: 4567 gives 45.
void CMainDlg::ShowProgress(int permyriad, double total) {
    const int percent = permyriad / 100;
    if (m_pProgress) m_pProgress->SetValue(percent);

    const auto now = static_cast<std::int32_t>(std::time(nullptr));
    // The text line changes at most once a second, which also keeps the divisor below from being
    // zero. The first call has no earlier sample and shows speed 0.
    if (now > m_nLastShowTime) {
        double speed = 0;
        if (m_nLastShowTime != 0) {
            // 10240000 is 10000 parts times 1024 bytes. A step of 100 on a 104857600-byte file in
            // 2 seconds is 1 MB, shown as 512 KB/s.
            speed = static_cast<double>(permyriad - m_nLastPermyriad) * total /
                    (static_cast<double>(now - m_nLastShowTime) * 10240000.0);
        }
        m_nLastShowTime = now;
        m_nLastPermyriad = permyriad;
        char text[100];
        // The downloaded amount follows the whole percent, so it moves in steps: 4567 of a 200 MB
        // file shows 90.00MB.
        std::snprintf(text, sizeof text, "%.0fKB/秒  总计%.02fMB  已下载%.02fMB", speed,
                      total / 1048576.0, percent * total / 104857600.0);
        if (m_pProgressLbl) m_pProgressLbl->SetText(text);
    }

    char percentText[16];
    std::snprintf(percentText, sizeof percentText, "%d%%", percent);
    if (m_pPercentLbl) m_pPercentLbl->SetText(percentText);

    if (m_pIndicateBtn && m_pProgress) {
        RECT rc = m_pIndicateBtn->GetPos();
        const int width = rc.right - rc.left;
        // The marker moves with the bar and keeps its width: 50% of a 400-pixel bar puts its left
        // edge at 224.
        rc.left = percent * m_pProgress->GetWidth() / 100 + 24;
        rc.right = rc.left + width;
        m_pIndicateBtn->SetPos(rc);
    }
}

void CMainDlg::ShowMessage(const std::string& text) {
    if (m_pProgressLbl) m_pProgressLbl->SetText(text.c_str());
}

void CMainDlg::OnClick(TNotifyUI& msg) {
    if (msg.pSender != m_pCloseBtn && msg.pSender != m_pCancelBtn) return;
    // The modal dialog pumps messages, so a second click could arrive while it is open; the flag
    // keeps it to one dialog.
    if (m_bCancelDlgOpen.load()) return;
    m_bCancelDlgOpen = 1;
    auto* dialog = new CCancelDlg;
    {
        std::lock_guard<std::mutex> lock(g_windows_mutex);
        m_pCancelDlg = dialog;
    }
    UINT result = 0;
    if (dialog->Create(m_hWnd, "", kDialogStyle, kCancelDlgExStyle, 0, 0, 0, 0)) {
        dialog->CenterWindow();
        // Returns the code given to Close. The dialog has deleted itself by way of OnFinalMessage,
        // so the pointer is not used again.
        result = dialog->ShowModal();
    } else {
        delete dialog;
        std::lock_guard<std::mutex> lock(g_windows_mutex);
        m_pCancelDlg = nullptr;
    }
    m_bCancelDlgOpen = 0;
    if (result == 2) {
        CancelRequested = 1;
        Close(0);
    }
}

LPCTSTR CCancelDlg::GetWindowClassName() const { return "CancelDlg"; }
UINT CCancelDlg::GetClassStyle() const { return CS_DROPSHADOW | CS_DBLCLKS; }
CDuiString CCancelDlg::GetSkinFolder() { return CurrentVariant().skinFolder; }
CDuiString CCancelDlg::GetSkinFile() { return "cancel.xml"; }

void CCancelDlg::OnFinalMessage(HWND hWnd) {
    WindowImplBase::OnFinalMessage(hWnd);
    {
        std::lock_guard<std::mutex> lock(g_windows_mutex);
        // The progress window may be gone already, or hold another dialog, so only a pointer to
        // this one is cleared.
        if (g_main_dlg && g_main_dlg->m_pCancelDlg == this) g_main_dlg->m_pCancelDlg = nullptr;
    }
    delete this;
}

void CCancelDlg::InitWindow() {
    m_pContinueBtn = m_PaintManager.FindControl("continuebtn");
    m_pCancelBtn = m_PaintManager.FindControl("cancelbtn");
}

void CCancelDlg::OnClick(TNotifyUI& msg) {
    // The null test keeps a notification without a sender from matching a button the skin lacks.
    if (msg.pSender == m_pContinueBtn && m_pContinueBtn) {
        Close(1);
    } else if (msg.pSender == m_pCancelBtn && m_pCancelBtn) {
        CancelRequested = 1;
        Close(2);
    }
}

int RunProgressWindow() {
    const UpdaterVariant& variant = CurrentVariant();
    CPaintManagerUI::SetInstance(nullptr);
    CPaintManagerUI::SetResourcePath(variant.resourcePath);
    if (FAILED(CoInitialize(nullptr))) return 0;

    auto* dialog = new CMainDlg;
    SetMainDlg(dialog);
    if (!dialog->Create(nullptr, variant.title, kDialogStyle, kMainDlgExStyle, 0, 0, 0, 0)) {
        // Unregistered before the delete, so that no other thread can pick up a dead pointer.
        SetMainDlg(nullptr);
        delete dialog;
        CoUninitialize();
        return 0;
    }
    dialog->CenterWindow();
    dialog->SetIcon(kAppIcon);
    dialog->ShowWindow(true);
    // A quit signal that came before the window had none to close.
    if (CancelRequested.load()) CloseUpdaterWindows();

    std::thread download([] { DownloadThreadProc(nullptr); });
    CPaintManagerUI::MessageLoop();
    // The window is gone: the download stops and its thread is joined before anything it
    // uses goes away.
    CancelRequested = 1;
    // The wait is short while a transfer runs: its loop looks at CancelRequested at least about
    // every 250 ms.
    download.join();
    CoUninitialize();
    return 0;
}

struct QuitSignals::State {
    sigset_t set;
    std::thread thread;
    std::atomic<bool> stop{false};
};

QuitSignals::QuitSignals() : state_(new State) {
    sigemptyset(&state_->set);
    sigaddset(&state_->set, SIGINT);
    sigaddset(&state_->set, SIGTERM);
    sigaddset(&state_->set, SIGUSR2);  // wakes the thread at exit
    // sigwait needs these signals blocked, and threads started later inherit the mask.
    pthread_sigmask(SIG_BLOCK, &state_->set, nullptr);
    State* state = state_;
    state_->thread = std::thread([state] {
        for (;;) {
            int number = 0;
            if (sigwait(&state->set, &number) != 0) continue;
            if (number == SIGUSR2) {
                // SIGUSR2 from elsewhere, without the stop flag, is ignored.
                if (state->stop) return;
                continue;
            }
            // Before the window exists the cancel alone ends the run.
            CancelRequested = 1;
            CloseUpdaterWindows();
        }
    });
}

QuitSignals::~QuitSignals() {
    // The flag is set before the wake-up, so the thread sees it. A blocked signal stays pending,
    // so it is not lost if the thread is not yet in sigwait. The state is freed only after the
    // join, as the thread reads it to the end.
    state_->stop = true;
    pthread_kill(state_->thread.native_handle(), SIGUSR2);
    state_->thread.join();
    delete state_;
}

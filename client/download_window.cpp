/*
 * Runs two child windows of the frame: the download list, which is a page in a browser, and the
 * notice of a failed installation. Each Show function claims the window's slot under the frame
 * lock and creates the window; InitWindow records it as open; OnFinalMessage gives the slot back,
 * clears the record and deletes the object. The downloader's browser lives from InitWindow to
 * OnDestroy and takes JavaScript only between the two.
 */
#include "client/download_window.h"

#include <atomic>

#include "client/frame_services.h"
#include "client/web_api.h"
#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "platform/duilib/driver_hook.h"

using namespace DuiLib;

namespace {

// Atomic, so IsOpen can be asked from any thread without the frame lock.
std::atomic<bool> DownloaderWndOpen{false};
std::atomic<bool> ZipErrorWndOpen{false};
// Whether the downloader's browser belongs to an open window. Read and written under the
// frame lock only, so JavaScript is handed over only while the window is open, never while
// the browser is being made or closed.
bool downloadPageLive = false;
// Borrowed pointers: each window owns itself, and OnFinalMessage sets its pointer to null before
// the object goes.
DuiLib::WindowImplBase* openDownloader = nullptr;
DuiLib::WindowImplBase* openZipError = nullptr;

}  // namespace

// One browser object serves each downloader window in turn; it is made at the first call and
// outlives the windows, which only create and close what it shows.
BrowserClient::CEFWebBrowser* GetDownloaderBrowser() {
    static BrowserClient::CEFWebBrowser browser;
    return &browser;
}

bool CDownloaderWnd::IsOpen() { return DownloaderWndOpen.load(); }
DuiLib::WindowImplBase* OpenDownloaderWindow() { return openDownloader; }
DuiLib::WindowImplBase* OpenZipErrorWindow() { return openZipError; }

void CDownloaderWnd::InitWindow() {
    DownloaderWndOpen = true;
    openDownloader = this;
    m_pCloseBtn = m_PaintManager.FindControl("closebtn");
    IFrameServices* frame = m_frame;
    // A closing frame gets no browser: the window stays bare and downloadPageLive stays false.
    if (frame == nullptr || frame->closing()) return;
    std::lock_guard guard(frame->lock());
    GetDownloaderBrowser()->CreateDefault(m_hWnd, BrowserClient::BrowserRect(1, 30, 699, 429),
                                          UserWebUrl("/download/list.do").c_str());
    downloadPageLive = true;
}

void CDownloaderWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender != nullptr && msg.pSender == m_pCloseBtn) Close(1);
}

// The flag falls under the same lock that RunInDownloadPage takes, so a script is either handed
// over before the close or refused. Without a frame there is no lock to take.
void CloseDownloaderBrowser(IFrameServices* frame) {
    if (frame == nullptr) {
        downloadPageLive = false;
        GetDownloaderBrowser()->Close();
        return;
    }
    std::lock_guard guard(frame->lock());
    downloadPageLive = false;
    GetDownloaderBrowser()->Close();
}

LRESULT CDownloaderWnd::OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    // The browser goes with its window, before the window's handle does.
    CloseDownloaderBrowser(m_frame);
    return WindowImplBase::OnDestroy(uMsg, wParam, lParam, bHandled);
}

// The order matters: IsOpen already answers false when the driver is told of the change, and the
// delete comes last because no member may be touched after it. The frame is asked for anew each
// time and may be gone.
void CDownloaderWnd::OnFinalMessage(HWND hWnd) {
    if (IFrameServices* frame = CurrentFrame()) frame->ReleaseChild(ChildWindow::kDownloader);
    DownloaderWndOpen = false;
    openDownloader = nullptr;
    WindowImplBase::OnFinalMessage(hWnd);
    if (IFrameServices* frame = CurrentFrame())
        frame->TellDriverOfFrame(DriverMoment::kClientDownloadsChanged);
    delete this;
}

void ShowDownloader(IFrameServices& frame) {
    // DuiLib calls InitWindow from within Create, so the same thread takes this lock again there;
    // the lock has to allow that.
    std::lock_guard guard(frame.lock());
    // The claim is the last test, so a call that the first two turn away does not take the slot.
    if (frame.closing() || CDownloaderWnd::IsOpen() ||
        !frame.ClaimChild(ChildWindow::kDownloader)) {
        return;
    }
    auto* window = new CDownloaderWnd(&frame);
    if (!window->Create(frame.GetHWND(), "下载管理", kChildWindowStyle, kChildWindowExStyle, 0, 0,
                        0, 0)) {
        frame.ReleaseChild(ChildWindow::kDownloader);
        return;  // the window deleted itself
    }
    frame.SetChildHandle(ChildWindow::kDownloader, window->GetHWND());
    window->CenterWindow();
    window->ShowWindow(true, true);
    frame.TellDriverOfFrame(DriverMoment::kClientDownloadsChanged);
}

// False means the script was dropped, not kept for later: the page is not open or the frame is
// closing.
bool RunInDownloadPage(IFrameServices& frame, const std::string& code) {
    std::lock_guard guard(frame.lock());
    if (frame.closing() || !downloadPageLive) return false;
    GetDownloaderBrowser()->ExecuteJavaScript(code.c_str());
    return true;
}

// --- the archive-error window ---

bool CZipErrorWnd::IsOpen() { return ZipErrorWndOpen.load(); }

// Returns the layout's XML itself, not a file name. The row heights must fit the window's: 30 + 52
// + 48 = 130, and with the folder label 30 + 52 + 120 + 48 = 250 of 256.
CDuiString CZipErrorWnd::GetSkinFile() {
    // A full disk's window is taller: the folder shows whole below the message, over as many
    // lines as its path takes (a download path holds at most 259 bytes).
    const bool diskFull = !m_diskFullFolder.empty();
    std::string skin = diskFull ? R"(<Window size="376,256" caption="0,0,0,90" mininfo="376,256" )"
                                  R"(maxinfo="376,256">)"
                                : R"(<Window size="376,130" caption="0,0,0,90" mininfo="376,130" )"
                                  R"(maxinfo="376,130">)";
    skin += R"(<Font name="微软雅黑" size="12" default="true" />)"
            R"(<VerticalLayout name="main" bordercolor="#FF666666" bordersize="1" )"
            R"(bkcolor="#FFFFFFFF">)"
            R"(<HorizontalLayout height="30" bkimage="title_bg.png"><Control />)"
            R"(<Button name="closebtn" width="39" height="30" text="✕" textcolor="#FFB8C7DC" )"
            R"(hottextcolor="#FFFFFFFF" hotbkcolor="#FFD9423A" /></HorizontalLayout>)"
            R"(<HorizontalLayout height="52" inset="20,0,0,0">)"
            R"(<Control name="icon" width="52" height="52" bkimage="logo.png" />)"
            R"(<Label name="msglbl" text="  游戏解压出错，建议重新下载该游戏" )"
            R"(textcolor="#FF666666" /></HorizontalLayout>)";
    skin += diskFull ? R"(<Label name="folderlbl" height="120" padding="20,4,20,0" )"
                       R"(textcolor="#FF999999" valign="top" breakanywhere="true" />)"
                     : R"(<Label name="folderlbl" visible="false" />)";
    skin += R"(<HorizontalLayout height="48" inset="78,6,78,7">)"
            R"(<Button name="updatebtn" text="重新下载" width="75" height="35" )"
            R"(textcolor="#FFFF9000" bkcolor="#FFF1F4F8" hotbkcolor="#FFE3E9F1" />)"
            R"(<Control name="blankctrl" />)"
            R"(<Button name="quitbtn" text="关闭" width="75" height="35" textcolor="#FF2B3A4F" )"
            R"(bkcolor="#FFF1F4F8" hotbkcolor="#FFE3E9F1" />)"
            R"(</HorizontalLayout></VerticalLayout></Window>)";
    return skin.c_str();
}

void CZipErrorWnd::InitWindow() {
    ZipErrorWndOpen = true;
    openZipError = this;
    if (m_diskFullFolder.empty()) return;
    // A full disk: a new download would not fit either; the person frees room and installs.
    if (CControlUI* text = m_PaintManager.FindControl("msglbl"))
        text->SetText("  磁盘空间不足，游戏无法安装。请清理磁盘后重新安装");
    if (CControlUI* folder = m_PaintManager.FindControl("folderlbl")) {
        // Set on the control, not written into the XML, where a quote or an ampersand in the path
        // would break the markup.
        folder->SetText(("已满的磁盘上的文件夹：" + m_diskFullFolder).c_str());
        folder->SetToolTip(m_diskFullFolder.c_str());
        folder->SetVisible(true);
    }
    if (CControlUI* again = m_PaintManager.FindControl("updatebtn")) again->SetVisible(false);
}

void CZipErrorWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "closebtn" || name == "quitbtn") {
        Close(1);
    } else if (name == "updatebtn") {
        // The service deletes the broken download with its files and starts it again.
        if (std::optional<GameRecord> record = m_frame->FindDownload(m_key)) {
            record->purge = 1;
            // The delete must go first, or it would remove the download that the add has just
            // started.
            SendCommand(CodeDeleteDownload, &*record, sizeof(GameRecord), kServiceQueueName);
            SendCommand(CodeAddDownload, &*record, sizeof(GameRecord), kServiceQueueName);
            m_frame->RemoveDownload(m_key);
        }
        Close(1);
    }
}

void CZipErrorWnd::OnFinalMessage(HWND hWnd) {
    if (IFrameServices* frame = CurrentFrame()) frame->ReleaseChild(ChildWindow::kZipError);
    ZipErrorWndOpen = false;
    openZipError = nullptr;
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void ShowZipError(IFrameServices& frame, const std::string& key, bool diskFull) {
    // The game page and the library leave "installing" whatever the window says.
    frame.UpdateGameButton();
    std::string folder;
    if (diskFull) {
        const std::optional<GameRecord> record = frame.FindDownload(key);
        folder = record ? RecordText(record->download_path) : std::string();
        // The window tells a full disk by a folder that is not empty, so the key stands in when no
        // path is known.
        if (folder.empty()) folder = key;
    }
    CZipErrorWnd* window = nullptr;
    {
        // The lock covers the claim and the creation but ends before ShowModal, which runs until
        // the window closes and would hold up others waiting for the lock.
        std::lock_guard guard(frame.lock());
        if (frame.closing() || CZipErrorWnd::IsOpen() ||
            !frame.ClaimChild(ChildWindow::kZipError)) {
            return;
        }
        window = new CZipErrorWnd(key, &frame, folder);
        if (!window->Create(frame.GetHWND(), "安装失败", kChildWindowStyle, kChildWindowExStyle, 0,
                            0, 0, 0)) {
            frame.ReleaseChild(ChildWindow::kZipError);
            return;
        }
        frame.SetChildHandle(ChildWindow::kZipError, window->GetHWND());
        window->CenterWindow();
    }
    // The window deletes itself on closing, so the pointer is dead after this call.
    window->ShowModal();
}

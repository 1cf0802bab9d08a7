/*
 * Runs two modal child windows of the frame, one editing the settings and one asking the service
 * for a newer version. Both claim a slot on the frame, create the native window, hand the frame
 * its handle and enter a modal loop; OnFinalMessage gives the slot back and deletes the object.
 * Requests go out through the service queue. The settings window shares ClientSettings with other
 * threads under a mutex, while the version answer arrives later through ShowVersion, which finds
 * the open window by a pointer with its own mutex.
 */
#include "client/settings_dialogs.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/client_state.h"
#include "client/service_messages.h"
#include "core/command_catalogue.h"
#include "core/queue_manager.h"

using namespace DuiLib;

namespace {

// Set by the constructors and cleared by the destructors, so a window counts as open before its
// native window exists and until the object is gone. They are atomic because IsOpen may be asked
// from another thread.
std::atomic<bool> SysSettingsWndOpen{false};
std::atomic<bool> VersionCheckWndOpen{false};

// The open version window, for the service's answer on the queue reader's thread.
std::mutex versionWindowMutex;
// Set in InitWindow and cleared in OnFinalMessage. The mutex must be held for as long as the
// pointer is used, not just while it is read, since the window deletes itself after clearing it.
CVersionCheckWnd* versionWindow = nullptr;

// A control that is missing from the skin, or that is no check box, reads as unchecked.
bool IsChecked(CControlUI* control) {
    auto* box = control ? static_cast<CCheckBoxUI*>(control->GetInterface("CheckBox")) : nullptr;
    return box != nullptr && box->GetCheck();
}

void SetChecked(CControlUI* control, bool checked) {
    if (auto* box =
            control ? static_cast<CCheckBoxUI*>(control->GetInterface("CheckBox")) : nullptr) {
        box->SetCheck(checked);
    }
}

}  // namespace

SettingsRecord SettingsFromForm(const SettingsRecord& kept, bool autoRun, bool autoLogin,
                                const std::string& folder) {
    SettingsRecord record;
    // The record travels to the service as raw bytes, so the unused tail of the path and any
    // padding must be zero rather than leftover stack contents.
    std::memset(&record, 0, sizeof(record));
    record.auto_run = autoRun ? 1 : 0;
    record.auto_login = autoLogin ? 1 : 0;
    // One byte stays free for the terminating zero. With a 260-byte field and a 261-byte folder
    // whose last three bytes are one character, length starts at 259, folder[259] is a
    // continuation byte, and the loop steps back to 258, dropping the whole character. A folder
    // that fits has length equal to its size and is not trimmed.
    std::size_t length = std::min(folder.size(), sizeof(record.download_path) - 1);
    // A cut inside a character would leave a path that is no text at all.
    while (length > 0 && length < folder.size() &&
           (static_cast<unsigned char>(folder[length]) & 0xC0) == 0x80) {
        --length;
    }
    std::memcpy(record.download_path, folder.data(), length);
    // The form has no control for this value; without the copy each save would reset it to 0.
    record.pcconfig_upload = kept.pcconfig_upload;
    return record;
}

// --- settings window ---

CSysSettingsWnd::CSysSettingsWnd() { SysSettingsWndOpen = true; }
CSysSettingsWnd::~CSysSettingsWnd() { SysSettingsWndOpen = false; }
bool CSysSettingsWnd::IsOpen() { return SysSettingsWndOpen.load(); }

void CSysSettingsWnd::InitWindow() {
    SettingsRecord settings;
    {
        // The lock covers just the copy, so the reader thread is not held up while the controls
        // are filled.
        std::lock_guard lock(ClientSettingsMutex());
        settings = ClientSettings;
    }
    // The comparison is signed: 1 and above tick the box, while 0 or a field holding 0xFFFFFFFF,
    // read as -1, leave it clear.
    SetChecked(Find("autologin"), static_cast<std::int32_t>(settings.auto_login) >= 1);
    SetChecked(Find("autorun"), static_cast<std::int32_t>(settings.auto_run) >= 1);
    if (CControlUI* path = Find("pathedit")) {
        // The field may be filled to its last byte without a terminator; strnlen stops at the
        // field's end and the temporary string supplies the zero that SetText needs.
        path->SetText(std::string(settings.download_path,
                                  strnlen(settings.download_path, sizeof(settings.download_path)))
                          .c_str());
    }
}

void CSysSettingsWnd::ShowPage(bool basic) {
    if (CControlUI* c = Find("basiclayout")) c->SetVisible(basic);
    if (CControlUI* c = Find("downloadlayout")) c->SetVisible(!basic);
    if (CControlUI* c = Find("settinglbl")) c->SetText(basic ? "启动和登录" : "下载设置");
}

void CSysSettingsWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "closebtn" || name == "cancelbtn") {
        Close(1);
    } else if (name == "savebtn") {
        CControlUI* path = Find("pathedit");
        SettingsRecord record;
        {
            // Reading the kept values and storing the new record happen under one lock. Otherwise
            // settings arriving from the service in between would be overwritten with a stale
            // pcconfig_upload.
            std::lock_guard lock(ClientSettingsMutex());
            record = SettingsFromForm(ClientSettings, IsChecked(Find("autorun")),
                                      IsChecked(Find("autologin")),
                                      path ? path->GetText().GetData() : "");
            ClientSettings = record;
        }
        // The local copy is sent after the lock is released, and the window closes without waiting
        // for an answer.
        SendCommand(CodeUpdateSettings, &record, sizeof(record), kServiceQueueName);
        Close(1);
    } else if (name == "basicopt") {
        ShowPage(true);
    } else if (name == "downloadopt") {
        ShowPage(false);
    } else if (name == "openpathbtn") {
        CDuiString folder;
        // The picked folder only changes the edit field; it reaches ClientSettings when savebtn is
        // clicked, so cancelling discards it.
        if (PickFolder(GetHWND(), "选择下载目录", folder)) {
            if (CControlUI* path = Find("pathedit")) path->SetText(folder);
        }
    }
}

// The window owns itself, so it must be created with new, and nothing may touch it once the modal
// loop has ended. The slot is given back first, through the current frame if there still is one.
void CSysSettingsWnd::OnFinalMessage(HWND hWnd) {
    if (IFrameServices* frame = CurrentFrame()) frame->ReleaseChild(ChildWindow::kSysSettings);
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

bool SysSettingsCommand::Execute() {
    // ClaimChild comes last because it changes the frame's state: when an earlier test refuses,
    // there is no claim to undo. A refusal also returns true.
    if (!CheckLogon() || m_frame->closing() || CSysSettingsWnd::IsOpen() ||
        !m_frame->ClaimChild(ChildWindow::kSysSettings)) {
        return true;
    }
    auto* window = new CSysSettingsWnd();
    if (!window->Create(m_frame->GetHWND(), "系统设置", kChildWindowStyle, kChildWindowExStyle, 0,
                        0, 0, 0)) {
        // Without a native window this path has to return the slot itself, or later attempts to
        // open the window would be refused.
        m_frame->ReleaseChild(ChildWindow::kSysSettings);
        return true;
    }
    // The handle must be handed over before ShowModal, which does not return until the window has
    // closed.
    m_frame->SetChildHandle(ChildWindow::kSysSettings, window->GetHWND());
    window->CenterWindow();
    window->ShowModal();
    return true;
}

void PostSysSettings(IFrameServices* frame) {
    std::lock_guard guard(frame->lock());
    ClientProcessor().Post(new SysSettingsCommand(frame));
}

// --- version window ---

CVersionCheckWnd::CVersionCheckWnd() { VersionCheckWndOpen = true; }
CVersionCheckWnd::~CVersionCheckWnd() { VersionCheckWndOpen = false; }
bool CVersionCheckWnd::IsOpen() { return VersionCheckWndOpen.load(); }

// Builds the text once, on the first call. The control names in it are the ones InitWindow and the
// Show methods look up, so a rename has to be made in both places. Of the three 180-high panels
// only checkupdate starts visible, and the buttons stay hidden until the answer is known.
const std::string& VersionCheckLayout() {
    static const std::string layout = [] {
        const std::string button =
            R"(width="75" height="35" normalimage="file='btn_normal.png' source='0,0,115,35'" )"
            R"(hotimage="file='btn_normal.png' source='0,35,115,70'" )"
            R"(pushedimage="file='btn_normal.png' source='0,70,115,105'")";
        const std::string label = R"(textcolor="#FF666666" align="center")";
        return std::string(
                   R"(<Window size="376,230" caption="0,0,0,90" mininfo="376,230" maxinfo="376,230">)"
                   R"(<Font name="微软雅黑" size="12" bold="false" default="true" />)"
                   R"(<VerticalLayout name="main" bordercolor="#FF666666" bordersize="1" bkcolor="#FFFFFFFF" bkimage="update_bk.png">)"
                   R"(<VerticalLayout name="needupdate" height="180" visible="false"><Control height="100" />)"
                   R"(<Label name="versionlbl" height="24" text=")") +
               kVersionLabelTemplate + R"(" )" + label +
               R"( /><Label height="24" text="如不进行更新，将无法正常使用Brightvale，建议更新" )" +
               label +
               R"( /></VerticalLayout>)"
               R"(<VerticalLayout name="notneedupdate" height="180" visible="false"><Control height="100" />)"
               R"(<Label height="24" text="已经是最新版本，无需更新。" )" +
               label +
               R"( /></VerticalLayout>)"
               R"(<VerticalLayout name="checkupdate" height="180"><Control height="100" />)"
               R"(<Label height="24" text="检查更新中..." )" +
               label +
               R"( /><HorizontalLayout height="63"><Control /><Control name="loadingctrl" width="77" height="63" bkimage="loading/loading001.png" /><Control /></HorizontalLayout>)"
               R"(<Control height="20" /></VerticalLayout>)"
               // The shown buttons sit between two equal springs: one button, or the pair
               // with the gap between them, stays centred.
               R"(<HorizontalLayout height="35"><Control />)"
               R"(<Button name="updatebtn" text="更新" textcolor="#FFFF9000" visible="false" )" +
               button +
               R"( /><Control name="blankctrl" width="70" />)"
               R"(<Button name="closebtn" text="关闭" visible="false" )" +
               button + R"( /><Button name="quitbtn" text="取消" visible="false" )" + button +
               R"( /><Control /></HorizontalLayout>)"
               R"(</VerticalLayout></Window>)";
    }();
    return layout;
}

// Returns the layout itself instead of a file name; DuiLib parses a skin text that begins with "<"
// as XML directly.
CDuiString CVersionCheckWnd::GetSkinFile() { return VersionCheckLayout(); }

void CVersionCheckWnd::InitWindow() {
    m_loading = m_PaintManager.FindControl("loadingctrl");
    // Timer 2 fires every 100 ms for the animation; OnFinalMessage kills it by the same number.
    if (m_loading) m_PaintManager.SetTimer(m_loading, 2, 100);
    {
        std::lock_guard lock(versionWindowMutex);
        versionWindow = this;
    }
    // Sent after the window is registered: a quick answer that found no registered window would be
    // dropped, leaving the window on "checking".
    SendCommand(CodeCheckVersion, kWordUpgrade, sizeof(kWordUpgrade), kServiceQueueName);
}

void CVersionCheckWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == "timer") {
        OnTimer(msg);
        return;
    }
    WindowImplBase::Notify(msg);
}

void CVersionCheckWnd::OnTimer(TNotifyUI& msg) {
    if (m_loading == nullptr || msg.pSender != m_loading) return;
    // Moves two images per tick: from 0 it gives 2, 4, 6, 8, then (9 % 8) + 1 = 2 again. The
    // result stays within 1 to 8, which the single-digit file name relies on.
    m_nFrame = ((m_nFrame + 1) % 8) + 1;
    char image[64];
    std::snprintf(image, sizeof(image), "loading/loading00%d.png", m_nFrame);
    m_loading->SetBkImage(image);
}

void CVersionCheckWnd::Show(const char* name, bool visible) {
    if (CControlUI* c = m_PaintManager.FindControl(name)) c->SetVisible(visible);
}

void CVersionCheckWnd::ShowNewVersion(const std::string& version) {
    if (CControlUI* label = m_PaintManager.FindControl("versionlbl")) {
        std::string text = kVersionLabelTemplate;
        // 5 is the length of "#ver#", so version 2.1 gives "[ V2.1 ]". The template must keep this
        // marker, because replace throws when find returns npos. Starting from the template each
        // time lets a second answer work too.
        text.replace(text.find("#ver#"), 5, version);
        label->SetText(text.c_str());
    }
    Show("needupdate", true);
    Show("notneedupdate", false);
    Show("checkupdate", false);
    Show("updatebtn", true);
    Show("quitbtn", true);
}

void CVersionCheckWnd::ShowUpToDate() {
    Show("needupdate", false);
    Show("notneedupdate", true);
    Show("checkupdate", false);
    Show("updatebtn", false);
    // An empty gap would still take its 70 pixels and push the lone close button off centre.
    Show("blankctrl", false);
    Show("closebtn", true);
}

// updatebtn starts the upgrade and closes the window; quitbtn sends the quit command and leaves
// the window open.
void CVersionCheckWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "closebtn") {
        Close(1);
    } else if (name == "updatebtn") {
        SendCommand(CodeStartUpgrade, kWordUpgrade, sizeof(kWordUpgrade), kServiceQueueName);
        Close(1);
    } else if (name == "quitbtn") {
        // The client ends with the service.
        SendCommand(CodeQuit, kWordQuit, sizeof(kWordQuit), kServiceQueueName);
    }
}

void CVersionCheckWnd::OnFinalMessage(HWND hWnd) {
    if (m_loading) m_PaintManager.KillTimer(m_loading, 2);
    {
        // Waits for a ShowVersion call in progress and hides the window from later ones. This has
        // to come before the delete below. The comparison keeps a newer window's registration
        // intact.
        std::lock_guard lock(versionWindowMutex);
        if (versionWindow == this) versionWindow = nullptr;
    }
    if (IFrameServices* frame = CurrentFrame()) frame->ReleaseChild(ChildWindow::kVersionCheck);
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void ShowVersionCheck(IFrameServices* frame) {
    CVersionCheckWnd* window = nullptr;
    {
        // The frame lock makes the tests, the claim and the handover of the handle one step. The
        // block ends before ShowModal, since holding the lock through the modal loop would block
        // its other users until the window closed.
        std::lock_guard guard(frame->lock());
        if (frame->closing() || CVersionCheckWnd::IsOpen() ||
            !frame->ClaimChild(ChildWindow::kVersionCheck)) {
            return;
        }
        window = new CVersionCheckWnd();
        if (!window->Create(frame->GetHWND(), "检查更新", kChildWindowStyle, kChildWindowExStyle, 0,
                            0, 0, 0)) {
            frame->ReleaseChild(ChildWindow::kVersionCheck);
            return;
        }
        frame->SetChildHandle(ChildWindow::kVersionCheck, window->GetHWND());
        window->CenterWindow();
    }
    window->ShowModal();
}

void ShowVersion(const std::string& version) {
    // Control setters never wait for the GUI thread, so the window's final message cannot
    // be held up behind this lock.
    std::lock_guard lock(versionWindowMutex);
    if (versionWindow == nullptr) return;
    if (version.empty()) {
        versionWindow->ShowUpToDate();
    } else {
        versionWindow->ShowNewVersion(version);
    }
}

/*
 * Asks whether to upgrade, in a window whose layout is held in this source. ShowUpgradeWindow
 * makes the object with the version text, and InitWindow finds the controls and puts that version
 * into the label. OnClick compares the sender with the stored pointers: both buttons close the
 * window, and updatebtn starts the updater first. OnDestroy posts the quit message, and
 * OnFinalMessage deletes the object.
 */
#include "service/ui/upgrade_confirm_wnd.h"

#include "service/service_start.h"
#include "service/ui/frame_window_wnd.h"

using namespace DuiLib;

namespace {

constexpr char kUpgradeLayout[] = R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<Window size="376,230" caption="0,0,0,90" mininfo="376,230" maxinfo="376,230">
  <Font name="微软雅黑" size="12" bold="false" italic="false" default="true" />
  <VerticalLayout name="main" bordercolor="#FF666666" bordersize="1" bkcolor="#FFFFFFFF" bkimage="update_bk.png">
    <VerticalLayout height="180">
      <VerticalLayout height="100" />
      <HorizontalLayout>
        <Label name="versionlbl" textcolor="#FF666666" align="center" text="发现新版本[ V#ver# ]，是否进行更新？" />
      </HorizontalLayout>
      <VerticalLayout>
        <Label textcolor="#FF666666" align="center" text="如不进行更新，将无法正常使用Brightvale，建议更新" />
      </VerticalLayout>
    </VerticalLayout>
    <HorizontalLayout>
      <HorizontalLayout />
      <HorizontalLayout width="220">
        <Control />
        <Button name="updatebtn" text="更新" font="0" textcolor="#FFFF9000" width="75" height="35" normalimage="file='btn_normal.png' source='0,0,115,35'" hotimage="file='btn_normal.png' source='0,35,115,70'" pushedimage="file='btn_normal.png' source='0,70,115,105'" />
        <Control />
        <Button name="closebtn" text="取消" font="0" textcolor="#FF666666" width="75" height="35" normalimage="file='btn_normal.png' source='0,0,115,35'" hotimage="file='btn_normal.png' source='0,35,115,70'" pushedimage="file='btn_normal.png' source='0,70,115,105'" />
        <Control />
      </HorizontalLayout>
      <HorizontalLayout />
    </HorizontalLayout>
  </VerticalLayout>
</Window>)";

}  // namespace

// Returns the markup itself where a file name is usual. DuiLib tells the two apart by a leading
// '<', so nothing may come before it in the literal.
CDuiString CUpgradeConfirmWnd::GetSkinFile() { return kUpgradeLayout; }

void CUpgradeConfirmWnd::OnFinalMessage(HWND hWnd) {
    WindowImplBase::OnFinalMessage(hWnd);
    // The object must come from new, and nothing may touch a member after this.
    delete this;
}

void CUpgradeConfirmWnd::InitWindow() {
    closebtn = m_PaintManager.FindControl("closebtn");
    updatebtn = m_PaintManager.FindControl("updatebtn");
    versionlbl = static_cast<CLabelUI*>(m_PaintManager.FindControl("versionlbl"));
    if (versionlbl == nullptr) return;
    std::string text = versionlbl->GetText().Str();
    static const std::string kMark = "#ver#";
    // The search resumes behind the inserted text, so a version that itself contained the mark
    // could not loop forever. With version "2.1", "V#ver#" becomes "V2.1" and the next search
    // starts after the "1".
    for (std::size_t at = text.find(kMark); at != std::string::npos;
         at = text.find(kMark, at + version_.size())) {
        text.replace(at, kMark.size(), version_);
    }
    versionlbl->SetText(text.c_str());
}

void CUpgradeConfirmWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    if (msg.pSender == closebtn) {
        Close(1);
    } else if (msg.pSender == updatebtn) {
        StartUpdaterProcess();
        Close(1);
    }
}

LRESULT CUpgradeConfirmWnd::OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
    PostQuitMessage(0);
    return WindowImplBase::OnDestroy(uMsg, wParam, lParam, bHandled);
}

// The window owns itself: the returned pointer is for use only while the window lives, and the
// caller must not delete it.
CUpgradeConfirmWnd* ShowUpgradeWindow(const std::string& version) {
    auto* window = new CUpgradeConfirmWnd(version);
    // A window that refuses creation has deleted itself.
    if (window->Create(nullptr, kServiceWindowTitle, kServiceWindowStyle, kServiceWindowExStyle, 0,
                       0, 0, 0) == nullptr) {
        return nullptr;
    }
    window->SetIcon(kServiceWindowIcon);
    window->CenterWindow();
    window->ShowWindow(true, true);
    return window;
}

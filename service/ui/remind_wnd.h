// The notification popup: one small topmost window in the work area's lower right that
// shows the latest message from the portal, with a button for its link.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/duilib/duilib.h"
#include "service/im_module.h"

// Hands a page to the client ("store " + link); the program wires StartClientProcess.
using StartClientHook = std::function<void(const std::string& page)>;

class CRemindWnd : public DuiLib::WindowImplBase, public IRemindPopup {
public:
    explicit CRemindWnd(StartClientHook start_client);

    LPCTSTR GetWindowClassName() const override { return "RemindWnd"; }
    void OnFinalMessage(HWND hWnd) override;
    ~CRemindWnd() override;
    void InitWindow() override;
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "remind.xml"; }
    int GetResourceType() const override { return DuiLib::UILIB_ZIP; }
    DuiLib::CDuiString GetZIPFileName() const override { return "service.ui"; }
    void Notify(DuiLib::TNotifyUI& msg) override;

    // Once, at creation: the work area's lower right, topmost, not activated.
    void PlaceWindow();

    void ShowMessage(const std::string& from, const std::string& text, int kind,
                     const std::string& title, const std::string& content,
                     const std::string& link) override;
    void Hide() override;
    void Destroy() override;

private:
    void OpenLink();

    DuiLib::CLabelUI* remindTitle = nullptr;
    DuiLib::CButtonUI* closebtn = nullptr;
    DuiLib::CLabelUI* msgTitle = nullptr;
    DuiLib::CLabelUI* remindMsg = nullptr;
    DuiLib::CButtonUI* viewdetails = nullptr;

    // Written on the messaging thread, read by the button on the window's thread.
    std::mutex link_lock_;
    std::string link_;
    StartClientHook start_client_;
};

// The service's windows as the messaging module needs them: the popup, made hidden, and
// the "Error" box.
class RemindUi : public IImModuleUi {
public:
    explicit RemindUi(StartClientHook start_client) : start_client_(std::move(start_client)) {}
    IRemindPopup* CreatePopup() override;
    void ShowError(const std::string& text) override;

private:
    StartClientHook start_client_;
};

// The upgrade question shown alone at start when the store has a newer version. Confirming
// starts the updater; either way the window's end ends the service's message loop.
#pragma once

#include <string>

#include "platform/duilib/duilib.h"

class CUpgradeConfirmWnd : public DuiLib::WindowImplBase {
public:
    explicit CUpgradeConfirmWnd(std::string version) : version_(std::move(version)) {}
    LPCTSTR GetWindowClassName() const override { return "UIUpgradeConfirmFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void OnFinalMessage(HWND hWnd) override;
    ~CUpgradeConfirmWnd() override = default;
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    // The layout is the program's own text; only its pictures come from the skin.
    DuiLib::CDuiString GetSkinFile() override;
    int GetResourceType() const override { return DuiLib::UILIB_ZIP; }
    DuiLib::CDuiString GetZIPFileName() const override { return "service.ui"; }
    LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

    DuiLib::CControlUI* closebtn = nullptr;
    DuiLib::CControlUI* updatebtn = nullptr;
    DuiLib::CLabelUI* versionlbl = nullptr;

private:
    std::string version_;
};

// Start-up in upgrade mode: makes the window for the store's version, centred, shown and
// activated. Null when it could not be made. Call on the GUI thread.
CUpgradeConfirmWnd* ShowUpgradeWindow(const std::string& version);

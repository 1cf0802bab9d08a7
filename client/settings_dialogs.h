// The system settings window and the version window.
#pragma once

#include <string>

#include "client/frame_services.h"
#include "core/records.h"
#include "platform/duilib/duilib.h"

inline constexpr char kVersionLabelTemplate[] = "发现新版本[ V#ver# ]，是否进行更新？";

// The settings record as the window's state gives it: the check boxes, the folder cut to
// the field's 259 bytes (at a character boundary), the rest as kept.
SettingsRecord SettingsFromForm(const SettingsRecord& kept, bool autoRun, bool autoLogin,
                                const std::string& folder);

class CSysSettingsWnd : public DuiLib::WindowImplBase {
public:
    CSysSettingsWnd();
    ~CSysSettingsWnd() override;
    LPCTSTR GetWindowClassName() const override { return "UISysSettingsFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;
    static bool IsOpen();

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "syssettings.xml"; }

private:
    void ShowPage(bool basic);
    DuiLib::CControlUI* Find(const char* name) { return m_PaintManager.FindControl(name); }
};

// The version window's layout text.
const std::string& VersionCheckLayout();

class CVersionCheckWnd : public DuiLib::WindowImplBase {
public:
    CVersionCheckWnd();
    ~CVersionCheckWnd() override;
    LPCTSTR GetWindowClassName() const override { return "UIVersionCheckFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;
    virtual void OnTimer(DuiLib::TNotifyUI& msg);

    void ShowNewVersion(const std::string& version);
    void ShowUpToDate();
    static bool IsOpen();

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override;

private:
    void Show(const char* name, bool visible);
    DuiLib::CControlUI* m_loading = nullptr;
    int m_nFrame = 0;
};

// Runs the settings window modally on the processor thread (needs a session).
class SysSettingsCommand : public LogonCommand {
public:
    using LogonCommand::LogonCommand;
    bool Execute() override;
};

// WM_SHOW_SYS_SETTINGS: posts the command under the frame lock.
void PostSysSettings(IFrameServices* frame);
// WM_SHOW_VERSION_CHECK: the version window, modal, unless one is open.
void ShowVersionCheck(IFrameServices* frame);
// The service's answer to the version check: a version switches an open window to "new
// version", an empty text to "up to date"; nothing without an open window.
void ShowVersion(const std::string& version);

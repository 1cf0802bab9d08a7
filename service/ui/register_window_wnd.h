// Around sign-up: the registration window (the portal's registration or activation page in
// the embedded browser), the user-agreement window (the installation's EULA.rtf), and the
// registration page's client:// commands.
#pragma once

#include <mutex>
#include <string>

#include "platform/duilib/duilib.h"

class CEULAWnd : public DuiLib::WindowImplBase {
public:
    CEULAWnd() = default;
    LPCTSTR GetWindowClassName() const override { return "UIEULAFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void OnFinalMessage(HWND hWnd) override;
    ~CEULAWnd() override = default;
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    // Reads install_dir/EULA.rtf into the rich edit; a missing or empty file leaves it empty.
    void LoadEULA();

    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "eula.xml"; }
    int GetResourceType() const override { return DuiLib::UILIB_ZIP; }
    DuiLib::CDuiString GetZIPFileName() const override { return "service.ui"; }

    DuiLib::CControlUI* closeregbtn = nullptr;
    DuiLib::CRichEditUI* eula = nullptr;
};

class CRegisterWindowWnd : public DuiLib::WindowImplBase {
public:
    // The registration page.
    CRegisterWindowWnd() = default;
    // The activation page: its base address (up to "ssid=") and the pending session id.
    CRegisterWindowWnd(std::string page, std::string session_id);
    LPCTSTR GetWindowClassName() const override { return "UIRegisterFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void OnFinalMessage(HWND hWnd) override;
    ~CRegisterWindowWnd() override = default;
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    // Moves the window to the activation page of the session id.
    void LoadActivationPage(const std::string& session_id);
    // The browser's load-end callback: on the registration page, hands it the install
    // source and the device digest.
    static void OnPageLoaded();

    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "register.xml"; }
    int GetResourceType() const override { return DuiLib::UILIB_ZIP; }
    DuiLib::CDuiString GetZIPFileName() const override { return "service.ui"; }

    DuiLib::CControlUI* closeregbtn = nullptr;

private:
    std::mutex page_lock_;
    std::string page_;
    std::string session_id_;
};

// The registration page's address, the activation page's base address ("...?ssid=").
std::string RegisterPageUrl();
std::string ActivationPageBaseUrl();

// Page commands of the registration page; each takes the whole request URL.
void OnRegisterSuccess(const char* url);
void OnActivationSuccess(const char* url);
void OnGotoLogin(const char* url);
void OnRegisterLicense(const char* url);
void OnTitleMouse(const char* url);

// Registers the seven commands in order: "register-success", "activation-success",
// "goto-login", "register-license", "close-window", "title-mousedown", "title-mouseup".
// False when one could not be registered.
bool RegisterRegistrationPageCommands();

// The about and feedback windows, and the pieces of navigation that the page commands,
// the frame and the tests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/duilib/duilib.h"

class IFrameServices;

inline constexpr char kSearchPlaceholder[] = "请输入要搜索的内容";

// The store's search address for the text of the search box; empty when there is nothing to
// search (an empty box or the placeholder).
std::string SearchUrlFor(const std::string& boxText);
// The local "coming soon" page of the installation: "file://" and the absolute path,
// percent-encoded. Empty without an installation folder. The same text is trusted.
std::string ComingSoonPageUrl();
// The channel request of the page command "game-detail" for a game id.
std::string GameDetailRequest(const std::string& gameId);
// Whether a URL is one of the store's game pages (store /game/show/id/...).
bool IsStoreGamePage(const std::string& url);

// The frame's channels, search box and history buttons.
void OpenComingSoonPage(IFrameServices& frame);
void Search(IFrameServices& frame);
void GoHistory(IFrameServices& frame, int direction);
void SelectStoreChannel(IFrameServices& frame);
void UpdateHistoryButtons(IFrameServices& frame);
void FocusMain(IFrameServices& frame);
// The frame's control notifications that move between pages; true when handled.
bool HandleNavigationNotify(IFrameServices& frame, DuiLib::TNotifyUI& msg);
// Clicks the store page's activation button.
void ClickActivateButton();
// The daily check-in of the page the store browser shows.
void AttendInPage();

// The about and feedback windows share one open flag: one of them at a time.
class CAboutWnd : public DuiLib::WindowImplBase {
public:
    ~CAboutWnd() override;
    LPCTSTR GetWindowClassName() const override { return "UIAboutFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "about.xml"; }
    void Forget();

    DuiLib::CControlUI* m_pCloseBtn = nullptr;
};

class CFeedbackWnd : public CAboutWnd {
public:
    LPCTSTR GetWindowClassName() const override { return "UIFeedbackFrame"; }
    void OnFinalMessage(HWND hWnd) override;

protected:
    DuiLib::CDuiString GetSkinFile() override { return "feedback.xml"; }
};

// Claims the shared flag; false when one of the two windows is open.
bool ClaimAboutFeedbackFlag();
bool AboutFeedbackOpen();
// The open one of the two, or null (only for the GUI thread).
CAboutWnd* OpenAboutOrFeedbackWindow();

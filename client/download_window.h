// The downloader window with its own browser, and the archive-error window.
#pragma once

#include <string>

#include "browser/cef_web_browser.h"
#include "platform/duilib/duilib.h"

class IFrameServices;

// The downloader window's browser: one per process beside the store browser.
BrowserClient::CEFWebBrowser* GetDownloaderBrowser();
// The open downloader and archive-error windows, or null (GUI thread only: they are set and
// cleared there).
DuiLib::WindowImplBase* OpenDownloaderWindow();
DuiLib::WindowImplBase* OpenZipErrorWindow();
// At exit: the download page takes no more JavaScript and its browser is closed.
void CloseDownloaderBrowser(IFrameServices* frame);
// The downloader window, modeless, unless one is open.
void ShowDownloader(IFrameServices& frame);
// JavaScript for the download page, only while the downloader window is open.
bool RunInDownloadPage(IFrameServices& frame, const std::string& code);
// The archive-error window for a download, modal, unless one is open.
// The archive-error window for a download, modal, unless one is open; with diskFull it says
// that the disk of the game's folder is full instead of offering a new download.
void ShowZipError(IFrameServices& frame, const std::string& key, bool diskFull);

class CDownloaderWnd : public DuiLib::WindowImplBase {
public:
    explicit CDownloaderWnd(IFrameServices* frame) : m_frame(frame) {}
    LPCTSTR GetWindowClassName() const override { return "UIDownloaderFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;
    static bool IsOpen();

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "downloader.xml"; }
    LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

private:
    IFrameServices* m_frame;
    DuiLib::CControlUI* m_pCloseBtn = nullptr;
};

// Offers to download a game again after its archive could not be unpacked, or says that the
// disk of the game's folder is full.
class CZipErrorWnd : public DuiLib::WindowImplBase {
public:
    CZipErrorWnd(std::string key, IFrameServices* frame, std::string diskFullFolder = {})
        : m_key(std::move(key)), m_frame(frame), m_diskFullFolder(std::move(diskFullFolder)) {}
    LPCTSTR GetWindowClassName() const override { return "UIZipErrorFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;
    static bool IsOpen();

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override;

private:
    std::string m_key;
    IFrameServices* m_frame;
    std::string m_diskFullFolder;  // set: the disk of this folder is full
};

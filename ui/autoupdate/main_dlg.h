// The progress window of the setup download and its cancel confirmation, shared by the
// updater and the launcher, which differ only in the names below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/duilib/duilib.h"

// What tells the updater's and the launcher's windows apart.
struct UpdaterVariant {
    const char* windowClass;   // class name of the progress window
    const char* skinFolder;    // skin folder of both dialogs
    const char* zipName;       // the skin archive
    const char* title;         // the progress window's title
    const char* resourcePath;  // the skin's folder below the program's folder
    const char* mutexId;       // the program's single-instance name
};

extern const UpdaterVariant kUpdaterVariant;
extern const UpdaterVariant kLauncherVariant;

const UpdaterVariant& CurrentVariant();
void SetCurrentVariant(const UpdaterVariant& variant);

class CCancelDlg;
void CloseUpdaterWindows();

class CMainDlg : public DuiLib::WindowImplBase {
public:
    CMainDlg();

    LPCTSTR GetWindowClassName() const override;
    UINT GetClassStyle() const override;
    void OnFinalMessage(HWND hWnd) override;
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;

    // The download's progress, from the download thread.
    void ShowProgress(int permyriad, double total);
    // Why the download stopped, in place of the progress line; from the download thread.
    void ShowMessage(const std::string& text);

    // The open cancel dialog, or null.
    CCancelDlg* OpenCancelDialog() const { return m_pCancelDlg; }
    bool IsCancelDialogOpen() const { return m_bCancelDlgOpen.load() != 0; }

protected:
    DuiLib::CDuiString GetSkinFolder() override;
    DuiLib::CDuiString GetSkinFile() override;
    int GetResourceType() const override;
    DuiLib::CDuiString GetZIPFileName() const override;

private:
    friend class CCancelDlg;
    friend void CloseUpdaterWindows();

    DuiLib::CControlUI* m_pCloseBtn = nullptr;
    DuiLib::CControlUI* m_pCancelBtn = nullptr;
    DuiLib::CControlUI* m_pIndicateBtn = nullptr;
    DuiLib::CControlUI* m_pProgressLbl = nullptr;
    DuiLib::CControlUI* m_pPercentLbl = nullptr;
    DuiLib::CProgressUI* m_pProgress = nullptr;
    CCancelDlg* m_pCancelDlg = nullptr;  // guarded by the windows' lock
    std::int32_t m_nLastShowTime = 0;
    std::int32_t m_nLastPermyriad = 0;
    std::atomic<std::uint8_t> m_bCancelDlgOpen{0};
};

class CCancelDlg : public DuiLib::WindowImplBase {
public:
    LPCTSTR GetWindowClassName() const override;
    UINT GetClassStyle() const override;
    void OnFinalMessage(HWND hWnd) override;
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;

protected:
    DuiLib::CDuiString GetSkinFolder() override;
    DuiLib::CDuiString GetSkinFile() override;

private:
    DuiLib::CControlUI* m_pContinueBtn = nullptr;
    DuiLib::CControlUI* m_pCancelBtn = nullptr;
};

// The process's progress window. The download thread reaches it only through these, so
// it never touches a window that has already gone.
void SetMainDlg(CMainDlg* dialog);
void WithMainDlg(const std::function<void(CMainDlg&)>& action);
// Closes an open cancel dialog with 1, then the progress window with 0.
void CloseUpdaterWindows();

// The progress window's life: shows it, runs the download beside it and the message
// loop until it closes, then ends the download thread. 0, as the programs return.
int RunProgressWindow();

// SIGTERM and SIGINT close the progress window, so that the normal shut-down runs. Made
// first in main, before any thread starts: the signals are blocked in every thread and
// taken by one thread of its own.
class QuitSignals {
public:
    QuitSignals();
    ~QuitSignals();

private:
    struct State;
    State* state_;
};

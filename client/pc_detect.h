// The PC capability check: a store page asks whether this PC runs a game. The frame opens the
// hidden result window and the "detecting" dialog, the processor reads the game's requirements,
// the store's score tables and this PC's facts, rates six items, fills the result window and
// closes the dialog; the opener then shows the result.
//
// Windows are updated on their own thread: the check posts its progress and its result to the
// windows' handles, so an update for a window that is already gone is dropped. The opener owns
// both windows until its modal loops have returned, so nothing the check or the sweep does can
// free a window the opener is about to show.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/web_api.h"
#include "core/command_processor.h"
#include "platform/duilib/duilib.h"

// Text helpers of the check. TrimText trims the check's white space (blank, LF, CR, TAB) from
// both ends; zero bytes are not white space.
bool ReplaceFirst(std::string& text, const std::string& what, const std::string& with);
double ParseVersionAfterBlank(const std::string& text);
std::string TrimText(const std::string& text);

// How one item rates, and the three layouts that show it.
enum class PCVerdict { kStandard, kRecommended, kFail };

PCVerdict NumericVerdict(double local, double standard, double recommended);
PCVerdict NumericVerdict(std::uint64_t local, std::uint64_t standard, std::uint64_t recommended);
PCVerdict ScoreVerdict(const ScoreMap& scores, const std::string& local,
                       const std::string& standard, const std::string& recommended);
// The local system's score is that of the first table name equal, ASCII case aside, to one of
// its distribution-and-version names, else of the first that occurs in its shown name.
PCVerdict SystemVerdict(const ScoreMap& scores, const std::string& local,
                        const std::vector<std::string>& localNames, const std::string& standardList,
                        const std::string& recommendedList);

// The six items in the window's order, by their control-name prefix.
inline constexpr std::array<const char*, 6> kPCDetectItems = {"cpu", "gc", "mem", "dx", "os", "hd"};

// What the check puts into the result window: label texts and one layout per item.
struct PCDetectResult {
    std::map<std::string, std::string> labels;
    std::vector<std::string> layouts;
};

// The local device record after the check's clean-up of the names the system gives: bytes of
// 0x80 and above in the processor and system names become zero bytes (their shown text ends
// there), the processor name is trimmed and loses its first "(R)" and "(TM)", the graphics
// name its first "(R)" and "(TM)" and has its first "ATI" read as "AMD", the system name is
// cut before "|" and trimmed.
std::string CleanProcessorName(std::string name);
std::string CleanVideoControllerName(std::string name);
std::string CleanOSName(std::string name);

// Rates the items and builds the window's texts. `drive` is what the disk label names (the
// mount point of the download folder).
PCDetectResult RatePC(const PCSpec& local, const PCSpec& standard, const PCSpec& recommended,
                      const ScoreMap& cpuScores, const ScoreMap& videoScores,
                      const ScoreMap& osScores, const std::string& drive);

// The mount point of the file system that holds `folder`, looked up from its nearest existing
// folder (a download folder is made at the first download). Empty for a relative or empty path.
std::string DriveOfFolder(const std::string& folder);

// The two windows' handles as the check sees them. Shared by the opener, the windows and the
// command; it only holds handles and the result, never a window object.
class PCDetectView {
public:
    void SetWindows(HWND result, HWND dialog);
    // A window that is going away: nothing is posted to its handle any more.
    void Forget(HWND window);
    // Each is dropped when the window is gone.
    void SetProgress(int value);
    void Deliver(PCDetectResult result);
    void CloseDialog(UINT code);
    // The check's last step: marks it finished, then closes the dialog with the code.
    void Finish(UINT code);
    bool finished() const;
    // The result window takes what was delivered (its own thread).
    bool TakeResult(PCDetectResult* result);
    HWND dialog() const;
    HWND result() const;

private:
    mutable std::mutex mutex_;
    HWND result_ = nullptr;
    HWND dialog_ = nullptr;
    bool hasResult_ = false;
    bool finished_ = false;
    PCDetectResult pending_;
};

// Window messages the check posts to its windows.
inline constexpr UINT WM_PCDETECT_PROGRESS = 0x8410;  // wParam: the bar's value
inline constexpr UINT WM_PCDETECT_RESULT = 0x8411;    // the view holds the result

// The "detecting" dialog with its progress bar "jdt".
class CPogressDlg : public DuiLib::WindowImplBase {
public:
    explicit CPogressDlg(std::shared_ptr<PCDetectView> view);
    ~CPogressDlg() override;
    static bool IsOpen();

    LPCTSTR GetWindowClassName() const override { return "UIDetectingDialog"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI&) override {}
    void OnFinalMessage(HWND hWnd) override;

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "detecting.xml"; }
    LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

private:
    std::shared_ptr<PCDetectView> m_view;
    DuiLib::CProgressUI* m_pProgress = nullptr;
};

// The result window: the three requirement texts of each item and the one layout that rates it.
class CPCDetectWnd : public DuiLib::WindowImplBase {
public:
    CPCDetectWnd(std::string gameId, std::shared_ptr<PCDetectView> view);
    ~CPCDetectWnd() override;
    static bool IsOpen();

    LPCTSTR GetWindowClassName() const override { return "UIPCDetectFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void OnFinalMessage(HWND hWnd) override;
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;

    const std::string& gameId() const { return m_gameId; }
    const std::shared_ptr<PCDetectView>& view() const { return m_view; }

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "pcdetect.xml"; }
    LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

private:
    void ApplyResult(const PCDetectResult& result);

    std::array<DuiLib::CControlUI*, 37> m_controls{};
    PCSpec* m_pLocal;
    std::string m_gameId;
    std::shared_ptr<PCDetectView> m_view;
};

// Runs one check on the processor thread.
class PCDetectCommand : public Dispatcher::Command {
public:
    PCDetectCommand(std::shared_ptr<PCDetectView> window, std::string gameId);
    bool Execute() override;

private:
    const std::string m_trim = " \n\r\t";
    std::shared_ptr<PCDetectView> m_window;
    std::string m_gameId;
};

class IFrameServices;

// Opens the check for a game (the result window, hidden, and the "detecting" dialog) and waits
// until the result window is closed; nothing while a check runs or its result is shown.
void ShowPCDetect(IFrameServices& frame, const std::string& gameId);
// Brings an open result window to the front.
void ShowExistingPCDetect(IFrameServices& frame);

// What the result window showed last (read back from its controls after the result was
// applied): the label texts and the visible layouts. For tests and the trace.
PCDetectResult LastShownPCDetect();
// How many results the windows have shown so far.
int PCDetectResultsShown();

/*
 * Rates this PC against a game's standard and recommended needs and shows the outcome in a window.
 * ShowPCDetect makes a hidden result window and a modal progress dialog, then posts a
 * PCDetectCommand, which fetches the needs, probes the machine and calls RatePC. The command
 * reaches the windows only through the shared PCDetectView, whose lock guards their handles and
 * the waiting result. Deliver must come before Finish, because the opener shows the result window
 * once the dialog has ended and the check counts as finished. Probed values stay in the
 * ClientContext for later checks.
 */
#include "client/pc_detect.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "client/client_state.h"
#include "client/frame_services.h"
#include "client/page_command_handlers.h"
#include "client/service_messages.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/settings_key.h"
#include "json/json.h"
#include "platform/device/local_device_info.h"
#include "platform/duilib/driver_hook.h"

using namespace DuiLib;

namespace {

// Both flags follow the life of the window objects, from constructor to destructor, so a result
// window that is still hidden already counts as open.
std::atomic<bool> PogressDlgOpen{false};
std::atomic<bool> PCDetectWndOpen{false};

// The result window's controls, in the order the window finds them.
const char* const kPCDetectControls[] = {
    "cancelbtn",    "cpustdlbl",    "cpurmdlbl",    "cpulcllbl",     "gcstdlbl",    "gcrmdlbl",
    "gclcllbl",     "memstdlbl",    "memrmdlbl",    "memlcllbl",     "dxstdlbl",    "dxrmdlbl",
    "dxlcllbl",     "osstdlbl",     "osrmdlbl",     "oslcllbl",      "hdstdlbl",    "hdrmdlbl",
    "hdlcllbl",     "cpustdlayout", "cpurmdlayout", "cpufaillayout", "gcstdlayout", "gcrmdlayout",
    "gcfaillayout", "memstdlayout", "memrmdlayout", "memfaillayout", "dxstdlayout", "dxrmdlayout",
    "dxfaillayout", "osstdlayout",  "osrmdlayout",  "osfaillayout",  "hdstdlayout", "hdrmdlayout",
    "hdfaillayout"};
// Positions in the table carry meaning: 0 is the button, 1 to 18 are labels and 19 to 36 are
// layouts. OnClick and ApplyResult rely on it, so a control added or moved means changing this
// count and kFirstLayout as well.
static_assert(sizeof(kPCDetectControls) / sizeof(kPCDetectControls[0]) == 37);
constexpr int kFirstLayout = 19;

// Guards lastShown, which ApplyResult replaces and LastShownPCDetect copies out.
std::mutex lastShownMutex;
PCDetectResult lastShown;
std::atomic<int> resultsShown{0};

// Each step of the check, told to a test build's driver.
void Trace(const std::string& line) {
    TellDriver(DriverMoment::kPCDetectStep, nullptr, line.c_str());
}

// What a label shows of a text: up to its first zero byte.
std::string Shown(const std::string& text) { return std::string(text.c_str()); }

// The length stays the same, but Shown stops at the first zeroed byte, so a label ends where the
// first non-ASCII character stood.
void ZeroHighBytes(std::string& text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '\0';
    }
}

// The score of the first key, in the map's order, that occurs in the name; none: no value.
const std::int32_t* FirstKeyIn(const ScoreMap& scores, const std::string& name) {
    for (const auto& [key, score] : scores) {
        // A plain substring test in which case matters. An empty key would match every name.
        if (name.find(key) != std::string::npos) return &score;
    }
    return nullptr;
}

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has. The casts are needed because tolower must not be given a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

const std::int32_t* SystemScore(const ScoreMap& scores, const std::string& shown,
                                const std::vector<std::string>& names) {
    // Whole names are tried first against the entire table, and only then a key inside the shown
    // name. The table's order decides between several hits, not the order of the names.
    for (const auto& [key, score] : scores) {
        for (const std::string& name : names) {
            if (SameIgnoringAsciiCase(key, name)) return &score;
        }
    }
    return FirstKeyIn(scores, shown);
}

std::int32_t ScoreOf(const ScoreMap& scores, const std::string& name) {
    const auto found = scores.find(name);
    // An unknown name scores 0, which ScoreVerdict reads as having no score.
    return found == scores.end() ? 0 : found->second;
}

// Splits at commas without trimming, and skips empty pieces: "A,,B" gives A and B. anyName is set
// by a name the table does not know too, so the caller can tell an empty list from an unknown one.
std::set<std::int32_t> ScoresOfList(const ScoreMap& scores, const std::string& list,
                                    bool* anyName) {
    std::set<std::int32_t> result;
    *anyName = false;
    std::size_t start = 0;
    // For "A,B" start goes 0, 2, 4, and 4 is past the size of 3. After a final comma start equals
    // the size, finds an empty piece and ends on the next round.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) {
            *anyName = true;
            const auto found = scores.find(list.substr(start, end - start));
            if (found != scores.end()) result.insert(found->second);
        }
        start = end + 1;
    }
    return result;
}

const char* LayoutSuffix(PCVerdict verdict) {
    switch (verdict) {
        case PCVerdict::kRecommended:
            return "rmdlayout";
        case PCVerdict::kStandard:
            return "stdlayout";
        case PCVerdict::kFail:
            break;
    }
    return "faillayout";
}

}  // namespace

// --- text helpers ---

bool ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
    // An empty text is found at position 0, so it would insert instead of replace.
    if (what.empty()) return false;
    const std::size_t at = text.find(what);
    if (at == std::string::npos) return false;
    text.replace(at, what.size(), with);
    return true;
}

double ParseVersionAfterBlank(const std::string& text) {
    const std::size_t blank = text.find(' ');
    // The number is read after the first blank: "DirectX 11" hands over "11". Without a blank the
    // result is 0, which as the recommended version makes NumericVerdict fail.
    if (blank == std::string::npos) return 0.0;
    return JsonTextToDouble(text.c_str() + blank + 1);
}

std::string TrimText(const std::string& text) {
    static const char kWhite[] = " \n\r\t";
    // The 4 is the number of characters in kWhite. Zero bytes left by ZeroHighBytes are not among
    // them and stay in the text.
    const std::size_t first = text.find_first_not_of(kWhite, 0, 4);
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(kWhite, std::string::npos, 4);
    return text.substr(first, last - first + 1);
}

// --- verdicts ---

PCVerdict NumericVerdict(double local, double standard, double recommended) {
    // Zero stands for unknown on either side. It fails before the comparisons, since any local
    // value would reach a recommended 0. With local 8, standard 4 and recommended 16 the verdict
    // is kStandard.
    if (local == 0 || recommended == 0) return PCVerdict::kFail;
    if (local >= recommended) return PCVerdict::kRecommended;
    if (local >= standard) return PCVerdict::kStandard;
    return PCVerdict::kFail;
}

// The same rule on whole numbers, so byte counts are compared without the rounding that a double
// brings to very large values.
PCVerdict NumericVerdict(std::uint64_t local, std::uint64_t standard, std::uint64_t recommended) {
    if (local == 0 || recommended == 0) return PCVerdict::kFail;
    if (local >= recommended) return PCVerdict::kRecommended;
    if (local >= standard) return PCVerdict::kStandard;
    return PCVerdict::kFail;
}

PCVerdict ScoreVerdict(const ScoreMap& scores, const std::string& local,
                       const std::string& standard, const std::string& recommended) {
    // The local name is scored by a key it contains, while the two required names must be keys
    // themselves. With scores 50 local, 40 standard and 60 recommended the verdict is kStandard. A
    // standard name the table does not know scores 0, so a local part with a positive score still
    // reaches kStandard.
    const std::int32_t* found = FirstKeyIn(scores, local);
    const std::int32_t l = found ? *found : 0;
    const std::int32_t s = ScoreOf(scores, standard);
    const std::int32_t r = ScoreOf(scores, recommended);
    if (l == 0 || r == 0) return PCVerdict::kFail;
    if (l >= r) return PCVerdict::kRecommended;
    if (l >= s) return PCVerdict::kStandard;
    return PCVerdict::kFail;
}

// Systems are not ranked: the local score has to be one of the listed ones. If the lists give the
// scores 3 and 4, a system that scores 5 fails.
PCVerdict SystemVerdict(const ScoreMap& scores, const std::string& local,
                        const std::vector<std::string>& localNames, const std::string& standardList,
                        const std::string& recommendedList) {
    bool anyStandard = false, anyRecommended = false;
    const std::set<std::int32_t> standard = ScoresOfList(scores, standardList, &anyStandard);
    const std::set<std::int32_t> recommended =
        ScoresOfList(scores, recommendedList, &anyRecommended);
    const std::int32_t* found = SystemScore(scores, local, localNames);
    // A recommended list without a single name fails whatever the local system is. One with
    // unknown names goes on to the standard list.
    if (found == nullptr || *found == 0 || !anyRecommended) return PCVerdict::kFail;
    if (recommended.count(*found)) return PCVerdict::kRecommended;
    if (standard.count(*found)) return PCVerdict::kStandard;
    return PCVerdict::kFail;
}

// --- the local record ---

std::string CleanProcessorName(std::string name) {
    // Runs before the trim, which then works on plain ASCII and zero bytes.
    ZeroHighBytes(name);
    name = TrimText(name);
    // Each mark is removed once, at its first place: "Intel(R) Core(TM) i5" becomes "Intel Core
    // i5".
    ReplaceFirst(name, "(R)", "");
    ReplaceFirst(name, "(TM)", "");
    return name;
}

std::string CleanVideoControllerName(std::string name) {
    ReplaceFirst(name, "(R)", "");
    ReplaceFirst(name, "(TM)", "");
    // Turns "ATI Radeon" into "AMD Radeon". The match is on the letters alone, wherever they first
    // stand in the name.
    ReplaceFirst(name, "ATI", "AMD");
    return name;
}

std::string CleanOSName(std::string name) {
    const std::size_t bar = name.find('|');
    // Only the part before the first bar is the name: "System|path|disk" becomes "System".
    if (bar != std::string::npos) name.resize(bar);
    ZeroHighBytes(name);
    return TrimText(name);
}

PCDetectResult RatePC(const PCSpec& local, const PCSpec& standard, const PCSpec& recommended,
                      const ScoreMap& cpuScores, const ScoreMap& videoScores,
                      const ScoreMap& osScores, const std::string& drive) {
    PCDetectResult result;
    auto show = [&](const char* item, PCVerdict verdict) {
        // Item and suffix together make a control name, such as "cpu" and "rmdlayout". It must be
        // spelled as in kPCDetectControls, or ApplyResult finds no control and shows nothing for
        // that item.
        result.layouts.push_back(std::string(item) + LayoutSuffix(verdict));
    };
    // A name the score table does not know is given the benefit of the doubt; no name (nothing
    // read from the system) is not.
    const auto rateDevice = [](const ScoreMap& scores, const std::string& name,
                               const std::string& need, const std::string& better) {
        if (name.empty()) return PCVerdict::kFail;
        return scores.count(name) ? ScoreVerdict(scores, name, need, better) : PCVerdict::kStandard;
    };
    show("cpu", rateDevice(cpuScores, local.cpu, standard.cpu, recommended.cpu));
    show("gc", rateDevice(videoScores, local.gc, standard.gc, recommended.gc));
    show("mem", NumericVerdict(local.mem, standard.mem, recommended.mem));
    // The local version is a bare number, while the required ones carry a word before it, so only
    // those are read after the blank.
    show("dx", NumericVerdict(JsonTextToDouble(local.directx.c_str()),
                              ParseVersionAfterBlank(standard.directx),
                              ParseVersionAfterBlank(recommended.directx)));
    show("os", SystemVerdict(osScores, local.os, local.osNames, standard.os, recommended.os));
    show("hd", NumericVerdict(local.hd, standard.hd, recommended.hd));

    auto& labels = result.labels;
    // Label names are the item, then "lcl", "std" or "rmd", then "lbl". The local six are filled
    // here, the required twelve in the loop below.
    labels["cpulcllbl"] = Shown(local.cpu);
    labels["gclcllbl"] = Shown(local.gc);
    labels["memlcllbl"] = FormatByteSize(local.mem);
    labels["dxlcllbl"] =
        local.directx.empty() ? "未安装DirectX" : "DirectX " + Shown(local.directx);
    labels["oslcllbl"] = Shown(local.os);
    // A mount point, not a drive letter: no "盘" after it.
    labels["hdlcllbl"] = drive + "：剩余" + FormatByteSize(local.hd);
    const std::pair<const char*, const PCSpec*> requirements[] = {{"std", &standard},
                                                                  {"rmd", &recommended}};
    for (const auto& [kind, need] : requirements) {
        const std::string k = kind;
        labels["cpu" + k + "lbl"] = Shown(need->cpu);
        labels["gc" + k + "lbl"] = Shown(need->gc);
        labels["mem" + k + "lbl"] = FormatByteSize(need->mem);
        labels["dx" + k + "lbl"] = Shown(need->directx);
        labels["os" + k + "lbl"] = Shown(need->os);
        labels["hd" + k + "lbl"] = FormatByteSize(need->hd);
    }
    return result;
}

std::string DriveOfFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    // An empty result means no drive is known. The check then takes the free space as 0, and the
    // disk item fails.
    if (folder.empty() || folder.front() != '/') return {};
    std::error_code ec;
    fs::path path = fs::path(folder).lexically_normal();
    // The nearest folder that exists stands on the same file system the folder will.
    for (int depth = 0; depth < 256 && !fs::is_directory(path, ec); ++depth) {
        // The root has no relative path left, so the climb stops there. For "/games/new/a" with
        // only "/games" present, two steps up reach a folder whose mount point can be asked for.
        if (!path.has_relative_path()) return {};
        path = path.parent_path();
    }
    return device::LocalDeviceInfo::Instance()->GetMountPoint(path.string());
}

// --- the view the windows and the check share ---

void PCDetectView::SetWindows(HWND result, HWND dialog) {
    // Both handles change under one hold of the lock, so a post sees the old pair or the new one.
    // The opener passes nulls at the end, and later posts then reach no window.
    std::lock_guard lock(mutex_);
    result_ = result;
    dialog_ = dialog;
}

void PCDetectView::Forget(HWND window) {
    std::lock_guard lock(mutex_);
    // Called by each window with its own handle as it ends; the other window's handle stays.
    if (result_ == window) result_ = nullptr;
    if (dialog_ == window) dialog_ = nullptr;
}

HWND PCDetectView::dialog() const {
    std::lock_guard lock(mutex_);
    return dialog_;
}

HWND PCDetectView::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

// Posted under the lock, so a handle is never used once its window has let go of it (a new
// window could be given the same handle).
void PCDetectView::SetProgress(int value) {
    std::lock_guard lock(mutex_);
    if (dialog_) DuiLib::PostMessage(dialog_, WM_PCDETECT_PROGRESS, value, 0);
}

void PCDetectView::Deliver(PCDetectResult result) {
    std::lock_guard lock(mutex_);
    // The result is stored before the message goes out. The message carries no data: the window
    // fetches the result with TakeResult. Without a window it stays stored, and a later delivery
    // replaces it.
    pending_ = std::move(result);
    hasResult_ = true;
    if (result_) DuiLib::PostMessage(result_, WM_PCDETECT_RESULT, 0, 0);
}

void PCDetectView::CloseDialog(UINT code) {
    std::lock_guard lock(mutex_);
    if (dialog_) DuiLib::PostMessage(dialog_, WM_CLOSE, code, 0);
}

void PCDetectView::Finish(UINT code) {
    std::lock_guard lock(mutex_);
    // Set before the close is posted, so the opener finds it true once the dialog's loop has
    // returned. CloseDialog leaves it alone, and that is how an interrupted check is told from a
    // finished one.
    finished_ = true;
    if (dialog_) DuiLib::PostMessage(dialog_, WM_CLOSE, code, 0);
}

bool PCDetectView::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool PCDetectView::TakeResult(PCDetectResult* result) {
    std::lock_guard lock(mutex_);
    // A result is handed out once. A second call returns false and leaves the caller's object
    // untouched.
    if (!hasResult_) return false;
    *result = std::move(pending_);
    hasResult_ = false;
    return true;
}

// --- windows ---

CPogressDlg::CPogressDlg(std::shared_ptr<PCDetectView> view) : m_view(std::move(view)) {
    PogressDlgOpen = true;
}

CPogressDlg::~CPogressDlg() { PogressDlgOpen = false; }

bool CPogressDlg::IsOpen() { return PogressDlgOpen.load(); }

void CPogressDlg::InitWindow() {
    // May be null when the skin has no such control; the progress message then changes no bar. The
    // cast is not checked, so the control of this name has to be a progress bar.
    m_pProgress = static_cast<CProgressUI*>(m_PaintManager.FindControl("jdt"));
}

void CPogressDlg::OnFinalMessage(HWND hWnd) {
    if (m_view) m_view->Forget(hWnd);
    m_pProgress = nullptr;
    WindowImplBase::OnFinalMessage(hWnd);
    // The opener deletes the object once its modal loop has returned.
}

LRESULT CPogressDlg::HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM, BOOL& bHandled) {
    if (uMsg != WM_PCDETECT_PROGRESS) {
        // FALSE tells the window base that the message was not dealt with here.
        bHandled = FALSE;
        return 0;
    }
    if (m_pProgress) m_pProgress->SetValue(static_cast<int>(wParam));
    const HWND result = m_view ? m_view->result() : nullptr;
    Trace("progress " + std::to_string(static_cast<int>(wParam)) +
          " dialog_visible=" + (IsWindowVisible(m_hWnd) ? "1" : "0") +
          " result_visible=" + (result && IsWindowVisible(result) ? "1" : "0"));
    return 0;
}

// m_pLocal points at the shared record in the ClientContext, the same one that PCDetectCommand
// fills, and not at a copy.
CPCDetectWnd::CPCDetectWnd(std::string gameId, std::shared_ptr<PCDetectView> view)
    : m_pLocal(&ClientContext::Instance().pcDetect),
      m_gameId(std::move(gameId)),
      m_view(std::move(view)) {
    PCDetectWndOpen = true;
}

CPCDetectWnd::~CPCDetectWnd() { PCDetectWndOpen = false; }

bool CPCDetectWnd::IsOpen() { return PCDetectWndOpen.load(); }

void CPCDetectWnd::InitWindow() {
    for (std::size_t i = 0; i < m_controls.size(); ++i) {
        // Each control keeps its index from the name table. One that the skin lacks stays null,
        // and the users of the array test for that.
        m_controls[i] = m_PaintManager.FindControl(kPCDetectControls[i]);
    }
}

void CPCDetectWnd::OnClick(TNotifyUI& msg) {
    // Index 0 is "cancelbtn". Without the null test, a missing button would equal a missing
    // sender.
    if (msg.pSender != nullptr && msg.pSender == m_controls[0]) Close(1);
}

void CPCDetectWnd::OnFinalMessage(HWND hWnd) {
    // The controls end with the window, so no pointer to them is kept in an object that its opener
    // still holds.
    m_controls.fill(nullptr);
    if (IFrameServices* frame = CurrentFrame()) frame->ReleaseChild(ChildWindow::kPCDetect);
    if (m_view) {
        m_view->Forget(hWnd);
        // Closed while the check still runs (the sweep at shut-down): the opener stops waiting.
        m_view->CloseDialog(1);
    }
    WindowImplBase::OnFinalMessage(hWnd);
    // The opener deletes the object once its modal loops have returned.
}

LRESULT CPCDetectWnd::HandleCustomMessage(UINT uMsg, WPARAM, LPARAM, BOOL& bHandled) {
    if (uMsg != WM_PCDETECT_RESULT) {
        bHandled = FALSE;
        return 0;
    }
    PCDetectResult result;
    // A message with no result waiting changes nothing.
    if (m_view && m_view->TakeResult(&result)) ApplyResult(result);
    return 0;
}

void CPCDetectWnd::ApplyResult(const PCDetectResult& result) {
    auto find = [&](const std::string& name) -> CControlUI* {
        for (std::size_t i = 0; i < m_controls.size(); ++i) {
            // Names and controls share an index. An unknown name and a control missing from the
            // skin both give null, and the callers skip it.
            if (name == kPCDetectControls[i]) return m_controls[i];
        }
        return nullptr;
    };
    for (const auto& [name, text] : result.labels) {
        if (CControlUI* label = find(name)) label->SetText(text.c_str());
    }
    // Only ever shown: one layout per item.
    for (const std::string& name : result.layouts) {
        if (CControlUI* layout = find(name)) layout->SetVisible(true);
    }
    // What the window now shows, read back from its controls.
    PCDetectResult shown;
    // Starts at 1 to leave out the button and ends before the first layout.
    for (int i = 1; i < kFirstLayout; ++i) {
        if (m_controls[i]) shown.labels[kPCDetectControls[i]] = m_controls[i]->GetText().GetData();
    }
    std::string line = "result";
    for (std::size_t i = kFirstLayout; i < m_controls.size(); ++i) {
        if (m_controls[i] && m_controls[i]->IsVisible()) {
            shown.layouts.push_back(kPCDetectControls[i]);
            line += std::string(" ") + kPCDetectControls[i];
        }
    }
    for (const auto& [name, text] : shown.labels) line += "\n  " + name + "=" + text;
    {
        std::lock_guard lock(lastShownMutex);
        lastShown = std::move(shown);
    }
    // Raised after the result is stored, so whoever sees the new count reads this result or a
    // later one.
    ++resultsShown;
    Trace(line);
}

int PCDetectResultsShown() { return resultsShown.load(); }

PCDetectResult LastShownPCDetect() {
    std::lock_guard lock(lastShownMutex);
    return lastShown;
}

// --- the check ---

PCDetectCommand::PCDetectCommand(std::shared_ptr<PCDetectView> window, std::string gameId)
    : m_window(std::move(window)), m_gameId(std::move(gameId)) {}

// The progress values are fixed marks between the steps, not measured work. A step that is skipped
// because its value is known already still moves the bar.
bool PCDetectCommand::Execute() {
    ClientContext& context = ClientContext::Instance();
    m_window->SetProgress(0);
    // One empty table is enough to fetch all three again. If they stay empty, a named processor or
    // video card is rated kStandard, while the system fails for want of a score.
    if (context.cpuScores.empty() || context.videoScores.empty() || context.osScores.empty()) {
        Trace("request pcconfig");
        FetchPCConfig(&context.cpuScores, &context.videoScores, &context.osScores);
    }
    m_window->SetProgress(10);
    // Made anew for each check, since the needs belong to the game. The score tables and the local
    // record are kept between checks.
    PCSpec standard, recommended;
    Trace("request gameDetail");
    FetchGameRequirements(m_gameId, &standard, &recommended);
    m_window->SetProgress(20);

    device::LocalDeviceInfo* info = device::LocalDeviceInfo::Instance();
    // A reference into the shared context, so a value read once is reused by the next check. One
    // that came back empty or 0 is probed again then.
    PCSpec& local = context.pcDetect;
    if (local.cpu.empty()) {
        Trace("probe cpu");
        local.cpu = CleanProcessorName(info->GetProcessorName());
    }
    m_window->SetProgress(30);
    if (local.directx.empty()) {
        Trace("probe directx");
        // The folder setting has to be handed over before the version is asked for.
        device::LocalDeviceInfo::ConfigureDirectX(GetSettingValue("directx_dir"));
        local.directx = info->GetDirectXVersion();
    }
    m_window->SetProgress(40);
    if (local.gc.empty()) {
        Trace("probe gc");
        local.gc = CleanVideoControllerName(info->GetVideoControllerName());
    }
    m_window->SetProgress(50);
    if (local.mem == 0) {
        Trace("probe mem");
        local.mem = info->GetTotalPhysicalMemory();
    }
    m_window->SetProgress(60);
    if (local.os.empty()) {
        Trace("probe os");
        local.os = CleanOSName(info->GetOSName());
        // Filled only together with the name, so both come from the same probe.
        local.osNames = info->GetOSNames();
    }
    const std::string session = context.sessionId();
    // The service's settings message may replace the record meanwhile: read under its lock.
    std::string folder;
    // Without a session the cache folder stands in for the user's download folder.
    if (session.empty()) {
        folder = GetFileCacheDir();
    } else {
        std::lock_guard settingsLock(ClientSettingsMutex());
        // The path sits in an array of fixed size. The bounded length keeps the read inside it
        // even when no zero byte ends the text.
        folder.assign(ClientSettings.download_path,
                      strnlen(ClientSettings.download_path, sizeof(ClientSettings.download_path)));
    }
    Trace("probe disk");
    const std::string drive = DriveOfFolder(folder);
    m_window->SetProgress(70);
    // Measured on each check, unlike the values above, because free space and the chosen folder
    // change between checks.
    local.hd = drive.empty() ? 0 : info->GetDiskFreeSpace(drive);
    m_window->SetProgress(80);

    PCDetectResult result = RatePC(local, standard, recommended, context.cpuScores,
                                   context.videoScores, context.osScores, drive);
    m_window->SetProgress(90);
    // Moved away here, so the result must not be used further down. The reporting that follows
    // works on the local record.
    m_window->Deliver(std::move(result));

    // Reported once per user: the service keeps the flag for the user.
    bool reported = false;
    {
        // The lock is held for the read alone, not across the request below, which would keep the
        // settings blocked meanwhile.
        std::lock_guard settingsLock(ClientSettingsMutex());
        reported = ClientSettings.pcconfig_upload != 0;
    }
    if (!reported && !session.empty()) {
        Trace("request device_info");
        // The flag is set only after the push succeeded, so a failed one is tried again at the
        // next check.
        if (PushDeviceInfo(session, local)) {
            SettingsRecord settings;
            {
                std::lock_guard settingsLock(ClientSettingsMutex());
                ClientSettings.pcconfig_upload = 1;
                // A copy is taken under the lock and sent after its release. The service thus gets
                // one consistent record that includes the new flag.
                settings = ClientSettings;
            }
            SendCommand(CodeUpdateSettings, &settings, sizeof(settings), kServiceQueueName);
        }
    }
    // Posted ahead of the close that Finish sends, so the bar is told its last value first.
    m_window->SetProgress(100);
    m_window->Finish(0);
    return true;
}

// --- the frame's side ---

void ShowPCDetect(IFrameServices& frame, const std::string& gameId) {
    // One check at a time: either window object still alive turns the call away, before the
    // frame's slot is claimed.
    if (frame.closing() || CPogressDlg::IsOpen() || CPCDetectWnd::IsOpen()) return;
    if (!frame.ClaimChild(ChildWindow::kPCDetect)) return;
    auto view = std::make_shared<PCDetectView>();
    // Both windows belong to this opener until its modal loops have returned: a check that
    // ends before the dialog is shown, or a sweep that closes them, leaves nothing freed.
    auto window = std::make_unique<CPCDetectWnd>(gameId, view);
    auto dialog = std::make_unique<CPogressDlg>(view);
    const HWND owner = frame.GetHWND();
    if (window->Create(owner, "配置检测", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0, 0) ==
        nullptr) {
        // No window exists that could give the slot back in its OnFinalMessage, so it is done
        // here.
        frame.ReleaseChild(ChildWindow::kPCDetect);
        return;
    }
    // From here the result window gives the frame's slot back when it goes.
    frame.SetChildHandle(ChildWindow::kPCDetect, window->GetHWND());
    window->CenterWindow();
    // Stays hidden while the check runs, but already has a handle, so the result message can reach
    // it and fill its controls.
    window->ShowWindow(false, false);
    if (dialog->Create(owner, "配置检测", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0, 0) !=
        nullptr) {
        dialog->CenterWindow();
        // Has to come before the command is posted. A check that delivered without a known result
        // window would store its result and send no message, and the labels would stay unfilled.
        view->SetWindows(window->GetHWND(), dialog->GetHWND());
        ClientProcessor().Post(new PCDetectCommand(view, gameId));
        Trace("dialog shown");
        // Blocks until the dialog ends, but goes on handling messages, so the result window can be
        // filled during this loop.
        dialog->ShowModal();
        // Only a finished check shows its result: the dialog also ends when the sweep closes the
        // windows or the client's loop ends. The frame may be on its way out by now: only
        // process-wide state is read.
        if (view->finished() && !ClientContext::Instance().quitting.load() &&
            IsWindow(window->GetHWND())) {
            Trace("result shown");
            TellDriver(DriverMoment::kPCDetectResultShown, window->GetHWND());
            window->ShowModal();
        }
    } else {
        // No check was posted on this path, so there is nothing to wait for but the end of the
        // hidden window.
        window->Close(1);
        window->ShowModal();  // returns once the close has gone through
    }
    // The command shares the view and may still hold it after this call. With the handles gone,
    // its late posts do nothing.
    view->SetWindows(nullptr, nullptr);
    // Windows still there when the client's loop has ended are left to the exit, untouched.
    const bool windowsLive = IsWindow(window->GetHWND()) || IsWindow(dialog->GetHWND());
    // Deleting the objects under live windows would leave those windows calling freed memory, so
    // ownership is given up instead.
    if (windowsLive) {
        (void)window.release();
        (void)dialog.release();
    }
    Trace("closed");
}

void ShowExistingPCDetect(IFrameServices& frame) {
    const HWND window = frame.ChildHandle(ChildWindow::kPCDetect);
    // The remembered handle may be empty or belong to a window that has already ended.
    if (window == nullptr || !IsWindow(window)) return;
    // Shown already: brought to the front, never a second modal loop over the same window.
    // Hidden: its check still runs, and its opener shows it when the check ends.
    if (IsWindowVisible(window)) SetForegroundWindow(window);
}

// --- the page command ---

void HandlePCDetect(const char* url) {
    static const char kPrefix[] = "client://pc-detect/";
    if (url == nullptr || std::strlen(url) <= sizeof(kPrefix) - 1) return;
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    // Only the id is handed to the frame; no window is made in this function.
    frame->ShowPCDetect(url + sizeof(kPrefix) - 1);
}

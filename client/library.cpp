/*
 * Decides what the store page shows for a game, starts games, and runs two dialogs: one adds a
 * local program, the other finds a game's program again. Small functions compute a state, check a
 * form or build a script; the frame operations fetch copies of records, pass them through these
 * functions and send the result to the page or to the service queue. A picked program goes through
 * PickGameFile and ExtractExeIcon into the add form, which SaveGame checks before it builds a
 * record. The location dialog shares a locked GameLocationState with FindGameExeCommand, so a
 * search may outlast the window. Both dialogs claim their slot under the frame lock and give it
 * back in their final message, where they also delete themselves.
 */
#include "client/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "browser/cef_web_browser.h"
#include "browser/js_string.h"
#include "client/client_state.h"
#include "client/download_text.h"
#include "client/web_api.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/text.h"
#include "platform/device/pe_file.h"
#include "platform/image/cx_image.h"

using namespace DuiLib;

namespace {

// Set by the window's constructor and cleared by its destructor, so IsOpen is already true before
// the window has a handle and stays true until the object is deleted.
std::atomic<bool> LocalGameFrameOpen{false};
std::atomic<bool> CorrectGameInfoWndOpen{false};

// A fixed text field read within its bounds.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    // strnlen stops at N, so a field filled to its last byte without a terminating null is not
    // read past its end.
    return std::string(field, strnlen(field, N));
}

// Copies at most N - 1 bytes and tells whether the whole text fitted. With N = 100, a text of 99
// bytes fits; one of 100 is cut to 99 and gives false. The target is changed in both cases, so a
// caller that must keep the old value works on a copy.
template <std::size_t N>
bool CopyField(char (&field)[N], const std::string& text) {
    // Clearing the whole field supplies the terminating null and leaves no bytes of a longer
    // earlier text in a record that is later sent as raw memory.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
    return text.size() < N;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter for UTF-8 text: where char is signed its bytes are negative, and
               // std::tolower is undefined for such values.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

void RunInStorePage(IFrameServices* frame, const std::string& script) {
    // An empty script is how GameButtonScript reports a state it does not know; it ends here and
    // the page keeps what it shows.
    if (script.empty() || frame == nullptr) return;
    frame->RunInStorePage(script);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a folder or a missing
    // path does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithExe(const std::string& name) {
    // The name must be longer than the ending, so a file called just ".exe" does not count and
    // LocalGameBaseName cannot cut a name down to nothing.
    return name.size() > 4 && EqualsIgnoringCase(name.substr(name.size() - 4), ".exe");
}

std::string FileNameOf(const std::string& path) {
    // Both separators count because a record may hold either kind of path: "C:\Games\a.exe" gives
    // "a.exe". A path that ends in a separator gives an empty name.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// --- page calls and the game button ---

int ComputeGameButtonState(const std::string& pageGameId, const std::string& runningGameId,
                           const GameRecord* libraryGame, const GameRecord* download) {
    // No running game is no match for a page that shows no game yet.
    if (!runningGameId.empty() && pageGameId == runningGameId) return kGameButtonRunning;
    // A local library entry outranks a download of the same key. A library entry that is not local
    // decides nothing by itself and leaves the choice to the download.
    if (libraryGame != nullptr && libraryGame->is_local != 0) return kGameButtonNormal;
    if (download != nullptr) {
        // One stopped by a full disk waits for the person (the downloader says why).
        if (download->is_completed == 0) {
            return DownloadStopped(*download) ? kGameButtonInit : kGameButtonDownloading;
        }
        // A finished download that is not installed gets the same button as a game with no
        // download.
        return download->is_installed != 0 ? kGameButtonNormal : kGameButtonInit;
    }
    return kGameButtonInit;
}

std::string GameButtonScript(int state) {
    switch (state) {
        case kGameButtonNormal:
            return "ButtonSwitch('normal');";
        case kGameButtonDownloading:
            return "ButtonSwitch('downloading');";
        case kGameButtonInstalling:
            return "ButtonSwitch('installing');";
        case kGameButtonInit:
            return "ButtonSwitch('init');";
        case kGameButtonRunning:
            return "ButtonSwitch('running');";
        default:
            return {};
    }
}

std::string AddLocalGameScript(const std::string& alias, const std::string& pngBase64,
                               const std::string& uuid) {
    // Without image data the icon stays an empty string, so the page is not given a data prefix
    // with nothing behind it.
    const std::string icon = pngBase64.empty() ? "" : "data:image/png;base64," + pngBase64;
    return "AddLocalGame(" + JsStringLiteral(alias) + "," + JsStringLiteral(icon) + "," +
           JsStringLiteral(uuid) + ");";
}

std::string UpdateLocalGameTimeScript(std::int64_t time) {
    // Time 0 stands for no known play time and gives an empty text instead of a date in 1970.
    return "UpdateLocalGameTime(" + JsStringLiteral(time != 0 ? FormatLocalTime(time) : "") + ");";
}

// --- the add window's checks ---

bool ContainsSpecialCharacter(const std::string& text) {
    // The space is in the set too, so "My Game" is refused. Searching byte by byte is correct for
    // UTF-8, because the bytes of its multi-byte characters are 0x80 or above and match none of
    // these.
    return text.find_first_of(" \"'*/:<>?\\|") != std::string::npos;
}

int Cp936Length(const std::string& utf8) {
    // The call without a buffer asks for the size, which includes the terminating null. Two
    // Chinese characters and two letters take 2 * 2 + 2 = 6 bytes, so needed is 7 and the result
    // 6. A text that cannot be converted gives -1.
    const int needed = Utf8ToAnsi(utf8.c_str(), nullptr, 0, "CP936");
    return needed <= 0 ? -1 : needed - 1;
}

// The first failing check decides the answer, so a form with several problems reports one of them.
// The duplicate check comes last and is skipped when no lookup function is given.
LocalGameCheck CheckLocalGameForm(const LocalGameForm& form,
                                  const std::function<bool(const std::string&)>& hasLocalExe) {
    // The base name is set by picking a program, so a path typed by hand without a pick stays
    // incomplete. The placeholders count as empty because an untouched edit still returns them as
    // its text.
    if (form.path.empty() || form.alias.empty() || form.baseName.empty() ||
        EqualsIgnoringCase(form.path, kPathPlaceholder) ||
        EqualsIgnoringCase(form.alias, kNamePlaceholder)) {
        return LocalGameCheck::kIncomplete;
    }
    const int length = Cp936Length(form.alias);
    // An alias that has no CP936 form is reported as too long as well.
    if (length < 0 || length > kAliasByteLimit) return LocalGameCheck::kTooLong;
    if (ContainsSpecialCharacter(form.alias)) return LocalGameCheck::kSpecialCharacter;
    if (hasLocalExe && hasLocalExe(form.path)) return LocalGameCheck::kDuplicate;
    return LocalGameCheck::kAccepted;
}

// Gives null for an accepted form and also for an incomplete one, so the caller has to tell these
// two apart before it asks for a text.
const char* LocalGameWarning(LocalGameCheck check) {
    switch (check) {
        case LocalGameCheck::kTooLong:
            return "名称不能超过16个字";
        case LocalGameCheck::kSpecialCharacter:
            return "不能使用特殊字符";
        case LocalGameCheck::kDuplicate:
            return "不能添加重复的本地游戏";
        default:
            return nullptr;
    }
}

// --- programs and icons ---

bool IsLocalGameProgram(const std::string& path) {
    // The regular-file test must come first: folders usually carry the execute permission too and
    // would pass the access check below.
    if (path.empty() || !IsRegularFile(path)) return false;
    // A name ending in ".exe" needs no execute permission; any other file must be executable for
    // this process.
    return EndsWithExe(FileNameOf(path)) || ::access(path.c_str(), X_OK) == 0;
}

// "Game.exe" gives "Game", and a name without that ending stays whole. The result becomes the name
// of the icon file, so one that is not a plain path component is turned into an empty string,
// which callers take as a refusal.
std::string LocalGameBaseName(const std::string& path) {
    std::string name = FileNameOf(path);
    if (EndsWithExe(name)) name.resize(name.size() - 4);
    return IsPlainPathComponent(name) ? name : std::string();
}

// Writes the program's icon as a PNG named after its base name into the icons folder and returns
// that base name. An empty result means that no icon file was written and the program cannot be
// added.
std::string ExtractExeIcon(const std::string& path) {
    const std::string name = LocalGameBaseName(path);
    if (name.empty() || !IsLocalGameProgram(path)) return {};
    const std::string folder = GetIconsDir();
    if (folder.empty()) return {};
    const std::string iconPath = folder + "/" + name + ".png";
    CxImage image;
    if (const std::optional<std::string> ico = device::ReadPeIcon(path)) {
        image.Decode(ico->data(), ico->size(), kCxImageIco);
    }
    // Testing the image covers both cases at once: the program has no icon, or it has one that
    // could not be decoded.
    if (!image.IsValid()) {
        // Programs without an icon of their own (any native program) get the skin's.
        std::string png;
        if (!CPaintManagerUI::LoadResource("game_default.png", png) ||
            !image.Decode(png.data(), png.size(), kCxImagePng)) {
            return {};
        }
    }
    return image.Save(iconPath, kCxImagePng) ? name : std::string();
}

std::string LocalGameIconFile(const GameRecord& record) {
    const std::string logo = FieldText(record.gd_logo);
    const std::string folder = GetIconsDir();
    // The logo is text from a record, so it is joined to the icons folder only as a plain
    // component. Otherwise the result is empty and the game is listed without an icon.
    if (!IsPlainPathComponent(logo) || folder.empty()) return {};
    return folder + "/" + logo;
}

// Returns 0 both for a cancelled dialog and for a delivered program, and 99 when the chosen file
// is no program, gets no icon or there is no callback. The callback runs before the return, so the
// context only has to live as long as this call.
int PickGameFile(HWND owner, GamePickedCallback callback, void* context) {
    CDuiString chosen;
    // "*.exe", and this system's programs, which have no ".exe".
    if (!PickProgramFile(owner, "Game files", chosen, "选择游戏程序")) return 0;
    const std::string path = chosen.GetData();
    if (!IsLocalGameProgram(path)) return 99;
    const std::string name = ExtractExeIcon(path);
    if (name.empty() || callback == nullptr) return 99;
    callback(name, path, context);
    return 0;
}

bool NamesNoProgramFile(const GameRecord& record) {
    // True for an empty gd_exe and also for one that ends in a separator, since neither leaves a
    // file name to look for.
    return FileNameOf(FieldText(record.gd_exe)).empty();
}

// --- frame operations ---

void UpdateGameButton(IFrameServices& frame) {
    const std::string page = ClientContext::Instance().pageGameId();
    const std::string running = ClientContext::Instance().runningGameId();
    // Both lookups return copies, held here until the script is built; the pointers passed below
    // refer to these copies and not to the frame's lists.
    const std::optional<GameRecord> game = frame.FindLibraryGame(page);
    const std::optional<GameRecord> download = frame.FindDownload(page);
    RunInStorePage(&frame,
                   GameButtonScript(ComputeGameButtonState(page, running, game ? &*game : nullptr,
                                                           download ? &*download : nullptr)));
}

void FillLocalGamesPage(IFrameServices* frame) {
    if (frame == nullptr) return;
    // The loop runs over a copy of the list, so the icon files are read and encoded without
    // holding up others that need the frame lock.
    for (const GameRecord& record : frame->LocalGames()) {
        std::string base64;
        const std::string iconFile = LocalGameIconFile(record);
        CxImage image;
        std::vector<unsigned char> png;
        // Decoding and encoding again means that just a readable image reaches the page. If either
        // step fails, base64 stays empty and the game is still added.
        if (!iconFile.empty() && image.Load(iconFile, kCxImagePng) &&
            image.Encode(&png, kCxImagePng)) {
            base64 = Base64Encode(png.data(), png.size());
            // Removes line breaks and other white space from the Base64 text so that the data
            // address is one unbroken string.
            base64.erase(std::remove_if(base64.begin(), base64.end(),
                                        [](unsigned char c) { return std::isspace(c); }),
                         base64.end());
        }
        RunInStorePage(frame, AddLocalGameScript(FieldText(record.gd_alias), base64,
                                                 FieldText(record.gd_uuid)));
    }
}

void UpdateLocalGameTime(IFrameServices* frame, std::int64_t time) {
    RunInStorePage(frame, UpdateLocalGameTimeScript(time));
}

void StartGame(IFrameServices* frame, const std::string& key) {
    // The key travels with its terminating null, so "ab" is sent as 3 bytes. The launch is
    // requested first; a missing frame or a key outside the library merely skips the play time
    // below.
    SendCommand(CodeLaunchGame, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                kServiceQueueName);
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    if (frame == nullptr) return;
    const std::optional<GameRecord> game = frame->FindLibraryGame(key);
    if (!game) return;
    frame->SetLibraryGamePlayTime(key, now);
    if (game->is_local != 0) UpdateLocalGameTime(frame, now);
}

void ShowAddLocalGame(IFrameServices* frame) {
    if (frame == nullptr) return;
    CLocalGameFrame* window = nullptr;
    {
        // The lock spans the checks, the claim and the creation, so two callers cannot both find
        // the slot free. The block ends before ShowModal, whose message loop would otherwise hold
        // the lock for as long as the dialog is open.
        std::lock_guard guard(frame->lock());
        if (frame->closing() || CLocalGameFrame::IsOpen() ||
            !frame->ClaimChild(ChildWindow::kLocalGame)) {
            return;
        }
        window = new CLocalGameFrame();
        if (!window->Create(frame->GetHWND(), "添加本地游戏", kChildWindowStyle,
                            kChildWindowExStyle, 0, 0, 0, 0)) {
            frame->ReleaseChild(ChildWindow::kLocalGame);
            return;  // the window deleted itself
        }
        frame->SetChildHandle(ChildWindow::kLocalGame, window->GetHWND());
        window->CenterWindow();
    }
    window->ShowModal();
}

// --- the add window ---

CLocalGameFrame::CLocalGameFrame() { LocalGameFrameOpen = true; }
CLocalGameFrame::~CLocalGameFrame() { LocalGameFrameOpen = false; }
bool CLocalGameFrame::IsOpen() { return LocalGameFrameOpen.load(); }

// A control the skin lacks is left null, so later uses test for it. Text reads such a control as
// empty, and a skin without the path or name edit therefore gives an incomplete form.
void CLocalGameFrame::InitWindow() {
    m_closebtn = m_PaintManager.FindControl("closebtn");
    m_cancelbtn = m_PaintManager.FindControl("cancelbtn");
    m_savebtn = m_PaintManager.FindControl("savebtn");
    m_filebtn = m_PaintManager.FindControl("filebtn");
    m_nameedit = m_PaintManager.FindControl("nameedit");
    m_pathedit = m_PaintManager.FindControl("pathedit");
    m_paramedit = m_PaintManager.FindControl("paramedit");
    m_iconctrl = m_PaintManager.FindControl("iconctrl");
    m_warnlbl = m_PaintManager.FindControl("warnlbl");
}

std::string CLocalGameFrame::Text(CControlUI* control) const {
    return control != nullptr ? control->GetText().GetData() : std::string();
}

void CLocalGameFrame::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    const std::string name = msg.pSender->GetName().GetData();
    if (name == "closebtn" || name == "cancelbtn") {
        Close(1);
    } else if (name == "filebtn") {
        PickProgram();
    } else if (name == "savebtn") {
        // A refused form leaves the dialog open and no page is requested.
        if (SaveGame()) {
            SendCommand(CodeOpenPage, kWordLibrary, sizeof(kWordLibrary), kBrowserQueueName);
        }
    }
}

void CLocalGameFrame::PickProgram() {
    // The function without captures gets this window back through the context pointer. The result
    // is ignored: after a cancel or a refused file the form keeps its earlier values.
    PickGameFile(
        GetHWND(),
        [](const std::string& baseName, const std::string& path, void* context) {
            static_cast<CLocalGameFrame*>(context)->SetProgram(baseName, path);
        },
        this);
}

void CLocalGameFrame::SetProgram(const std::string& baseName, const std::string& path) {
    // Kept apart from the name edit, because the user may change the alias while the base name
    // must still match the icon file.
    m_baseName = baseName;
    if (m_pathedit) m_pathedit->SetText(path.c_str());
    if (m_nameedit) m_nameedit->SetText(baseName.c_str());
    if (m_iconctrl) {
        const std::string icon = GetIconsDir() + "/" + baseName + ".png";
        // A program picked again with the same name has a new icon file.
        m_PaintManager.RemoveImage(icon.c_str());
        m_iconctrl->SetBkImage(icon.c_str());
    }
}

bool CLocalGameFrame::SaveGame() {
    // The values are matched by position: base name, path, alias, parameters. A change in the
    // order of the struct's fields must be repeated here.
    const LocalGameForm form{m_baseName, Text(m_pathedit), Text(m_nameedit), Text(m_paramedit)};
    const LocalGameCheck check = CheckLocalGameForm(form, [](const std::string& path) {
        IFrameServices* frame = CurrentFrame();
        // Once the frame is gone no path counts as a duplicate.
        return frame != nullptr && frame->HasLocalGameExe(path);
    });
    // Handled before the warnings because LocalGameWarning has no text for it; the click then has
    // no visible effect.
    if (check == LocalGameCheck::kIncomplete) return false;
    if (const char* warning = LocalGameWarning(check)) {
        if (m_warnlbl) {
            m_warnlbl->SetText(warning);
            m_warnlbl->SetVisible(true);
        }
        return false;
    }
    BuildLocalGameRecord({{"name", form.baseName},
                          {"exe", form.path},
                          {"alias", form.alias},
                          {"type", "game"},
                          {"param", form.param}});
    Close(1);
    return true;
}

// Deletion comes last, as no member may be used after it. The frame is looked up again because it
// may already be gone when the client quits.
void CLocalGameFrame::OnFinalMessage(HWND hWnd) {
    if (IFrameServices* frame = CurrentFrame()) frame->ReleaseChild(ChildWindow::kLocalGame);
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

// --- the location window ---

CCorrectGameInfoWnd::CCorrectGameInfoWnd(const GameRecord& record)
    : m_state(std::make_shared<GameLocationState>()) {
    // The window works on its own copy of the record, held in the shared state so that a search
    // can still reach it safely while the window closes.
    m_state->record = record;
    CorrectGameInfoWndOpen = true;
}
CCorrectGameInfoWnd::~CCorrectGameInfoWnd() { CorrectGameInfoWndOpen = false; }
bool CCorrectGameInfoWnd::IsOpen() { return CorrectGameInfoWndOpen.load(); }

CDuiString CCorrectGameInfoWnd::GetSkinFile() {
    // Returns the layout itself as XML text, not a file name. The static is built on the first
    // call and reused by later windows.
    static const std::string layout = [] {
        const std::string button =
            R"(width="75" height="35" normalimage="file='btn_normal.png' source='0,0,115,35'" )"
            R"(hotimage="file='btn_normal.png' source='0,35,115,70'" )"
            R"(pushedimage="file='btn_normal.png' source='0,70,115,105'")";
        // A hidden row takes no room: the named strip is the whole row, its button centred.
        auto row = [&](const char* layout, const char* name, const char* text, bool shown) {
            // Builds one button row. The strip's name is what FindGameExeCommand shows or hides,
            // the button's name is what OnGameLocationClick compares, so both must stay in step
            // with those functions.
            return std::string(R"(<HorizontalLayout name=")") + layout + R"(" height="35")" +
                   (shown ? "" : R"( visible="false")") +
                   R"(><Control /><HorizontalLayout width="220"><Control /><Button name=")" + name +
                   R"(" text=")" + text + "\" " + button +
                   R"( /><Control /></HorizontalLayout><Control /></HorizontalLayout>)";
        };
        return std::string(
                   R"(<Window size="376,130" caption="0,0,0,90" mininfo="376,130" maxinfo="376,130">)"
                   R"(<Font name="微软雅黑" size="12" bold="false" default="true" />)"
                   R"(<VerticalLayout name="main" bordercolor="#FF666666" bordersize="1" bkcolor="#FFFFFFFF">)"
                   R"(<VerticalLayout name="needupdate" height="80">)"
                   R"(<HorizontalLayout height="30" bkimage="popup_title_bg.png">)"
                   R"(<Label name="lbl" text="  查找安装位置" textcolor="#FF666666" align="left" />)"
                   R"(<Button name="closebtn" width="39" height="30" normalimage="popup_close.png" />)"
                   R"(</HorizontalLayout>)"
                   R"(<HorizontalLayout height="52"><Label name="msglbl" align="center" textcolor="#FF666666" )"
                   R"(text="未找到游戏程序路径，手动添加游戏安装文件夹" /></HorizontalLayout>)"
                   R"(</VerticalLayout>)") +
               row("browselayout", "browsebtn", "选择文件夹", true) +
               row("quitlayout", "quitbtn", "确定", false) +
               row("startlayout", "updatebtn", "启动游戏", false) + "</VerticalLayout></Window>";
    }();
    return layout;
}

void CCorrectGameInfoWnd::InitWindow() {
    // From here on a search may touch the controls; until then the null pointer makes it leave at
    // once.
    std::lock_guard lock(m_state->mutex);
    m_state->paintManager = &m_PaintManager;
}

void CCorrectGameInfoWnd::OnClick(TNotifyUI& msg) {
    if (msg.pSender == nullptr) return;
    OnGameLocationClick(this, m_state, msg.pSender->GetName().GetData());
}

void CCorrectGameInfoWnd::OnFinalMessage(HWND hWnd) {
    // Must come before the base call and the delete. It waits for a search that holds the mutex,
    // and after it no search uses the paint manager, which is destroyed with this window.
    CloseGameLocationState(m_state);
    if (IFrameServices* frame = CurrentFrame()) {
        frame->ReleaseChild(ChildWindow::kCorrectGameInfo);
    }
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

void ShowCorrectGameInfo(IFrameServices& frame, const GameRecord& record) {
    CCorrectGameInfoWnd* window = nullptr;
    {
        std::lock_guard guard(frame.lock());
        if (frame.closing() || CCorrectGameInfoWnd::IsOpen() ||
            !frame.ClaimChild(ChildWindow::kCorrectGameInfo)) {
            return;
        }
        window = new CCorrectGameInfoWnd(record);
        if (!window->Create(frame.GetHWND(), "查找游戏", kChildWindowStyle, kChildWindowExStyle, 0,
                            0, 0, 0)) {
            frame.ReleaseChild(ChildWindow::kCorrectGameInfo);
            return;
        }
        frame.SetChildHandle(ChildWindow::kCorrectGameInfo, window->GetHWND());
        window->CenterWindow();
    }
    // Runs on the queue reader's thread: later service messages wait for it.
    window->ShowModal();
}

void OnGameLocationClick(CWindowWnd* window, const std::shared_ptr<GameLocationState>& state,
                         const std::string& control) {
    if (window == nullptr || state == nullptr) return;
    if (control == "closebtn" || control == "quitbtn") {
        window->Close(1);
    } else if (control == "updatebtn") {
        std::string key;
        {
            // The key is copied out under the mutex, so the command is sent without holding it.
            std::lock_guard lock(state->mutex);
            key = FieldText(state->record.gd_uuid);
        }
        SendCommand(CodeLaunchGame, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                    kServiceQueueName);
        window->Close(1);
    } else if (control == "browsebtn") {
        // Decided before the dialog opens and handed on with the command, which needs it to know
        // whether the chosen path is a program or a folder.
        bool noProgram = false;
        {
            std::lock_guard lock(state->mutex);
            noProgram = NamesNoProgramFile(state->record);
        }
        CDuiString chosen;
        // Without a program name there is no file to look for in a folder: the user picks
        // the game's program itself.
        const bool picked =
            noProgram ? PickProgramFile(window->GetHWND(), "Game files", chosen, "选择游戏启动程序")
                      : PickFolder(window->GetHWND(), "选择游戏安装文件夹", chosen);
        if (picked) {
            // The weak pointer lets a waiting search expire with the window's state instead of
            // keeping it alive.
            ClientProcessor().Post(new FindGameExeCommand(std::weak_ptr<GameLocationState>(state),
                                                          chosen.GetData(), noProgram));
        }
    }
}

void CloseGameLocationState(const std::shared_ptr<GameLocationState>& state) {
    if (state == nullptr) return;
    std::lock_guard lock(state->mutex);
    state->open = false;
    state->paintManager = nullptr;
}

bool FindGameExeCommand::Execute() {
    // The shared pointer keeps the state and its mutex alive until the end of this call. It is
    // declared before the lock, so the mutex is released before the state can be destroyed.
    const std::shared_ptr<GameLocationState> state = m_window.lock();
    if (state == nullptr) return true;
    // Control setters never wait for the GUI thread, so the window's final message (which
    // takes this lock) cannot be kept waiting behind a wait of ours.
    std::lock_guard lock(state->mutex);
    if (!state->open || state->paintManager == nullptr) return true;
    CPaintManagerUI& pm = *state->paintManager;
    auto set = [&](const char* name, const char* text) {
        if (CControlUI* c = pm.FindControl(name)) c->SetText(text);
    };
    auto show = [&](const char* name, bool visible) {
        if (CControlUI* c = pm.FindControl(name)) c->SetVisible(visible);
    };
    set("msglbl", "检查中 ... ...");
    show("browselayout", false);
    // gd_exe comes from the service's records: only its last plain component is looked for.
    const std::string file = FileNameOf(FieldText(state->record.gd_exe));
    // Holds the program's own path when m_program is set, otherwise the folder to which the file
    // name is added.
    std::string path = m_folder;
    bool found = false;
    if (m_program) {
        // Accepts an absolute path longer than the bare root, and applies the same program test as
        // the add window.
        found = path.size() > 1 && path.front() == '/' && IsLocalGameProgram(path);
    } else {
        // The separator is added only if needed: "/games/a" with "a.exe" becomes "/games/a/a.exe",
        // and the root "/" gets no second slash.
        if (path.empty() || path.back() != '/') path += '/';
        path += file;
        found = IsPlainPathComponent(file) && IsRegularFile(path);
    }
    // Works on a copy because CopyField overwrites its target even when the text is too long. Such
    // a path is treated as not found, and the stored record keeps its old value.
    GameRecord updated = state->record;
    if (found && CopyField(updated.gd_exe, path)) {
        set("msglbl", "已找到游戏安装位置");
        state->record = updated;
        // Sent before the start row appears: a click on it sends the launch to the same queue,
        // after this new path.
        SendCommand(CodeUpdateGame, &updated, sizeof(updated), kServiceQueueName);
        show("startlayout", true);
    } else {
        set("msglbl", "该文件夹未包含正确的启动程序，请检查安装路径再重试");
        // The browse row stays hidden after a failed search, so the user closes this window and
        // opens it again for another try.
        show("quitlayout", true);
    }
    return true;
}

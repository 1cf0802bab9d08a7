#include "client/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "browser/cef_web_browser.h"
#include "browser/js_string.h"
#include "client/web_api.h"
#include "core/command_catalogue.h"
#include "core/folders.h"
#include "core/queue_manager.h"
#include "core/text.h"
#include "platform/device/pe_file.h"
#include "platform/image/cx_image.h"

using namespace DuiLib;

std::function<std::optional<GameRecord>(const std::string& key)> LibraryFindDownload;

namespace {

std::atomic<bool> LocalGameFrameOpen{false};

// A fixed text field read within its bounds.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <std::size_t N>
bool CopyField(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
    return text.size() < N;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool SameKey(const GameRecord& record, const std::string& key) {
    return std::strncmp(record.gd_uuid, key.c_str(), 99) == 0;
}

void RunInStorePage(CClientFrameWnd* frame, const std::string& script) {
    if (script.empty() || frame == nullptr || frame->closing()) return;
    GetWebBrowser()->ExecuteJavaScript(script.c_str());
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithExe(const std::string& name) {
    return name.size() > 4 && EqualsIgnoringCase(name.substr(name.size() - 4), ".exe");
}

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// --- page calls and the game button ---

int ComputeGameButtonState(const std::string& pageGameId, const std::string& runningGameId,
                           const GameRecord* libraryGame, const GameRecord* download) {
    // No running game is no match for a page that shows no game yet.
    if (!runningGameId.empty() && pageGameId == runningGameId) return kGameButtonRunning;
    if (libraryGame != nullptr && libraryGame->is_local != 0) return kGameButtonNormal;
    if (download != nullptr) {
        if (download->is_completed == 0) return kGameButtonDownloading;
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
    const std::string icon = pngBase64.empty() ? "" : "data:image/png;base64," + pngBase64;
    return "AddLocalGame(" + JsStringLiteral(alias) + "," + JsStringLiteral(icon) + "," +
           JsStringLiteral(uuid) + ");";
}

std::string UpdateLocalGameTimeScript(std::int64_t time) {
    return "UpdateLocalGameTime(" + JsStringLiteral(time != 0 ? FormatLocalTime(time) : "") + ");";
}

// --- the add window's checks ---

bool ContainsSpecialCharacter(const std::string& text) {
    return text.find_first_of(" \"'*/:<>?\\|") != std::string::npos;
}

int Cp936Length(const std::string& utf8) {
    const int needed = Utf8ToAnsi(utf8.c_str(), nullptr, 0, "CP936");
    return needed <= 0 ? -1 : needed - 1;
}

LocalGameCheck CheckLocalGameForm(const LocalGameForm& form,
                                  const std::function<bool(const std::string&)>& hasLocalExe) {
    if (form.path.empty() || form.alias.empty() || form.baseName.empty() ||
        EqualsIgnoringCase(form.path, kPathPlaceholder) ||
        EqualsIgnoringCase(form.alias, kNamePlaceholder)) {
        return LocalGameCheck::kIncomplete;
    }
    const int length = Cp936Length(form.alias);
    if (length < 0 || length > kAliasByteLimit) return LocalGameCheck::kTooLong;
    if (ContainsSpecialCharacter(form.alias)) return LocalGameCheck::kSpecialCharacter;
    if (hasLocalExe && hasLocalExe(form.path)) return LocalGameCheck::kDuplicate;
    return LocalGameCheck::kAccepted;
}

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
    if (path.empty() || !IsRegularFile(path)) return false;
    return EndsWithExe(FileNameOf(path)) || ::access(path.c_str(), X_OK) == 0;
}

std::string LocalGameBaseName(const std::string& path) {
    std::string name = FileNameOf(path);
    if (EndsWithExe(name)) name.resize(name.size() - 4);
    return IsPlainPathComponent(name) ? name : std::string();
}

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
    if (!IsPlainPathComponent(logo) || folder.empty()) return {};
    return folder + "/" + logo;
}

int PickGameFile(HWND owner, GamePickedCallback callback, void* context) {
    CDuiString chosen;
    // Native programs have no ".exe": the picker shows both.
    if (!PickOpenFile(owner, "Game files", "*.exe *", chosen)) return 0;
    const std::string path = chosen.GetData();
    if (!IsLocalGameProgram(path)) return 99;
    const std::string name = ExtractExeIcon(path);
    if (name.empty() || callback == nullptr) return 99;
    callback(name, path, context);
    return 0;
}

// --- lists ---

GameLibrary& GameLibrary::Instance() {
    static GameLibrary* library = new GameLibrary();  // lives for the process
    return *library;
}

void GameLibrary::AddGames(const GameRecord* records, std::size_t count) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < count; ++i) {
        GameRecord record = records[i];
        record.gd_uuid[sizeof(record.gd_uuid) - 1] = '\0';
        std::vector<GameRecord>& list = record.is_local != 0 ? m_local : m_portal;
        if (std::find(list.begin(), list.end(), record) == list.end()) list.push_back(record);
    }
}

std::optional<GameRecord> GameLibrary::Find(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    for (const std::vector<GameRecord>* list : {&m_local, &m_portal}) {
        for (const GameRecord& record : *list) {
            if (SameKey(record, key)) return record;
        }
    }
    return std::nullopt;
}

bool GameLibrary::HasLocalGameExe(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_local.begin(), m_local.end(),
                       [&](const GameRecord& r) { return FieldText(r.gd_exe) == path; });
}

std::vector<GameRecord> GameLibrary::LocalGames() const {
    std::lock_guard lock(m_mutex);
    return m_local;
}

bool GameLibrary::SetLastPlayTime(const std::string& key, std::uint32_t time) {
    std::lock_guard lock(m_mutex);
    for (std::vector<GameRecord>* list : {&m_local, &m_portal}) {
        for (GameRecord& record : *list) {
            if (SameKey(record, key)) {
                record.last_play_time = time;
                return true;
            }
        }
    }
    return false;
}

void GameLibrary::Clear() {
    std::lock_guard lock(m_mutex);
    m_local.clear();
    m_portal.clear();
}

// --- frame operations ---

void UpdateGameButton(CClientFrameWnd* frame) {
    const std::string page = ClientContext::Instance().pageGameId();
    const std::string running = ClientContext::Instance().runningGameId();
    const std::optional<GameRecord> game = GameLibrary::Instance().Find(page);
    std::optional<GameRecord> download;
    if (LibraryFindDownload) download = LibraryFindDownload(page);
    RunInStorePage(frame,
                   GameButtonScript(ComputeGameButtonState(page, running, game ? &*game : nullptr,
                                                           download ? &*download : nullptr)));
}

void FillLocalGamesPage(CClientFrameWnd* frame) {
    for (const GameRecord& record : GameLibrary::Instance().LocalGames()) {
        std::string base64;
        const std::string iconFile = LocalGameIconFile(record);
        CxImage image;
        std::vector<unsigned char> png;
        if (!iconFile.empty() && image.Load(iconFile, kCxImagePng) &&
            image.Encode(&png, kCxImagePng)) {
            base64 = Base64Encode(png.data(), png.size());
            base64.erase(std::remove_if(base64.begin(), base64.end(),
                                        [](unsigned char c) { return std::isspace(c); }),
                         base64.end());
        }
        RunInStorePage(frame, AddLocalGameScript(FieldText(record.gd_alias), base64,
                                                 FieldText(record.gd_uuid)));
    }
}

void UpdateLocalGameTime(CClientFrameWnd* frame, std::int64_t time) {
    RunInStorePage(frame, UpdateLocalGameTimeScript(time));
}

void StartGame(CClientFrameWnd* frame, const std::string& key) {
    SendCommand(CodeLaunchGame, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                kServiceQueueName);
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const std::optional<GameRecord> game = GameLibrary::Instance().Find(key);
    if (!game) return;
    GameLibrary::Instance().SetLastPlayTime(key, now);
    if (game->is_local != 0) UpdateLocalGameTime(frame, now);
}

void ShowAddLocalGame(CClientFrameWnd* frame) {
    if (frame == nullptr) return;
    CLocalGameFrame* window = nullptr;
    {
        std::lock_guard guard(frame->lock());
        if (frame->closing() || CLocalGameFrame::IsOpen() ||
            !frame->ClaimChild(ChildWindow::kLocalGame)) {
            return;
        }
        window = new CLocalGameFrame();
        if (!window->Create(frame->GetHWND(), "", kChildWindowStyle, kChildWindowExStyle, 0, 0, 0,
                            0)) {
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
        if (SaveGame()) {
            SendCommand(CodeOpenPage, kWordLibrary, sizeof(kWordLibrary), kBrowserQueueName);
        }
    }
}

void CLocalGameFrame::PickProgram() {
    PickGameFile(
        GetHWND(),
        [](const std::string& baseName, const std::string& path, void* context) {
            static_cast<CLocalGameFrame*>(context)->SetProgram(baseName, path);
        },
        this);
}

void CLocalGameFrame::SetProgram(const std::string& baseName, const std::string& path) {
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
    const LocalGameForm form{m_baseName, Text(m_pathedit), Text(m_nameedit), Text(m_paramedit)};
    const LocalGameCheck check = CheckLocalGameForm(form, [](const std::string& path) {
        return GameLibrary::Instance().HasLocalGameExe(path);
    });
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

void CLocalGameFrame::OnFinalMessage(HWND hWnd) {
    if (CClientFrameWnd* frame = MainFrame.load()) frame->ReleaseChild(ChildWindow::kLocalGame);
    WindowImplBase::OnFinalMessage(hWnd);
    delete this;
}

// --- the location window ---

void OnGameLocationClick(CWindowWnd* window, const std::shared_ptr<GameLocationState>& state,
                         const std::string& control) {
    if (window == nullptr || state == nullptr) return;
    if (control == "closebtn" || control == "quitbtn") {
        window->Close(1);
    } else if (control == "updatebtn") {
        std::string key;
        {
            std::lock_guard lock(state->mutex);
            key = FieldText(state->record.gd_uuid);
        }
        SendCommand(CodeLaunchGame, key.c_str(), static_cast<uint32_t>(key.size() + 1),
                    kServiceQueueName);
        window->Close(1);
    } else if (control == "browsebtn") {
        CDuiString folder;
        if (PickFolder(window->GetHWND(), "选择游戏安装文件夹", folder)) {
            ClientProcessor().Post(
                new FindGameExeCommand(std::weak_ptr<GameLocationState>(state), folder.GetData()));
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
    std::string path = m_folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += file;
    GameRecord updated = state->record;
    if (IsPlainPathComponent(file) && IsRegularFile(path) && CopyField(updated.gd_exe, path)) {
        set("msglbl", "已找到游戏安装位置");
        state->record = updated;
        SendCommand(CodeUpdateGame, &updated, sizeof(updated), kServiceQueueName);
        show("startlayout", true);
    } else {
        set("msglbl", "该文件夹未包含正确的启动程序，请检查安装路径再重试");
        show("quitlayout", true);
    }
    return true;
}

// The game library: the games the service lists, the self-added (local) games with their
// add window, the game page's button, the library page's calls, the game start, and the
// search for a game's program when the service cannot find it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/frame_services.h"
#include "core/command_processor.h"
#include "core/records.h"
#include "platform/duilib/duilib.h"

// States of the game page's button (the page's ButtonSwitch).
enum GameButtonState : int {
    kGameButtonNormal = 1,
    kGameButtonDownloading = 2,
    kGameButtonInstalling = 3,
    kGameButtonInit = 4,
    kGameButtonRunning = 99,
};

// The state for the game of the game page, from the running game, its library record and
// its download record (either may be missing).
int ComputeGameButtonState(const std::string& pageGameId, const std::string& runningGameId,
                           const GameRecord* libraryGame, const GameRecord* download);
// The page call for a state; empty for any other number.
std::string GameButtonScript(int state);
std::string AddLocalGameScript(const std::string& alias, const std::string& pngBase64,
                               const std::string& uuid);
std::string UpdateLocalGameTimeScript(std::int64_t time);

// --- the add window's checks ---

// Blank, quotes, * / : < > ? \ | are refused in an alias; bytes from 0x80 up are allowed.
bool ContainsSpecialCharacter(const std::string& text);
// Bytes of the UTF-8 text in the Chinese code page (CP936): a CJK character counts 2. -1 when
// the text is not UTF-8.
int Cp936Length(const std::string& utf8);
inline constexpr int kAliasByteLimit = 16;
inline constexpr char kPathPlaceholder[] = "游戏路径";
inline constexpr char kNamePlaceholder[] = "设定游戏名称";

enum class LocalGameCheck { kAccepted, kIncomplete, kTooLong, kSpecialCharacter, kDuplicate };
struct LocalGameForm {
    std::string baseName;  // of the picked program; empty when none was picked
    std::string path;      // "pathedit"
    std::string alias;     // "nameedit"
    std::string param;     // "paramedit"
};
LocalGameCheck CheckLocalGameForm(const LocalGameForm& form,
                                  const std::function<bool(const std::string&)>& hasLocalExe);
// The text "warnlbl" shows for a refusal; null for accepted and incomplete forms.
const char* LocalGameWarning(LocalGameCheck check);

// --- local game programs and their icons ---

// A program the library accepts: a regular file that is executable or named *.exe.
bool IsLocalGameProgram(const std::string& path);
// The program's file name without a trailing ".exe"; empty for a path without a file name.
std::string LocalGameBaseName(const std::string& path);
// Writes the program's icon as <icons folder>/<base name>.png (a PE file's own icon, else the
// skin's default icon) and returns the base name; empty on any failure.
std::string ExtractExeIcon(const std::string& path);
// The icon file of a library record: the icons folder and gd_logo, or empty when gd_logo is
// not one plain file name (it comes from the service's database).
std::string LocalGameIconFile(const GameRecord& record);

using GamePickedCallback = void (*)(const std::string& baseName, const std::string& path,
                                    void* context);
// The file picker for a game program: 0 when cancelled or when the callback ran, 99 when the
// chosen file is no game program or its icon could not be written.
int PickGameFile(HWND owner, GamePickedCallback callback, void* context);

// --- frame operations ---

void FillLocalGamesPage(IFrameServices* frame);
void UpdateLocalGameTime(IFrameServices* frame, std::int64_t time);
void StartGame(IFrameServices* frame, const std::string& key);
void ShowAddLocalGame(IFrameServices* frame);
// The game page's button for the game of the current game page.
void UpdateGameButton(IFrameServices& frame);
// The location window for a game whose program is missing, modal, unless one is open.
void ShowCorrectGameInfo(IFrameServices& frame, const GameRecord& record);

// The add-a-local-game window.
class CLocalGameFrame : public DuiLib::WindowImplBase {
public:
    CLocalGameFrame();
    ~CLocalGameFrame() override;
    LPCTSTR GetWindowClassName() const override { return "UILocalGameFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;

    void PickProgram();
    void SetProgram(const std::string& baseName, const std::string& path);
    bool SaveGame();
    static bool IsOpen();

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override { return "game.xml"; }

private:
    std::string Text(DuiLib::CControlUI* control) const;
    DuiLib::CControlUI* m_closebtn = nullptr;
    DuiLib::CControlUI* m_cancelbtn = nullptr;
    DuiLib::CControlUI* m_savebtn = nullptr;
    DuiLib::CControlUI* m_filebtn = nullptr;
    DuiLib::CControlUI* m_nameedit = nullptr;
    DuiLib::CControlUI* m_pathedit = nullptr;
    DuiLib::CControlUI* m_paramedit = nullptr;
    DuiLib::CControlUI* m_iconctrl = nullptr;
    DuiLib::CControlUI* m_warnlbl = nullptr;
    std::string m_baseName;
};

// --- finding a game's program (the location window) ---

// What the location window and the commands it posts share. The window keeps it while it
// runs and marks it closed in its final message; a command holds it weakly and, under its
// lock, touches the window only while it is open, so a window closed by the child-window
// sweep meanwhile gets no update.
struct GameLocationState {
    std::mutex mutex;
    bool open = true;
    GameRecord record{};
    DuiLib::CPaintManagerUI* paintManager = nullptr;
};

// The location window's clicks ("closebtn", "quitbtn", "updatebtn", "browsebtn").
void OnGameLocationClick(DuiLib::CWindowWnd* window,
                         const std::shared_ptr<GameLocationState>& state,
                         const std::string& control);
// Marks the state closed; from the window's final message.
void CloseGameLocationState(const std::shared_ptr<GameLocationState>& state);

// The location window: asks for the folder of a game whose program the service cannot find.
class CCorrectGameInfoWnd : public DuiLib::WindowImplBase {
public:
    explicit CCorrectGameInfoWnd(const GameRecord& record);
    ~CCorrectGameInfoWnd() override;
    LPCTSTR GetWindowClassName() const override { return "UICorrectGameInfoFrame"; }
    UINT GetClassStyle() const override { return 0x20008; }
    void InitWindow() override;
    void OnClick(DuiLib::TNotifyUI& msg) override;
    void OnFinalMessage(HWND hWnd) override;
    static bool IsOpen();

protected:
    DuiLib::CDuiString GetSkinFolder() override { return "skin"; }
    DuiLib::CDuiString GetSkinFile() override;

private:
    std::shared_ptr<GameLocationState> m_state;
};

// Looks for the game's program in the folder the user chose: the file of the program's
// name there. For a game whose record names no program file (only its folder, or
// nothing), the user picked the program itself, and `chosen` is that file.
class FindGameExeCommand : public Dispatcher::Command {
public:
    FindGameExeCommand(std::weak_ptr<GameLocationState> window, std::string chosen,
                       bool chosenIsProgram = false)
        : m_window(std::move(window)), m_folder(std::move(chosen)), m_program(chosenIsProgram) {}
    bool Execute() override;

private:
    std::weak_ptr<GameLocationState> m_window;
    std::string m_folder;
    bool m_program;
};

// True when the record's program path names no file: empty, or a folder.
bool NamesNoProgramFile(const GameRecord& record);

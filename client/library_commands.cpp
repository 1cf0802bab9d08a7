// The game library's page commands.
#include <string>

#include "client/client_state.h"
#include "client/frame_services.h"
#include "client/library.h"
#include "client/page_command_handlers.h"

namespace {

// The argument after the last "/"; false for a URL without one.
bool LastSlashArgument(const char* url, std::string* argument) {
    // A URL that ends in "/" still succeeds and gives an empty argument: "x/12" gives "12", "x/"
    // gives "".
    if (url == nullptr) return false;
    const std::string text = url;
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return false;
    *argument = text.substr(slash + 1);
    return true;
}

}  // namespace

void HandleShowGame(const char* url) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    std::string id;
    if (LastSlashArgument(url, &id)) {
        // The page's game id is stored before the button update, because that update works on the
        // game of the current game page.
        ClientContext::Instance().setPageGameId(id);
        frame->UpdateGameButton();
        const std::optional<GameRecord> game = frame->FindLibraryGame(id);
        // Only a self-added game gets its last play time sent to the page.
        if (game && game->is_local != 0) UpdateLocalGameTime(frame, game->last_play_time);
    }
    // Runs even when the URL held no id, so the local games are filled in either way.
    FillLocalGamesPage(frame);
}

void HandleStartGame(const char* url) {
    IFrameServices* frame = CurrentFrame();
    if (frame == nullptr) return;
    std::string id;
    if (LastSlashArgument(url, &id)) StartGame(frame, id);
}

void HandleAddLocalGame(const char* url) {
    if (url == nullptr) return;
    ShowAddLocalGame(CurrentFrame());
}

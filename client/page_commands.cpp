#include "client/page_commands.h"

#include "client/page_command_handlers.h"

std::vector<ClientPageCommand>& ClientPageCommands() {
    // Registered in this order; registration stops at the first refusal.
    static std::vector<ClientPageCommand> commands = {
        {"need-login", HandleNeedLogin},
        {"logout", HandleLogout},
        {"show-game", HandleShowGame},
        {"start-game", HandleStartGame},
        {"download-game", HandleDownloadGame},
        {"re-download-game", HandleReDownloadGame},
        {"open-browser", HandleOpenBrowser},
        {"add-cart", HandleAddCart},
        {"install-game", HandleInstallGame},
        {"open-download-dir", HandleOpenDownloadDir},
        {"download-ready", HandleDownloadReady},
        {"download-update", HandleDownloadUpdate},
        {"game-library-process-update", HandleGameLibraryProcessUpdate},
        {"download-action", HandleDownloadAction},
        {"check-game-status", HandleCheckGameStatus},
        {"redirect-channel", HandleRedirectChannel},
        {"change-avatar", HandleChangeAvatar},
        {"add-local-game", HandleAddLocalGame},
        {"copy-to-clipboard", HandleCopyToClipboard},
        {"delete-message", HandleDeleteMessage},
        {"document-ready", HandleDocumentReady},
        {"check-login", HandleCheckLogin},
        {"game-detail", HandleGameDetail},
        {"pc-detect", HandlePCDetect},
    };
    return commands;
}

void RegisterClientPageCommands() {
    for (const ClientPageCommand& command : ClientPageCommands()) {
        if (!RegisterSchemeCallback(command.name, command.callback)) break;
    }
}

void ClearClientPageCommands() {
    // The table takes its own lock, so a lookup on an engine thread sees either the
    // callback or none.
    ClearSchemeCallbacks();
}

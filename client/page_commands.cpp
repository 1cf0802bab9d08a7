#include "client/page_commands.h"

std::vector<ClientPageCommand>& ClientPageCommands() {
    static std::vector<ClientPageCommand> commands;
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

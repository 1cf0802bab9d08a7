// The client:// page commands the client registers, and their removal when it quits.
#pragma once

#include <string>
#include <vector>

#include "browser/client_scheme.h"

struct ClientPageCommand {
    std::string name;
    SchemeCallback callback;
};

// The table of page commands, in registration order (pieces of the client add theirs).
std::vector<ClientPageCommand>& ClientPageCommands();
// Registers the table; stops at the first refusal.
void RegisterClientPageCommands();
// Every registered name loses its callback: late client:// requests find no handler.
void ClearClientPageCommands();

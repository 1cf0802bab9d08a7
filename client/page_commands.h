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
// Every registered name loses its callback: late client:// requests find no handler, and
// commands still kept for the frame or the settings are dropped.
void ClearClientPageCommands();

// A command that comes before the frame is shown, or a download before the service sent the
// settings (its folder), is kept until then; these say that the frame and the settings are
// there. Kept commands run in the order they came.
void PageCommandsFrameReady();
void PageCommandsSettingsReady();
// True while a kept command runs (at exit the client waits until none does).
bool KeptPageCommandRunning();

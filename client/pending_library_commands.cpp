// Placeholder handlers until this piece of the client is built: each does nothing.
#include "client/page_command_handlers.h"

void HandleShowGame(const char*) {}
void HandleStartGame(const char*) {}
void HandleAddLocalGame(const char*) {}

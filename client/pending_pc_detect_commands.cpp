// Placeholder handlers until this piece of the client is built: each does nothing.
#include "client/page_command_handlers.h"

void HandlePCDetect(const char*) {}

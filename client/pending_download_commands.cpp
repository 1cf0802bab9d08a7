// Placeholder handlers until this piece of the client is built: each does nothing.
#include "client/page_command_handlers.h"

void HandleDownloadGame(const char*) {}
void HandleReDownloadGame(const char*) {}
void HandleInstallGame(const char*) {}
void HandleOpenDownloadDir(const char*) {}
void HandleDownloadReady(const char*) {}
void HandleDownloadUpdate(const char*) {}
void HandleGameLibraryProcessUpdate(const char*) {}
void HandleDownloadAction(const char*) {}
void HandleCheckGameStatus(const char*) {}
void HandleDeleteMessage(const char*) {}
void HandleDocumentReady(const char*) {}

// Placeholder handlers until this piece of the client is built: each does nothing.
#include "client/page_command_handlers.h"

void HandleNeedLogin(const char*) {}
void HandleLogout(const char*) {}
void HandleOpenBrowser(const char*) {}
void HandleAddCart(const char*) {}
void HandleRedirectChannel(const char*) {}
void HandleChangeAvatar(const char*) {}
void HandleCopyToClipboard(const char*) {}
void HandleCheckLogin(const char*) {}
void HandleGameDetail(const char*) {}

// The handlers of the client's 24 page commands. Each takes the whole client:// URL as the
// engine hands it over, on an engine thread. They live with the piece of the client they
// serve: download_commands.cpp (downloads and the message page), navigation_commands.cpp
// (session, browser, channels, cart, clipboard), library_commands.cpp (the game library) and
// pc_detect.cpp (the PC check).
#pragma once

void HandleNeedLogin(const char* url);
void HandleLogout(const char* url);
void HandleShowGame(const char* url);
void HandleStartGame(const char* url);
void HandleDownloadGame(const char* url);
void HandleReDownloadGame(const char* url);
void HandleOpenBrowser(const char* url);
void HandleAddCart(const char* url);
void HandleInstallGame(const char* url);
void HandleOpenDownloadDir(const char* url);
void HandleDownloadReady(const char* url);
void HandleDownloadUpdate(const char* url);
void HandleGameLibraryProcessUpdate(const char* url);
void HandleDownloadAction(const char* url);
void HandleCheckGameStatus(const char* url);
void HandleRedirectChannel(const char* url);
void HandleChangeAvatar(const char* url);
void HandleAddLocalGame(const char* url);
void HandleCopyToClipboard(const char* url);
void HandleDeleteMessage(const char* url);
void HandleDocumentReady(const char* url);
void HandleCheckLogin(const char* url);
void HandleGameDetail(const char* url);
void HandlePCDetect(const char* url);

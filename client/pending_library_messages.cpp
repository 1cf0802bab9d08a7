// Placeholders until the library and version pieces of the client are built: each does
// nothing. Delete this file when they land.
#include "client/client_frame.h"

void CClientFrameWnd::UpdateGameButton() {}
void CClientFrameWnd::ShowVersion(const std::string&) {}
void CClientFrameWnd::ShowCorrectGameInfo(const GameRecord&) {}

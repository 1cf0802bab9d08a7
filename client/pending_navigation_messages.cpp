// Placeholder until the navigation piece of the client is built: does nothing. Delete this
// file when it lands.
#include "client/client_frame.h"

void CClientFrameWnd::OpenChannelPage(const std::string&) {}

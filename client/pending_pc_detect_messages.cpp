// Placeholder until the PC-check piece of the client is built: does nothing. Delete this file
// when it lands.
#include "client/client_frame.h"

void CClientFrameWnd::RunPCDetectWindow() {}

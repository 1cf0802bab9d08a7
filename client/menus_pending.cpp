// Until the about/feedback windows and the after-load action land with the frame's
// navigation, their menu items do nothing.
#include "client/menu_actions.h"

void ShowAbout(CClientFrameWnd*) {}
void ShowFeedback(CClientFrameWnd*) {}
void ClickActivateButtonAfterLoad(CClientFrameWnd*) {}

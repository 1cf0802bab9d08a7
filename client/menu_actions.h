// Frame actions that menu items start and that belong to other windows of the frame.
#pragma once

class IFrameServices;

// The about and feedback windows (one of the two at a time), modeless.
void ShowAbout(IFrameServices* frame);
void ShowFeedback(IFrameServices* frame);
// Clicks the coupon page's activation button once the next page has loaded.
void ClickActivateButtonAfterLoad(IFrameServices* frame);

// Test runs drive the frame's controls the way a person would, through lines appended to the
// file named by QOR_CLIENT_INPUT, and read the navigation state from QOR_CLIENT_NAV_STATE.
// Without both variables nothing runs.
#pragma once

class CClientFrameWnd;

void StartNavigationTestInput(CClientFrameWnd* frame);

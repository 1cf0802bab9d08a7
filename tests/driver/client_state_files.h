// What a test run can ask of the client through its environment: a small state file
// written at each session change (QOR_CLIENT_STATE_FILE) and a picture of the main frame
// after each page load (QOR_CLIENT_SNAPSHOT). Nothing is written without them.
#pragma once

class CClientFrameWnd;

void NoteClientState(CClientFrameWnd* frame);
void SnapshotClientFrame(CClientFrameWnd* frame);

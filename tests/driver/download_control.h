// Only with QOR_CLIENT_DOWNLOAD_STATE_FILE: a key=value file of what the title bar's download
// counters, level controls and avatar show, whether the downloader window and a question are
// open and how many questions "confirm-click" answered,
// written after each change so a test run can read it.
#pragma once

class CClientFrameWnd;

void NoteDownloadState(CClientFrameWnd* frame);

// Only with QOR_CLIENT_TEST_CONTROL: a file of lines a test appends, read on the GUI thread
// every 50 ms: "click NAME" (a click on the frame's control), "downloader-click NAME",
// "zip-click NAME", "confirm-click NAME" (a click in that window), "note" (the state file
// written now), "downloader-snapshot PATH" and
// "frame-snapshot PATH" (a PNG of that window).
void StartDownloadTestControl(CClientFrameWnd* frame);

// Only with QOR_CLIENT_DOWNLOAD_STATE_FILE: a key=value file of what the title bar's download
// counters, level controls and avatar show, and whether the downloader window is open,
// written after each change so a test run can read it.
#pragma once

class CClientFrameWnd;

void NoteDownloadState(CClientFrameWnd* frame);

// The PC check as a test run sees it: a line per step appended to the file named by
// QOR_PCDETECT_TRACE, and a picture of the result window once it has been shown, saved to
// the file named by QOR_PCDETECT_SNAPSHOT (then the step "snapshot"). Nothing without them.
#pragma once

#include <string>

#include "platform/duilib/duilib.h"

void TracePCDetectStep(const std::string& line);
void SnapshotPCDetectResult(HWND hwnd);

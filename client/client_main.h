// The client program's entry point and its exit, kept in the library so tests can drive them.
#pragma once

#include <string>

class CClientFrameWnd;

// Runs the client: -1 after handing over (to the running client or a started service) or a
// fatal start-up error; 0 after a silent failure and after a normal exit.
int RunClient(const std::string& commandLine);

// The service watchdog: ends the client's message loop when the service's name goes away.
void StartServiceWatchdog();
void StopServiceWatchdog();

// Stops everything that may still reach the frame, in an order that cannot hang: child
// windows closed first, then the queue reader, the page commands, the browsers and the
// processor (bounded; a command still running keeps its objects). True when the frame may be
// deleted.
bool StopClientThreads(CClientFrameWnd* frame, unsigned processorLimitMs);

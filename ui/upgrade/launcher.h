// The launcher: started from outside the system. An installed system only has its service
// started; otherwise the setup is downloaded and run like the updater does.
#pragma once

// Starts the installed service program hidden, without waiting for it: 0 when it was
// started, -1 when it could not be.
int StartServiceProgram();

// The launcher's whole run: the result of StartServiceProgram when the system is
// installed, -1 when another launcher runs, 0 after the progress window closed.
int LauncherMain();

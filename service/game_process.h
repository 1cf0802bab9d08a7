// The process the service started for the running game. A game counts as running while
// that process, or anything it started in its process group, lives (besides while it holds
// the game's lock): games that never take the lock, or take it late, are not seen ended.
#pragma once

#include "platform/os/process.h"

enum class GameProcessState {
    kNone,   // the running game was not started as a process of ours (or was forgotten)
    kAlive,  // the process or a member of its group lives
    kEnded,  // it and its whole group have ended
};

// Keeps the started game's process (started as the leader of its own group); an earlier
// one is let go.
void WatchGameProcess(os::Process process);
GameProcessState GameProcess();
// Lets the process go (the game ended, or a game not started as a process runs).
void ForgetGameProcess();

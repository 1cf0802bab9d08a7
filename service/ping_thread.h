// The service's once-a-second thread: confirms the portal session, passes the level to
// the client, sends queued statistics again and notices a started game's end.
#pragma once

#include <cstdint>
#include <string>

// Ping results.
inline constexpr int kPingAlive = 1;
inline constexpr int kPingRefused = 13;
inline constexpr int kPingElsewhere = 14;
inline constexpr int kPingNoReply = 99;

// A game opened through the desktop (not a process of ours) that has not taken its lock
// this many seconds after its start counts as ended.
inline constexpr std::uint32_t kGameLockGraceSeconds = 30;

void StartPingThread();
// Ends the thread's wait at once and joins it (after the pass in hand); nothing when none runs.
void StopPingThread();
int PingThread();
// One pass of the thread (tests drive it directly).
void PingPass();
int RefreshSession(const std::string& url, std::string& text);
// The session is lost: the game is told and its play time kept, the session reset,
// the user warned, and marked logged out.
void LoseSession(const std::string& text);
// True once the thread has ended (tests).
bool PingThreadEnded();

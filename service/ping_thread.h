// The service's once-a-second thread: confirms the portal session, passes the level to
// the client, sends queued statistics again and notices a started game's end.
#pragma once

#include <chrono>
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

// A ping that fails is tried again after these pauses, the thread's passes going on
// meanwhile; the session is lost only when the third try fails too, so a portal away for
// less than the two pauses together costs nothing. An account signed in elsewhere ends the
// session at once.
inline constexpr std::chrono::milliseconds kPingRetryPauses[2] = {std::chrono::seconds(5),
                                                                  std::chrono::seconds(25)};
// Other pauses (tests); kPingRetryPauses puts the defaults back.
void SetPingRetryPausesForTesting(std::chrono::milliseconds second,
                                  std::chrono::milliseconds third);

void StartPingThread();
// Ends the thread's wait at once and joins it after the pass in hand, waiting no longer than
// `limit` (the program's end has made the pass's requests end by then): a pass still busy
// after it keeps its thread to the process's end. False when the thread was left; true also
// when none ran.
bool StopPingThread(std::chrono::milliseconds limit = std::chrono::seconds(30));
int PingThread();
// One pass of the thread (tests drive it directly): at most one try of the ping.
void PingPass();
int RefreshSession(const std::string& url, std::string& text);
// The session is lost: the game is told and its play time kept, the session reset,
// the user warned in a balloon and in the login window, which shows with the reason, and
// marked logged out.
void LoseSession(const std::string& text);
// True once the thread has ended (tests).
bool PingThreadEnded();

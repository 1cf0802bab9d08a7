#include "service/game_process.h"

#include <errno.h>
#include <signal.h>

#include <chrono>
#include <mutex>

namespace {

struct Watched {
    std::mutex mutex;
    os::Process leader;  // held until its end is seen, so its pid is not reused meanwhile
    pid_t group = -1;
    bool ended = false;
};

// Lives until exit: the ping thread may ask while the program ends.
Watched& State() {
    static Watched* state = new Watched;
    return *state;
}

}  // namespace

void WatchGameProcess(os::Process process) {
    Watched& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.group = process.pid();
    state.leader = std::move(process);
    state.ended = false;
}

GameProcessState GameProcess() {
    Watched& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.ended) return GameProcessState::kEnded;
    if (state.group <= 0) return GameProcessState::kNone;
    // A leader that ended is reaped here: a zombie would still answer to a signal.
    if (state.leader.valid() && !state.leader.WaitFor(std::chrono::milliseconds(0)))
        return GameProcessState::kAlive;
    // The group's id stays taken while any member lives; a member we may not signal
    // still lives.
    if (::kill(-state.group, 0) == 0 || errno == EPERM) return GameProcessState::kAlive;
    state.ended = true;
    return GameProcessState::kEnded;
}

void ForgetGameProcess() {
    Watched& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.leader.Detach();
    state.group = -1;
    state.ended = false;
}

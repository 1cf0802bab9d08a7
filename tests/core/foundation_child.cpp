// Child process of the single-instance and autostart tests.
//   foundation_child mutex ID [wait-stdin] [twice] [spawn]
//       takes the single-instance object ID and prints "first" or "held"; with
//       wait-stdin it first waits for EOF on stdin (a start line for racing children),
//       with twice it also prints the answer of a second call, with spawn it starts a
//       long-lived child of its own and prints its pid. The first instance then waits to
//       be killed.
//   foundation_child present ID     prints "present" or "absent"
//   foundation_child autostart on|off [upgraded]
//       with upgraded the program's own file is first replaced by a new one, as an
//       in-place upgrade does
//   foundation_child sleep
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/autostart.h"
#include "core/single_instance.h"

extern char** environ;

namespace {

bool HasFlag(int argc, char** argv, const char* flag) {
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

void Answer(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

int Mutex(int argc, char** argv) {
    if (HasFlag(argc, argv, "wait-stdin")) {
        char buffer[64];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
    }
    bool held = CreateSingleInstanceMutex(argv[2]);
    Answer(held ? "held" : "first");
    if (HasFlag(argc, argv, "twice")) Answer(CreateSingleInstanceMutex(argv[2]) ? "held" : "first");
    if (held) return 0;
    if (HasFlag(argc, argv, "spawn")) {
        char sleep_word[] = "sleep";
        char* child_argv[] = {argv[0], sleep_word, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], &actions, nullptr, child_argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        Answer(std::to_string(pid).c_str());
    }
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mutex" && argc > 2) return Mutex(argc, argv);
    if (mode == "present" && argc > 2) {
        Answer(IsMutexPresent(argv[2]) ? "present" : "absent");
        return 0;
    }
    if (mode == "autostart" && argc > 2) {
        if (HasFlag(argc, argv, "upgraded")) {
            std::string fresh = std::string(argv[0]) + ".new";
            int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
            if (fd < 0 || close(fd) != 0 || rename(fresh.c_str(), argv[0]) != 0) return 3;
        }
        SetAutoStart(std::strcmp(argv[2], "on") == 0);
        Answer("done");
        return 0;
    }
    if (mode == "sleep") {
        for (;;) pause();
    }
    std::fputs("usage: foundation_child mutex|present|autostart|sleep ...\n", stderr);
    return 2;
}

// Child program of the process and shell tests. What it does is chosen by its
// environment, so that its argv stays exactly what the test passed:
//   QOR_CHILD_RECORD=<file>  write "key=value" items, each ended by a NUL: every argument,
//                            the session id, the working folder, the standard streams,
//                            every other open descriptor and the signal state
//   QOR_CHILD_PRINT=<text>   write the text to standard output
//   QOR_CHILD_SLEEP_MS=<n>   sleep that long
//   QOR_CHILD_SIGNAL=<n>     raise that signal
//   QOR_CHILD_EXIT=<n>       exit with that code (default 0)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Link(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

void Record(const char* file, int argc, char** argv) {
    std::string out;
    auto item = [&out](const std::string& key, const std::string& value) {
        out += key + "=" + value;
        out += '\0';
    };
    for (int i = 0; i < argc; ++i) item("arg", argv[i]);
    const char* sid = std::getenv("QOR_SESSION_ID");
    item("session", sid ? sid : "(unset)");
    const char* path = std::getenv("PATH");
    item("path", path ? path : "(unset)");
    char cwd[4096];
    item("cwd", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int fd = 0; fd < 3; ++fd)
        item("std" + std::to_string(fd), Link("/proc/self/fd/" + std::to_string(fd)));
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own)
                item("fd", std::to_string(fd) + " " + Link("/proc/self/fd/" + std::to_string(fd)));
        }
        closedir(dir);
    }
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    item("usr1_blocked", sigismember(&blocked, SIGUSR1) ? "yes" : "no");
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    item("sigpipe", action.sa_handler == SIG_IGN ? "ignored" : "default");
    // Written aside and renamed, so a reader never sees half of it.
    std::string temp = std::string(file) + ".part";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::exit(90);
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::exit(91);
    close(fd);
    if (rename(temp.c_str(), file) != 0) std::exit(92);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* file = std::getenv("QOR_CHILD_RECORD")) Record(file, argc, argv);
    if (const char* text = std::getenv("QOR_CHILD_PRINT")) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    if (const char* ms = std::getenv("QOR_CHILD_SLEEP_MS"))
        usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    if (const char* sig = std::getenv("QOR_CHILD_SIGNAL")) raise(std::atoi(sig));
    const char* code = std::getenv("QOR_CHILD_EXIT");
    return code ? std::atoi(code) : 0;
}

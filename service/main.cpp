// The service program qor. For now it reads its options and keeps to one instance; the
// first instance runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "core/options.h"
#include "core/single_instance.h"

namespace {
constexpr char ServiceMutexName[] = "d1abfef7-846a-438e-86a3-dcd5b0a6c1fb";
}

int main(int argc, char* argv[]) {
    // Blocked before anything else so that the signals wait for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    bool silent = false;
    for (int option; (option = qor::getopt(argc, argv, "Usg:t:G:")) != -1;) {
        if (option == 's' || option == 'G') silent = true;
    }

    if (CreateSingleInstanceMutex(ServiceMutexName)) {
        std::puts("qor: the service is already running");
        return 0;
    }
    if (!silent) std::puts("qor: service running; stop it with Ctrl+C");
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    return 0;
}

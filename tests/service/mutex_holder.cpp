// Holds a program's single-instance object, as the client, the updater or a game does,
// until its standard input ends. Prints "held" once it holds it.
#include <unistd.h>

#include <cstdio>

#include "core/single_instance.h"

int main(int argc, char* argv[]) {
    if (argc != 2) return 2;
    if (CreateSingleInstanceMutex(argv[1])) return 3;
    std::puts("held");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

// qorclient: the store client the service starts with the user's session.
#include <string>

#include "client/client_main.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    return RunClient(commandLine);
}

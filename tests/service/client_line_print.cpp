// Reads its arguments as the client program does and prints the fields it takes, one per
// line, so that a test sees what the client makes of the service's command line.
#include <cstdio>
#include <cstdlib>

#include "client/client_state.h"
#include "platform/os/process.h"

int main(int argc, char* argv[]) {
    const ClientCommandLine line = ParseClientCommandLine(ClientCommandLineText(argc, argv),
                                                          std::getenv(os::kSessionIdEnvName));
    std::printf("sid:%s\nuser:%s\nchannel:%s\nurl:%s\n", line.sessionId.c_str(),
                line.userName.c_str(), line.startChannel.c_str(), line.startUrl.c_str());
    return 0;
}

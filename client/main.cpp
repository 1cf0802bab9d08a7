// qorclient: the store client the service starts with the user's session.
#include "client/client_main.h"
#include "client/client_state.h"

int main(int argc, char** argv) { return RunClient(ClientCommandLineText(argc, argv)); }

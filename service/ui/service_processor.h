// The service's command processor: the login command and the tray's page commands run on
// it, off the window thread. The program starts it at start-up and stops it at shut-down.
#pragma once

#include "core/command_processor.h"

Dispatcher::Processor& ServiceProcessor();

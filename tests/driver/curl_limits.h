// The request limits of the process, shortened by tests that talk to peers that stall.
#pragma once

#include "core/http.h"

// Sets the limits every later request uses; {} puts the defaults back.
void SetCurlTimeoutsForTesting(CurlTimeouts timeouts);
// Lifts the deadline EndCurlTransfersBy set, so later requests run again.
void ClearCurlDeadlineForTesting();

// The benchmarks' name for the shared world with an install folder (tests/common/install_world.h).
#pragma once

#include "tests/common/install_world.h"

namespace client_test {

using Scratch = test_world::InstallWorld;

}  // namespace client_test

// Where the running program's file is.
#pragma once

#include <string>

namespace os {

// The running program's path from /proc/self/exe; empty when it cannot be read.
// After an in-place upgrade replaced the file, the kernel reports the old one as
// "<path> (deleted)": the suffix is dropped, as the path names the new file.
std::string RunningProgramPath();

// The folder of RunningProgramPath, without a trailing '/'; empty when unknown.
std::string RunningProgramFolder();

// The link text without a trailing " (deleted)".
std::string WithoutDeletedSuffix(std::string link);

}  // namespace os

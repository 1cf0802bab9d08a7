// Checks for names that end up as one file or folder name on disk.
#pragma once

#include <string_view>

namespace os {

// True when name is usable as exactly one path component: not empty, not "." or "..",
// no '/' or '\\', no control bytes. Keys, ids and names from outside go through this
// before they become part of a path.
bool IsPlainPathComponent(std::string_view name);

}  // namespace os

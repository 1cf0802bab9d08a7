// The per-user base folders of the XDG base-directory rules.
#pragma once

#include <string>

namespace os {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (HOME from the
// password database when unset). Empty when no home can be found.
std::string ConfigHomeDir();

// $HOME when it is an absolute path, else the home folder of the password database;
// empty when neither is known.
std::string HomeDir();

// $XDG_RUNTIME_DIR when it is an absolute path of an existing folder owned by the
// user, else empty.
std::string RuntimeDir();

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache. Empty when no home can
// be found.
std::string CacheHomeDir();

}  // namespace os

// Autostart entries of the XDG autostart rules: $XDG_CONFIG_HOME/autostart/<name>.desktop.
#pragma once

#include <string>
#include <string_view>

namespace os {

// The autostart folder; empty when no config folder can be found.
std::string AutostartDir();

// One argument of a desktop entry's Exec key, quoted by the desktop-entry rules: in double
// quotes with '"', '`', '$' and '\\' escaped, then the string-level escaping of the
// backslashes, and '%' doubled. Empty when the argument holds control bytes, which an Exec
// line cannot carry.
std::string QuoteExecArgument(std::string_view argument);

// Writes <name>.desktop whose Exec is the quoted program followed by a blank and args
// (written as given). The file is replaced in one step. False when the program path
// cannot be quoted, the name is not a plain component, or the write fails.
bool WriteAutostartEntry(std::string_view name, std::string_view program, std::string_view args);

// Removes <name>.desktop; true when it is gone afterwards.
bool RemoveAutostartEntry(std::string_view name);

}  // namespace os

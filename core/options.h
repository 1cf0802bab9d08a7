// Command-line option parser with process-wide state, as POSIX getopt. It lives in
// namespace qor so that it never mixes with the C library's getopt, optind and optarg.
#pragma once

namespace qor {

// Index of the next argument to read; starts at 1. Setting it to 0 starts over.
extern int optind;
// Argument of the last option, or nullptr. After the end of the options it points to
// the first argument that is not an option, when there is one.
extern char* optarg;

// Returns the next option letter of argv, '?' for a letter not in optstring (or ':') and
// for a missing argument, -1 when the options end. A letter followed by ':' in optstring
// takes an argument: the rest of its group ("-G42") or else the next argument ("-G 42").
// "--" ends the options, as do a lone "-" and any argument that does not start with '-'.
int getopt(int argc, char* const argv[], const char* optstring);

}  // namespace qor

/*
 * Walks argv one option letter per call, keeping its place between calls in optind and in a
 * pointer into the current group. That state is process-wide, so optind must be set to 0 before
 * another argv is read.
 */
#include "core/options.h"

#include <cstring>

namespace qor {

int optind = 1;
char* optarg = nullptr;

namespace {
// Next letter inside the current group ("-sG"), or nullptr between groups.
char* group_pos = nullptr;
}  // namespace

int getopt(int argc, char* const argv[], const char* optstring) {
    if (optind == 0) {
        optind = 1;
        group_pos = nullptr;
    }
    optarg = nullptr;

    if (group_pos == nullptr || *group_pos == '\0') {
        group_pos = nullptr;
        if (optind >= argc || argv[optind] == nullptr) return -1;
        char* arg = argv[optind];
        if (arg[0] != '-' || arg[1] == '\0') {
            optarg = arg;
            return -1;
        }
        ++optind;
        if (std::strcmp(arg, "--") == 0) {
            if (optind < argc) optarg = argv[optind];
            return -1;
        }
        group_pos = arg + 1;
    }

    char letter = *group_pos++;
    // A ':' is ruled out first, since strchr would find it in optstring as an argument marker.
    const char* entry =
        letter == ':' || optstring == nullptr ? nullptr : std::strchr(optstring, letter);
    if (entry == nullptr) return '?';
    if (entry[1] != ':') return letter;
    // With "G:", "-G42" gives "42" here and the group is finished.
    if (*group_pos != '\0') {
        optarg = group_pos;
        group_pos = nullptr;
        return letter;
    }
    group_pos = nullptr;
    if (optind >= argc) return '?';
    optarg = argv[optind++];
    return letter;
}

}  // namespace qor

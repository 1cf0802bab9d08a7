// Prints this machine's device serial text, for the stability test.
#include <cstdio>
#include <string>

#include "service/device_id.h"

int main() {
    std::string text;
    FormatDiskId(text);
    std::printf("%s\n", text.c_str());
    return 0;
}

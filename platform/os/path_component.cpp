/*
 * Refuses the two dot names first, then checks bytes as unsigned, so UTF-8 above 0x7f passes.
 */
#include "platform/os/path_component.h"

namespace os {

bool IsPlainPathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace os

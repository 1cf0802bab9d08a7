// Desktop composition. The window system here has no composition interface for programs
// to call, so it is reported missing, as when the library does not load; callers then
// skip their composition step, as designed for that case.
#pragma once

#include "platform/os/win_types.h"

namespace os {

// The entry points of the composition library; absent here.
struct DwmApi {
    int (*DwmIsCompositionEnabled)(int* enabled) = nullptr;
    int (*DwmSetWindowAttribute)(HWND window, unsigned attribute, const void* value,
                                 unsigned size) = nullptr;
    int (*DwmExtendFrameIntoClientArea)(HWND window, const int margins[4]) = nullptr;
    int (*DwmEnableBlurBehindWindow)(HWND window, const void* blur) = nullptr;
};

// The loaded library's entry points, or null when it is missing (always, here).
const DwmApi* LoadDwmApi();

}  // namespace os

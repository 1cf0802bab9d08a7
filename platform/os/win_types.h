// Opaque handle types shared by the platform layers. A window handle is the
// framework window's own widget pointer; only platform/duilib looks inside it.
#pragma once

#include <cstdint>

typedef struct HWND__* HWND;
typedef std::uintptr_t WPARAM;
typedef std::intptr_t LPARAM;
typedef std::intptr_t LRESULT;

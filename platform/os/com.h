// The component-object runtime that some start-ups initialise: there is none here, so
// initialising succeeds and does nothing.
#pragma once

namespace os {

inline long CoInitialize(void*) { return 0; }
inline void CoUninitialize() {}

}  // namespace os

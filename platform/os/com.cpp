/*
 * Answers the COM start-up calls with S_OK without doing any work, and reports the composition
 * library as missing by null.
 */
#include "platform/os/com.h"

#include "platform/os/dwm.h"

HRESULT CoInitialize(void*) { return S_OK; }

HRESULT CoInitializeEx(void*, std::uint32_t) { return S_OK; }

HRESULT CoInitializeSecurity(void*, std::int32_t, void*, void*, std::uint32_t, std::uint32_t, void*,
                             std::uint32_t, void*) {
    return S_OK;
}

void CoUninitialize() {}

namespace os {

const DwmApi* LoadDwmApi() { return nullptr; }

}  // namespace os

// The component-object runtime's per-thread set-up. Nothing here needs it: the calls
// succeed and do nothing, so the programs keep their start-up and exit steps as designed.
#pragma once

#include <cstdint>

typedef std::int32_t HRESULT;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;

inline constexpr bool SUCCEEDED(HRESULT result) { return result >= 0; }
inline constexpr bool FAILED(HRESULT result) { return result < 0; }

// S_OK; the argument is reserved and ignored.
HRESULT CoInitialize(void* reserved);
// S_OK for either threading model.
HRESULT CoInitializeEx(void* reserved, std::uint32_t flags);
// Process security set-up; S_OK, arguments ignored.
HRESULT CoInitializeSecurity(void* descriptor, std::int32_t auth_services, void* services,
                             void* reserved1, std::uint32_t authn_level, std::uint32_t imp_level,
                             void* auth_list, std::uint32_t capabilities, void* reserved3);
void CoUninitialize();

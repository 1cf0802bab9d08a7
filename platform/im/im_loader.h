// Finding and loading the messaging library, libIM.so in the program's own folder.
#pragma once

#include <string>

#include "platform/im/im_core_sdk.h"

namespace im {

// The running program's folder, from /proc/self/exe, without a trailing '/'; empty when
// it cannot be read.
std::string ProgramFolder();
// ProgramFolder() + "/libIM.so"; empty when the folder is unknown.
std::string ImLibraryPath();

// One loaded copy of the library. Freeing it while an SDK object made by it still
// exists is the caller's fault: Shutdown and Release the SDK first.
class ImLibrary {
public:
    ImLibrary() = default;
    ~ImLibrary() { Free(); }
    ImLibrary(const ImLibrary&) = delete;
    ImLibrary& operator=(const ImLibrary&) = delete;

    // Loads the library at path, which must be absolute (no search of library paths).
    // False, with error() holding the loader's message, when it cannot be loaded.
    bool Load(const std::string& path);
    // The export CreateImCoreSDK, or null (error() then says why).
    CreateImCoreSDKFunction* FindCreateImCoreSDK();
    void Free();

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace im

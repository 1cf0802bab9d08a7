/*
 * Finds the messaging library beside the running program and keeps at most one dlopen handle to
 * it: Load opens an absolute path, FindCreateImCoreSDK looks up the export through that handle,
 * and Free closes it.
 */
#include "platform/im/im_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/os/program_path.h"

namespace im {

std::string ProgramFolder() { return os::RunningProgramFolder(); }

std::string ImLibraryPath() {
    std::string folder = ProgramFolder();
    if (folder.empty()) return {};
    return folder + "/" + kImLibraryFileName;
}

bool ImLibrary::Load(const std::string& path) {
    // The old handle is closed even if the new path is then refused, so SDK objects made from it
    // must already be released.
    Free();
    error_.clear();
    if (path.empty() || path.front() != '/') {
        error_ = "not an absolute library path: " + path;
        return false;
    }
    dlerror();
    // RTLD_NOW makes an unresolved function fail here, not at a later call into the library.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* message = dlerror();
        error_ = message != nullptr ? message : "cannot load " + path;
        return false;
    }
    return true;
}

CreateImCoreSDKFunction* ImLibrary::FindCreateImCoreSDK() {
    if (handle_ == nullptr) return nullptr;
    dlerror();
    void* symbol = dlsym(handle_, kCreateImCoreSDKName);
    if (symbol == nullptr) {
        const char* message = dlerror();
        error_ = message != nullptr ? message : std::string("no ") + kCreateImCoreSDKName;
        return nullptr;
    }
    return reinterpret_cast<CreateImCoreSDKFunction*>(symbol);
}

void ImLibrary::Free() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace im

#include "platform/im/im_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace im {

std::string ProgramFolder() {
    std::array<char, 4096> buffer{};
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
    }
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

std::string ImLibraryPath() {
    std::string folder = ProgramFolder();
    if (folder.empty()) return {};
    return folder + "/" + kImLibraryFileName;
}

bool ImLibrary::Load(const std::string& path) {
    Free();
    error_.clear();
    if (path.empty() || path.front() != '/') {
        error_ = "not an absolute library path: " + path;
        return false;
    }
    dlerror();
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

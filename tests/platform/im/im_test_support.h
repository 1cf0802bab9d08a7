// Shared pieces of the messaging tests: a scratch settings store, the library loaded
// the way programs load it, and a receive callback that records what arrives and
// answers the way the service's module does (Logout on "signed in elsewhere", every
// message text handed back).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings_key.h"
#include "gtest/gtest.h"
#include "platform/im/im_loader.h"

namespace im_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settings of an installation of our own for the test's lifetime.
class ScratchSettings {
public:
    ScratchSettings() {
        std::string pattern = (fs::temp_directory_path() / "qor-im-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
        const char* old = getenv("QOR_REGISTRY_DIR");
        if (old != nullptr) saved_ = old;
        had_ = old != nullptr;
        setenv("QOR_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    }
    ~ScratchSettings() {
        if (had_) {
            setenv("QOR_REGISTRY_DIR", saved_.c_str(), 1);
        } else {
            unsetenv("QOR_REGISTRY_DIR");
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void Set(const std::string& name, const std::string& value) {
        ASSERT_TRUE(SetSettingValue(name, value)) << name;
    }

private:
    fs::path root_;
    std::string saved_;
    bool had_ = false;
};

struct ImEvent {
    int event;
    std::u16string a;
    std::u16string b;
};

class EventLog {
public:
    static EventLog& Instance() {
        static EventLog log;
        return log;
    }

    void Reset(ImCoreSDK* sdk) {
        std::lock_guard<std::mutex> hold(lock_);
        sdk_ = sdk;
        events_.clear();
    }

    static int Callback(int event, const char16_t* a, const char16_t* b) {
        EventLog& log = Instance();
        ImCoreSDK* sdk;
        {
            std::lock_guard<std::mutex> hold(log.lock_);
            sdk = log.sdk_;
            log.events_.push_back({event, a, b});
        }
        if (event == kImEventSignedInElsewhere) {
            if (sdk != nullptr) sdk->Logout();
        } else if (event != kImEventConnected && sdk != nullptr) {
            sdk->FreeString(a);
            sdk->FreeString(b);
        }
        log.changed_.notify_all();
        return 1;
    }

    std::vector<ImEvent> Events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }

    int Count(int event) {
        std::lock_guard<std::mutex> hold(lock_);
        return CountLocked(event);
    }

    // Waits (bounded) until at least n events of that kind arrived.
    bool WaitFor(int event, int n = 1, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, timeout, [&] { return CountLocked(event) >= n; });
    }

private:
    int CountLocked(int event) const {
        int n = 0;
        for (const auto& e : events_) n += e.event == event ? 1 : 0;
        return n;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ImEvent> events_;
    ImCoreSDK* sdk_ = nullptr;
};

// The library from the build's program folder, one SDK object, the recording callback.
class SdkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(library_.Load(QOR_IM_LIBRARY)) << library_.error();
        CreateImCoreSDKFunction* create = library_.FindCreateImCoreSDK();
        ASSERT_NE(create, nullptr) << library_.error();
        create(&sdk_);
        ASSERT_NE(sdk_, nullptr);
        EventLog::Instance().Reset(sdk_);
        ASSERT_TRUE(sdk_->SetCallback(&EventLog::Callback));
    }

    void TearDown() override { ReleaseSdk(); }

    void ReleaseSdk() {
        if (sdk_ == nullptr) return;
        sdk_->Shutdown();
        sdk_->Release();
        EventLog::Instance().Reset(nullptr);
        sdk_ = nullptr;
    }

    bool Login(const std::u16string& user, const std::u16string& password,
               const std::string& server) {
        std::u16string server16(server.begin(), server.end());
        return sdk_->Login(user.c_str(), password.c_str(), server16.c_str(), 1);
    }

    ScratchSettings settings_;
    im::ImLibrary library_;
    ImCoreSDK* sdk_ = nullptr;
};

}  // namespace im_test

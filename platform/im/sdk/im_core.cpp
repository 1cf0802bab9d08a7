// The SDK object behind CreateImCoreSDK: the caller's side of one XMPP session.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "core/settings_key.h"
#include "platform/im/im_core_sdk.h"
#include "platform/im/sdk/xmpp_session.h"
#include "platform/im/sdk/xmpp_text.h"

namespace im {
namespace {

// Every sign-in uses this resource, so a second sign-in of the account anywhere takes
// the session over and this one hears "signed in elsewhere".
constexpr char kResource[] = "qor";

class ImCore final : public ImCoreSDK, private SessionEvents {
public:
    bool SetCallback(ImCallback callback) override {
        callback_ = callback;
        return true;
    }

    void Shutdown() override {
        callback_ = nullptr;
        Logout();
    }

    void Release() override {
        Shutdown();
        // From inside the callback the session's thread still runs on this object, so it
        // cannot go; the SDK's users release it from outside.
        if (InsideCallback()) return;
        std::lock_guard<std::mutex> hold(strings_lock_);
        for (const char16_t* text : strings_) delete[] text;
        strings_.clear();
        delete this;
    }

    bool Login(const char16_t* user, const char16_t* password, const char16_t* server,
               int) override {
        auto user8 = Utf16ToUtf8(user);
        auto password8 = Utf16ToUtf8(password);
        auto server8 = Utf16ToUtf8(server);
        if (!user8 || !password8 || !server8 || password8->empty()) return false;
        if (!IsPlainLocalPart(*user8)) return false;
        auto address = ParseServer(*server8);
        if (!address || InsideCallback()) return false;

        SessionConfig config;
        config.local_part = *user8;
        config.password = *password8;
        config.host = address->host;
        config.port = address->port;
        config.ca_file = GetSettingValue("ca_file");
        // A named CA file that cannot be read must not quietly widen the trust to the
        // system's store.
        if (!config.ca_file.empty() && access(config.ca_file.c_str(), R_OK) != 0) return false;
        config.sender = GetSettingValue("im_sender");
        if (config.sender.empty()) config.sender = address->host;
        config.resource = kResource;

        std::lock_guard<std::mutex> control(control_lock_);
        // The earlier sign-in ends first: two at once would throw each other out.
        StopSession();
        SessionEvents& events = *this;
        auto session = std::make_unique<XmppSession>(std::move(config), events);
        session->Start();
        std::lock_guard<std::mutex> hold(lock_);
        session_ = std::move(session);
        return true;
    }

    void Logout() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!session_) return;
            session_->RequestStop();
            // Inside the callback the thread ends once the callback returns; it is
            // joined by the next Login, Logout or Release.
            if (session_->OnOwnThread()) return;
        }
        std::lock_guard<std::mutex> control(control_lock_);
        StopSession();
    }

    void FreeString(const char16_t* text) override {
        std::lock_guard<std::mutex> hold(strings_lock_);
        if (strings_.erase(text) != 0) delete[] text;
    }

private:
    ~ImCore() = default;

    bool InsideCallback() {
        std::lock_guard<std::mutex> hold(lock_);
        return session_ && session_->OnOwnThread();
    }

    // Takes the session out and stops and joins it outside lock_, so a callback that
    // calls Logout meanwhile does not wait on this thread. Under control_lock_.
    void StopSession() {
        std::unique_ptr<XmppSession> finished;
        {
            std::lock_guard<std::mutex> hold(lock_);
            finished = std::move(session_);
        }
        if (finished) finished->RequestStop();
    }

    void OnConnected() override { Deliver(kImEventConnected, nullptr, nullptr); }
    void OnSignedInElsewhere() override { Deliver(kImEventSignedInElsewhere, nullptr, nullptr); }

    void OnMessage(const std::string& sender, const std::string& body) override {
        auto sender16 = Utf8ToUtf16(sender);
        auto body16 = Utf8ToUtf16(body);
        if (!sender16 || !body16) return;
        Deliver(kImEventMessage, Keep(*sender16), Keep(*body16));
    }

    // A copy the caller hands back through FreeString; left-overs go with Release.
    const char16_t* Keep(const std::u16string& text) {
        auto* copy = new char16_t[text.size() + 1];
        text.copy(copy, text.size());
        copy[text.size()] = 0;
        std::lock_guard<std::mutex> hold(strings_lock_);
        strings_.insert(copy);
        return copy;
    }

    void Deliver(int event, const char16_t* a, const char16_t* b) {
        ImCallback callback = callback_;
        if (callback == nullptr) {
            FreeString(a);
            FreeString(b);
            return;
        }
        callback(event, a != nullptr ? a : u"", b != nullptr ? b : u"");
    }

    std::atomic<ImCallback> callback_{nullptr};
    std::mutex control_lock_;  // orders Login, Logout and Release from outside the callback
    std::mutex lock_;          // session_, held briefly; the session's thread may take it
    std::unique_ptr<XmppSession> session_;
    std::mutex strings_lock_;
    std::set<const char16_t*> strings_;
};

}  // namespace
}  // namespace im

extern "C" __attribute__((visibility("default"))) void CreateImCoreSDK(ImCoreSDK** sdk) {
    if (sdk == nullptr) return;
    *sdk = new (std::nothrow) im::ImCore();
}

// The message centre: the process's messaging module owns the messaging library (libIM.so
// beside the program), shows each message from the portal in the notification popup and
// keeps it in the user's message file.
//
// The module has no window code of its own: the program hands it an IImModuleUi that makes
// the popup and shows the error box (the service's windows), tests hand it recorders.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/im/im_loader.h"
#include "service/message_store.h"

// The notification popup as the module sees it. ShowMessage is called on the messaging
// library's thread and must not wait for the window's thread; Hide may come from any
// thread; Destroy (on the thread that runs the windows) ends the popup, which is not used
// afterwards.
class IRemindPopup {
public:
    virtual void ShowMessage(const std::string& from, const std::string& text, int kind,
                             const std::string& title, const std::string& content,
                             const std::string& link) = 0;
    virtual void Hide() = 0;
    virtual void Destroy() = 0;

protected:
    ~IRemindPopup() = default;
};

// What the module needs of the program's windows.
class IImModuleUi {
public:
    virtual ~IImModuleUi() = default;
    // Makes the popup, created hidden; null when it cannot be made.
    virtual IRemindPopup* CreatePopup() = 0;
    // The box captioned "Error" with the loader's message.
    virtual void ShowError(const std::string& text) = 0;
};

class ImModule {
public:
    static ImModule& Instance();

    // Set by the program before Load; without it there is no popup (and so messages are
    // neither shown nor stored).
    void SetUi(IImModuleUi* ui);
    // The library file to load; the default is libIM.so in the program's folder.
    void SetLibraryPath(const std::string& path);

    // Loads the library, makes the SDK and the popup. False when the messaging library
    // cannot be used; the program goes on without messages.
    bool Load();
    // The user's messages go to that user's file from now on; the SDK signs in to the
    // installation's im_server. False without an SDK or when the SDK refuses.
    bool Login(const std::string& user, const std::string& password);
    // Forgets the loaded messages, hides the popup and signs out.
    void Logout();
    // Stops the SDK, destroys the popup, frees the library.
    void Shutdown();

    bool RemoveMessage(int kind, const std::string& time, const std::string& title);
    bool QueryMessagesOfKind(int kind, std::vector<MessageItem>& list);

    // True between the SDK's "connected" and a logout or a sign-in elsewhere.
    bool connected() const { return connected_.load(); }

    MessageStore& store() { return store_; }
    IRemindPopup* popup() const { return popup_.load(); }
    ImCoreSDK* sdk() const { return sdk_.load(); }

private:
    friend int ImReceiveCallback(int event, const char16_t* a, const char16_t* b);
    ImModule() = default;

    std::unique_ptr<im::ImLibrary> library_;
    std::atomic<ImCoreSDK*> sdk_{nullptr};
    std::atomic<IRemindPopup*> popup_{nullptr};
    MessageStore store_;

    std::atomic<bool> connected_{false};
    std::mutex setup_lock_;
    IImModuleUi* ui_ = nullptr;
    std::string library_path_;
};

// The SDK's receive callback (runs on the SDK's thread).
int ImReceiveCallback(int event, const char16_t* a, const char16_t* b);

// Splits a message text "kind##title##content##[flag##link]". False when it is malformed.
bool ParseImMessage(const std::string& text, int& kind, std::string& title, std::string& content,
                    std::string& link);

// Shows a message in the popup and stores it. False for a malformed text.
bool HandleImMessage(const std::string& from, const std::string& text);

// UTF-8 to UTF-16 and back; text that is not valid gives the empty text.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

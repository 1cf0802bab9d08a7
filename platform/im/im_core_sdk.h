// The instant-messaging SDK as its users see it: one object made by the library's export
// CreateImCoreSDK and reached only through its virtual operations, in this slot order.
//
// The library (libIM.so in the program folder) signs in to the installation's XMPP server
// and calls the receive callback on a thread of its own:
//   kImEventSignedInElsewhere  a second sign-in with the same account ended this one; the
//                              library does not reconnect. Texts a and b are empty.
//   kImEventConnected          signed in and ready to receive. Texts a and b are empty.
//   kImEventMessage            a message from the system sender: a is the sender's bare
//                              address, b the message body. Both must be handed back
//                              through FreeString.
// Texts are NUL-terminated UTF-16.
//
// Login names the account and the server; the library reads the rest from the
// installation's settings key at each Login: ca_file (the CA bundle the server's
// certificate must chain to; empty: the system's store) and im_sender (the one address
// whose messages are delivered; empty: the bare domain of the server). The connection
// always runs TLS with a checked certificate before the password is sent.
#pragma once

inline constexpr int kImEventSignedInElsewhere = 100;
inline constexpr int kImEventConnected = 101;
inline constexpr int kImEventMessage = 102;

// The receive callback: event, text a, text b; the answer is not used by the library.
using ImCallback = int (*)(int event, const char16_t* a, const char16_t* b);

class ImCoreSDK {
public:
    // Stores the receive callback. True: the SDK is ready.
    virtual bool SetCallback(ImCallback callback) = 0;
    // Ends the connection and its thread; no callback runs afterwards.
    virtual void Shutdown() = 0;
    // Shuts down and frees the object; it is not used afterwards.
    virtual void Release() = 0;
    // Starts signing in user (an XMPP local part) with password at server ("host" or
    // "host:port", the installation's im_server); mode is kept for callers and not used.
    // Returns once the attempt runs on the SDK's thread; false when an argument is
    // unusable or this is called from inside the callback. Ends a previous connection.
    virtual bool Login(const char16_t* user, const char16_t* password, const char16_t* server,
                       int mode) = 0;
    // Ends the connection. Safe from inside the callback (the thread then ends after it).
    virtual void Logout() = 0;
    // Frees a text the SDK passed to the callback; other pointers are ignored.
    virtual void FreeString(const char16_t* text) = 0;

protected:
    ~ImCoreSDK() = default;
};

// The library's export: sets *sdk to a new SDK object (left null on failure).
extern "C" {
typedef void CreateImCoreSDKFunction(ImCoreSDK** sdk);
}
inline constexpr char kCreateImCoreSDKName[] = "CreateImCoreSDK";
inline constexpr char kImLibraryFileName[] = "libIM.so";

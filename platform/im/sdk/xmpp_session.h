// One sign-in to the XMPP server on a thread of its own, until it is told to stop, the
// server ends it for a second sign-in, or the first attempt fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace im {

struct SessionConfig {
    std::string local_part;
    std::string password;
    std::string host;  // also the XMPP domain
    unsigned short port = 5222;
    std::string ca_file;  // empty: the system's CA store
    std::string sender;   // bare address whose messages are delivered
    std::string resource;
};

// What the session reports, on its own thread.
class SessionEvents {
public:
    virtual void OnConnected() = 0;
    virtual void OnSignedInElsewhere() = 0;
    virtual void OnMessage(const std::string& sender, const std::string& body) = 0;

protected:
    ~SessionEvents() = default;
};

class XmppSession {
public:
    XmppSession(SessionConfig config, SessionEvents& events);
    ~XmppSession();  // stops and joins, unless on its own thread
    XmppSession(const XmppSession&) = delete;
    XmppSession& operator=(const XmppSession&) = delete;

    void Start();
    // Asks the thread to close the stream and end; returns at once.
    void RequestStop();
    // Waits for the thread; a no-op on the session's own thread.
    void Join();
    bool OnOwnThread() const;

private:
    struct Attempt;
    void Run();
    bool RunAttempt(void* ctx, bool& connected);
    bool WaitBeforeRetry(int seconds);
    // Ends the thread's wait for the server early, when the wake signal could be set up.
    void WakeThread();

    SessionConfig config_;
    SessionEvents& events_;
    std::thread thread_;
    std::atomic<std::thread::id> owner_{};  // set by the thread itself as it starts
    std::atomic<bool> stop_{false};
    bool wakeable_ = false;
    bool ended_ = false;  // under wait_lock_
    std::mutex wait_lock_;
    std::condition_variable wake_;
};

}  // namespace im

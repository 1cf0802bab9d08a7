#include "platform/im/sdk/xmpp_session.h"

#include <pthread.h>
#include <signal.h>
#include <strophe.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/im/sdk/xmpp_text.h"

namespace im {

namespace {

using Clock = std::chrono::steady_clock;

// How long one turn of the event loop may wait for the server. A stop request interrupts the
// wait (see the wake signal below), so the turn is long; without that signal a stop waits for
// the turn to end. A closing stream is watched more often.
constexpr unsigned long kLoopSliceMs = 30000;
constexpr unsigned long kUnwakeableSliceMs = 1000;
constexpr unsigned long kClosingSliceMs = 100;
// How often a waiting Join repeats the wake-up, in case it came just before the wait began.
constexpr auto kWakeRepeat = std::chrono::milliseconds(50);
// How long a closing stream may take before the socket is dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(1);
constexpr int kMaxRetrySeconds = 60;
constexpr char kReadyId[] = "qor-ready";

std::once_flag g_strophe_init;

// The signal that ends the session thread's wait in the library's select() early (it returns
// EINTR, and the loop looks at the stop flag). Its handler does nothing. Used only when the
// program left the signal at its default (ignored) disposition, so no handler of anyone
// else's is ever called by it.
constexpr int kWakeSignal = SIGURG;
void OnWakeSignal(int) {}

bool InstallWakeSignal() {
    static const bool installed = [] {
        struct sigaction current {};
        if (sigaction(kWakeSignal, nullptr, &current) != 0) return false;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
            return current.sa_handler == &OnWakeSignal;
        }
        struct sigaction wake {};
        wake.sa_handler = &OnWakeSignal;
        sigemptyset(&wake.sa_mask);
        wake.sa_flags = 0;  // no SA_RESTART (select() is never restarted anyway)
        return sigaction(kWakeSignal, &wake, nullptr) == 0;
    }();
    return installed;
}

}  // namespace

struct XmppSession::Attempt {
    XmppSession* session;
    xmpp_ctx_t* ctx;
    bool ended = false;
    bool established = false;
    bool conflict = false;

    static void OnConnection(xmpp_conn_t* conn, xmpp_conn_event_t event, int,
                             xmpp_stream_error_t* error, void* data) {
        auto* self = static_cast<Attempt*>(data);
        if (event == XMPP_CONN_CONNECT) {
            // libstrophe refuses plain streams with MANDATORY_TLS; this only guards that.
            if (!xmpp_conn_is_secured(conn)) {
                xmpp_disconnect(conn);
                return;
            }
            xmpp_handler_add(conn, &Attempt::OnStanzaMessage, nullptr, "message", nullptr, self);
            xmpp_stanza_t* presence = xmpp_presence_new(self->ctx);
            xmpp_send(conn, presence);
            xmpp_stanza_release(presence);
            // The server answers in order, so once this answer arrives the presence above
            // is in place and messages to the account reach this session.
            xmpp_stanza_t* iq = xmpp_iq_new(self->ctx, "get", kReadyId);
            xmpp_stanza_t* query = xmpp_stanza_new(self->ctx);
            xmpp_stanza_set_name(query, "query");
            xmpp_stanza_set_ns(query, "jabber:iq:roster");
            xmpp_stanza_add_child(iq, query);
            xmpp_stanza_release(query);
            xmpp_id_handler_add(conn, &Attempt::OnReady, kReadyId, self);
            xmpp_send(conn, iq);
            xmpp_stanza_release(iq);
            return;
        }
        if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL) {
            if (error != nullptr && error->type == XMPP_SE_CONFLICT) self->conflict = true;
            self->ended = true;
        }
    }

    static int OnReady(xmpp_conn_t*, xmpp_stanza_t*, void* data) {
        auto* self = static_cast<Attempt*>(data);
        self->established = true;
        if (!self->session->stop_) self->session->events_.OnConnected();
        return 0;
    }

    static int OnStanzaMessage(xmpp_conn_t*, xmpp_stanza_t* stanza, void* data) {
        auto* self = static_cast<Attempt*>(data);
        if (self->session->stop_) return 1;
        const char* type = xmpp_stanza_get_type(stanza);
        if (type != nullptr &&
            (std::strcmp(type, "error") == 0 || std::strcmp(type, "groupchat") == 0)) {
            return 1;
        }
        const char* from = xmpp_stanza_get_from(stanza);
        if (from == nullptr) return 1;
        // Only the system sender is heard: anyone else could inject notices whose links
        // the program opens.
        std::string sender = BareAddress(from);
        if (sender != self->session->config_.sender) return 1;
        char* body = xmpp_message_get_body(stanza);
        if (body == nullptr) return 1;
        std::string text(body);
        xmpp_free(self->ctx, body);
        self->session->events_.OnMessage(sender, text);
        return 1;
    }
};

XmppSession::XmppSession(SessionConfig config, SessionEvents& events)
    : config_(std::move(config)), events_(events) {
    config_.sender = BareAddress(config_.sender);
}

XmppSession::~XmppSession() {
    RequestStop();
    Join();
    if (thread_.joinable()) thread_.detach();
}

void XmppSession::Start() {
    std::call_once(g_strophe_init, [] { xmpp_initialize(); });
    wakeable_ = InstallWakeSignal();
    thread_ = std::thread([this] {
        Run();
        std::lock_guard<std::mutex> hold(wait_lock_);
        ended_ = true;
        wake_.notify_all();
    });
}

void XmppSession::WakeThread() {
    if (wakeable_ && thread_.joinable() && !OnOwnThread()) {
        pthread_kill(thread_.native_handle(), kWakeSignal);
    }
}

void XmppSession::RequestStop() {
    {
        std::lock_guard<std::mutex> hold(wait_lock_);
        stop_ = true;
    }
    wake_.notify_all();
    WakeThread();
}

void XmppSession::Join() {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    if (stop_) {
        // A wake-up that came just before the thread began to wait is lost: repeat it.
        std::unique_lock<std::mutex> hold(wait_lock_);
        while (!wake_.wait_for(hold, kWakeRepeat, [this] { return ended_; })) {
            hold.unlock();
            WakeThread();
            hold.lock();
        }
    }
    thread_.join();
}

bool XmppSession::OnOwnThread() const { return owner_.load() == std::this_thread::get_id(); }

bool XmppSession::WaitBeforeRetry(int seconds) {
    std::unique_lock<std::mutex> hold(wait_lock_);
    return !wake_.wait_for(hold, std::chrono::seconds(seconds), [this] { return stop_.load(); });
}

bool XmppSession::RunAttempt(void* ctx_pointer, bool& connected) {
    auto* ctx = static_cast<xmpp_ctx_t*>(ctx_pointer);
    Attempt attempt{this, ctx};
    xmpp_conn_t* conn = xmpp_conn_new(ctx);
    if (conn == nullptr) return false;
    xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
    std::string jid = config_.local_part + "@" + config_.host + "/" + config_.resource;
    xmpp_conn_set_jid(conn, jid.c_str());
    xmpp_conn_set_pass(conn, config_.password.c_str());
    if (!config_.ca_file.empty()) xmpp_conn_set_cafile(conn, config_.ca_file.c_str());
    xmpp_conn_set_sockopt_callback(conn, xmpp_sockopt_cb_keepalive);

    if (xmpp_connect_client(conn, config_.host.c_str(), config_.port, &Attempt::OnConnection,
                            &attempt) != XMPP_EOK) {
        xmpp_conn_release(conn);
        return false;
    }
    bool closing = false;
    Clock::time_point give_up;
    while (!attempt.ended) {
        if (stop_ && !closing) {
            closing = true;
            give_up = Clock::now() + kCloseTimeout;
            xmpp_disconnect(conn);
        }
        if (closing && Clock::now() > give_up) break;
        xmpp_run_once(ctx, closing     ? kClosingSliceMs
                           : wakeable_ ? kLoopSliceMs
                                       : kUnwakeableSliceMs);
    }
    connected = attempt.established;
    xmpp_conn_release(conn);
    return attempt.conflict;
}

void XmppSession::Run() {
    owner_ = std::this_thread::get_id();
    // A write to a socket the server has already closed must fail with EPIPE, not end the
    // program: the TLS layer writes with plain write(). Every socket call of the session
    // runs on this thread, so blocking the signal here is enough.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    // Warnings and errors only: the debug level writes every stanza, the password's
    // SASL exchange included.
    xmpp_log_t* log =
        std::getenv("QOR_IM_TRACE") != nullptr ? xmpp_get_default_logger(XMPP_LEVEL_WARN) : nullptr;
    xmpp_ctx_t* ctx = xmpp_ctx_new(nullptr, log);
    if (ctx == nullptr) return;
    bool ever_connected = false;
    int retry_seconds = 1;
    while (!stop_) {
        bool connected = false;
        if (RunAttempt(ctx, connected)) {
            // Signed in elsewhere: reconnecting would only throw the other sign-in out.
            if (!stop_) events_.OnSignedInElsewhere();
            break;
        }
        if (connected) {
            ever_connected = true;
            retry_seconds = 1;
        }
        // A first attempt that fails (no server, refused certificate, wrong password) is
        // not repeated; a lost session is, with growing pauses.
        if (stop_ || !ever_connected || !WaitBeforeRetry(retry_seconds)) break;
        retry_seconds = std::min(retry_seconds * 2, kMaxRetrySeconds);
    }
    xmpp_ctx_free(ctx);
}

}  // namespace im

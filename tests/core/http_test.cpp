/*
 * Tests the HTTP client of core/http.h over real loopback connections. PeerServer starts a Python
 * peer and learns its port from the peer's output; HttpTest shares one plain peer across its
 * suite, and HttpsTest one with a certificate made by openssl during set-up. Tests hand CurlGet
 * and CurlPost a Reply whose pointer starts at a marker, which tells a failed transfer (pointer
 * untouched) from an empty body (pointer null). The CurlCallbacks tests call the buffer functions
 * directly, without a server. Timeouts, the deadline and the CA file outlast the test that sets
 * them, so they are put back afterwards.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_key.h"
#include "foundation_env.h"
#include "tests/driver/curl_limits.h"

// Passed to posix_spawnp so that python3 and openssl run with the environment of the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Builds the null-terminated pointer array that the spawn calls expect. The pointers lead into
// args, so args must stay alive and unchanged while the result is in use; the non-const reference
// also keeps temporaries from being passed.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs a program to its end, output discarded; true when it exits with 0.
bool RunProgram(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto argv = Argv(args);
    // Returns an error number directly instead of setting errno, and looks the program up in PATH.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A program ended by a signal has no exit code, so WIFEXITED has to be asked first.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The test peer http_peer.py, listening on an ephemeral port of 127.0.0.1. It
// stops when its standard input closes, so it never outlives the test.
class PeerServer {
public:
    // Does not report failure itself: whatever goes wrong leaves port_ at 0, which the fixtures
    // check in SetUp.
    explicit PeerServer(std::vector<std::string> extra = {}) {
        int in[2];
        int out[2];
        // Close-on-exec matters for the stop signal: if another child inherited the write end of
        // this pipe, closing it here would not give the peer EOF.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> args = {"python3", QOR_HTTP_PEER_SCRIPT};
        args.insert(args.end(), extra.begin(), extra.end());
        auto argv = Argv(args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // With the parent's copy closed, a peer that dies before printing its port gives EOF at
        // once instead of using up the whole wait in ReadPort.
        close(out[1]);
        // Held open for the life of the object, because closing it is what tells the peer to stop.
        stdin_ = in[1];
        if (pid_ > 0) port_ = ReadPort(out[0]);
        close(out[0]);
    }

    ~PeerServer() {
        // Has to come before the wait below, since the peer runs until it sees this EOF.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ <= 0) return;
        // Gives the peer 500 rounds of 10 ms, about 5 s, to leave by itself before it is killed.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        // Reaps the killed process so that no zombie is left behind.
        waitpid(pid_, nullptr, 0);
    }

    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Waits up to 20 s for the peer's first line and takes the number after "PORT ": the line
    // "PORT 40123" gives 40123. A timeout, EOF or a different line gives 0.
    static int ReadPort(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Polling in steps of 100 ms lets the loop look at the deadline even when the peer
            // prints nothing.
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[64];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            line.append(chunk, static_cast<size_t>(n));
        }
        if (line.rfind("PORT ", 0) != 0) return 0;
        // Skips the 5 characters of "PORT "; atoi stops at the newline.
        return std::atoi(line.c_str() + 5);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
    // The socket is bound but never listens, so it serves only to get a number from the system.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 here, which asks the system to pick a free port; getsockname then tells
    // which one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Requests in these tests must not be sent to a proxy of the environment.
void ClearProxyEnvironment() {
    // libcurl looks at these variables, in several spellings, whenever no proxy is set explicitly.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);
    }
}

// A reply pointer as callers prepare it, so that "left untouched" can be seen.
struct Reply {
    // Its address is the "not written" value. A null pointer could not serve for that, because a
    // successful request with an empty body sets the pointer to null.
    char marker = 0;
    char* data = &marker;
    ~Reply() {
        // The marker is part of this object and must not be freed, while a reply buffer came from
        // malloc and belongs to the caller. As data may point into the object itself, a Reply must
        // not be copied.
        if (data != &marker) std::free(data);
    }
    bool untouched() const { return data == &marker; }
    std::string text(uint32_t length) const {
        // Built from a length, so NUL bytes inside the reply are kept.
        return data && data != &marker ? std::string(data, length) : std::string();
    }
};

// Starting Python for each test would be slow, so one peer serves the suite. Its request counts
// therefore carry over from test to test, and tests compare differences instead of absolute
// numbers.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Done before any request and before a test starts threads, as changing the environment is
        // not thread-safe.
        ClearProxyEnvironment();
        server_ = new PeerServer();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_GT(server_->port(), 0) << "test peer did not start"; }
    // Takes back a CA file set by a test, also when that test stopped early at a failed ASSERT.
    void TearDown() override { SetCurlCaFile(std::nullopt); }

    static std::string Url(const std::string& path) { return server_->Url("http", path); }

    static PeerServer* server_;
};

PeerServer* HttpTest::server_ = nullptr;

TEST_F(HttpTest, GetReturnsTheWholeReplyAsText) {
    std::string big;
    // Runs through all byte values, NUL included, so a reply handled as a C string would come out
    // short at its very first byte.
    for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i % 256));
    struct Case {
        const char* path;
        std::string body;
    } cases[] = {
        {"/hello", "hello world"},      {"/agent", "Qel-Browser/v1.0"},
        {"/redirect", "hello world"},    // redirects are followed
        {"/no/such/page", "not found"},  // the status is not examined
        {"/big?n=300000", big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply;
        uint32_t length = CurlGet(Url(c.path).c_str(), &reply.data);
        ASSERT_EQ(length, c.body.size());
        ASSERT_NE(reply.data, nullptr);
        EXPECT_EQ(reply.text(length), c.body);
        // The NUL lies behind the counted length, so text replies can be used as C strings.
        EXPECT_EQ(reply.data[length], '\0');
    }
}

TEST_F(HttpTest, GetOfAnEmptyBodyGivesZeroAndNoReply) {
    Reply reply;
    EXPECT_EQ(CurlGet(Url("/empty").c_str(), &reply.data), 0u);
    // Null, not the marker: the transfer succeeded and there was nothing to hand over.
    EXPECT_EQ(reply.data, nullptr);
}

TEST_F(HttpTest, FailedTransfersLeaveTheReplyUnset) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/hello";
    // Four ways to fail: no listener, a body that ends too early, redirects without end, and a
    // port above the limit of 65535.
    for (const std::string& url :
         {refused, Url("/truncated"), Url("/loop"), std::string("http://127.0.0.1:99999/")}) {
        SCOPED_TRACE(url);
        Reply get;
        // CurlGet gives 0 for a failure and for an empty body alike, so only the pointer tells
        // them apart. CurlPost has a failure value of its own.
        EXPECT_EQ(CurlGet(url.c_str(), &get.data), 0u);
        EXPECT_TRUE(get.untouched());
        Reply post;
        EXPECT_EQ(CurlPost(url.c_str(), "json={}", &post.data), kCurlPostFailed);
        EXPECT_TRUE(post.untouched());
    }
    EXPECT_EQ(kCurlPostFailed, static_cast<uint32_t>(-1));
}

TEST_F(HttpTest, PostSendsTheBodyExactlyAsGiven) {
    // Covers characters that form encoding would alter (&, =, +, %20), raw UTF-8 bytes and a
    // longer body. CurlPost gets no length, so a body ends at its first NUL.
    const std::string bodies[] = {
        "json={\"cmd\":\"login\",\"data\":{\"name\":\"a b&c=d+e%20\"}}",
        "json=\xE4\xB8\xAD\xE6\x96\x87 \\u00e4",
        std::string(5000, 'x'),
    };
    for (const std::string& body : bodies) {
        Reply reply;
        uint32_t length = CurlPost(Url("/echo").c_str(), body.c_str(), &reply.data);
        ASSERT_EQ(length, body.size());
        EXPECT_EQ(reply.text(length), body);
    }
}

TEST_F(HttpTest, PostUsesTheDefaultFormTypeAndOurAgent) {
    Reply reply;
    uint32_t length = CurlPost(Url("/post-info").c_str(), "json={}", &reply.data);
    // The length of 7 is that of "json={}", without its terminating NUL.
    EXPECT_EQ(reply.text(length),
              "type=application/x-www-form-urlencoded;length=7;agent=Qel-Browser/v1.0");
}

TEST_F(HttpTest, PostWithAnEmptyReplyGivesZeroAndNoReply) {
    Reply reply;
    EXPECT_EQ(CurlPost(Url("/echo").c_str(), "", &reply.data), 0u);
    EXPECT_EQ(reply.data, nullptr);
}

// How many requests for `path` have reached the peer.
int Arrived(const std::string& url_of_count) {
    // Asks the peer for its counter with a GET of its own, which does not disturb a count kept for
    // another path. A failed request gives -1, so it cannot pass for a count of zero.
    Reply reply;
    const uint32_t length = CurlGet(url_of_count.c_str(), &reply.data);
    return length == 0 ? -1 : std::atoi(reply.text(length).c_str());
}

// A kept connection that closes without an answer makes libcurl send the request again:
// a POST must never ride on one, however many requests this thread made to the server.
TEST_F(HttpTest, APostReachesTheServerOnceWhenTheServerDropsIt) {
    const std::string count = Url("/count?path=/drop");
    // Earlier GETs and POSTs on this thread give the client connections it could keep, which is
    // the situation in which a repeated send would happen.
    for (int i = 0; i < 3; ++i) {
        Reply hello;
        ASSERT_EQ(CurlGet(Url("/hello").c_str(), &hello.data), 11u);
    }
    for (int i = 0; i < 3; ++i) {
        Reply echo;
        ASSERT_EQ(CurlPost(Url("/echo").c_str(), "json={}", &echo.data), 7u);
    }
    const int before = Arrived(count);
    ASSERT_GE(before, 0);
    for (int i = 1; i <= 3; ++i) {
        Reply dropped;
        EXPECT_EQ(CurlPost(Url("/drop").c_str(), "json={}", &dropped.data), kCurlPostFailed);
        EXPECT_TRUE(dropped.untouched());
        // One more per round, exactly: a resend would add 2, and a request that never got there
        // would add 0.
        EXPECT_EQ(Arrived(count), before + i);
        // A successful POST between the dropped ones offers a fresh connection for reuse before
        // the next round.
        Reply echo;
        EXPECT_EQ(CurlPost(Url("/echo").c_str(), "json={}", &echo.data), 7u);
    }
}

TEST_F(HttpTest, RequestsRunOnManyThreadsWhileTheGlobalStateIsCycled) {
    std::atomic<bool> done{false};
    // The updater's pattern (set-up and release around a request) on one thread
    // must not pull the state from under requests on others.
    std::thread cycler([&] {
        // Cycles without pause until the workers are done, so that set-up and release fall into as
        // many moments of a request as possible.
        while (!done) {
            CurlGlobalInit();
            CurlGlobalCleanup();
        }
    });
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                Reply reply;
                // 11 is the length of "hello world". The workers only count successes, and the
                // total is checked once on the main thread.
                if (CurlGet(Url("/hello").c_str(), &reply.data) == 11 &&
                    reply.text(11) == "hello world") {
                    ++good;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Set only after the workers have been joined, so the cycling covers their whole run; joining
    // the cycler first would never end.
    done = true;
    cycler.join();
    EXPECT_EQ(good.load(), 6 * 15);
}

TEST(CurlCallbacks, ReplyPiecesEndAsOneBlockWithNul) {
    CurlBuffer buffer;
    const char* pieces[] = {"abc", "def", "ghij"};
    for (const char* piece : pieces) {
        size_t n = std::strlen(piece);
        // A write callback has to return the number of bytes it was given; libcurl takes any other
        // number as an error and ends the transfer.
        EXPECT_EQ(CurlWriteToBuffer(const_cast<char*>(piece), 1, n, &buffer), n);
    }
    ASSERT_EQ(buffer.size, 10u);
    // Compares 11 bytes to include the NUL, which size (3 + 3 + 4 = 10) does not count.
    EXPECT_EQ(std::string(buffer.data, 11), std::string("abcdefghij\0", 11));
    std::free(buffer.data);
}

TEST(CurlCallbacks, ReplyThatWouldOverflowItsLengthFails) {
    char byte = 'x';
    // Pretends that almost 4 GiB have already arrived. Adding 8 bytes to UINT32_MAX - 3 would wrap
    // a 32-bit length round to 4.
    CurlBuffer buffer{&byte, UINT32_MAX - 3};
    char piece[8] = {};
    EXPECT_EQ(CurlWriteToBuffer(piece, 1, sizeof piece, &buffer), 0u);
    // The refusal must come before any realloc: data points to a variable on the stack, which must
    // not be passed to the allocator, and the old buffer stays as it was.
    EXPECT_EQ(buffer.data, &byte);
    EXPECT_EQ(buffer.size, UINT32_MAX - 3);
    // Here the product of size and count does not fit in size_t, so the multiplication itself has
    // to be guarded, not just the sum.
    EXPECT_EQ(CurlWriteToBuffer(piece, SIZE_MAX / 2, 4, &buffer), 0u);
}

TEST(CurlCallbacks, BodyIsHandedOverAsWholeAsTheBufferAllows) {
    const std::string body(100000, 'b');
    CurlBodyCursor cursor{body.data(), static_cast<uint32_t>(body.size())};
    std::vector<char> out(65536);
    // A buffer without room takes nothing, and the cursor must not move; the full body compared
    // below shows that nothing was lost.
    EXPECT_EQ(CurlReadBody(out.data(), 1, 0, &cursor), 0u);
    std::string sent;
    int calls = 0;
    // A result of 0 means the body is finished and ends the loop without being counted. The 100000
    // bytes go out as 65536 and then 34464, hence two calls.
    for (size_t n; (n = CurlReadBody(out.data(), 1, out.size(), &cursor)) != 0; ++calls) {
        sent.append(out.data(), n);
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(sent, body);
    EXPECT_EQ(cursor.remaining, 0u);
}

TEST_F(HttpTest, ReplyPastSixteenMebibytesFailsTheTransfer) {
    // The two sizes sit on either side of the limit: exactly kCurlMaxReply is still accepted, and
    // one byte more fails the transfer as a whole instead of cutting the reply.
    struct Case {
        uint32_t size;
        bool taken;
    } cases[] = {{kCurlMaxReply, true}, {kCurlMaxReply + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string url = Url("/big?n=" + std::to_string(c.size));
        Reply get;
        EXPECT_EQ(CurlGet(url.c_str(), &get.data), c.taken ? c.size : 0u);
        EXPECT_EQ(get.untouched(), !c.taken);
        Reply post;
        // The same limit holds for POST, only with its own failure value.
        EXPECT_EQ(CurlPost(url.c_str(), "json={}", &post.data), c.taken ? c.size : kCurlPostFailed);
    }
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreFetchedAlsoThroughRedirects) {
    const std::string local = "file:///etc/hostname";
    // The first three name another scheme directly, the last two reach one through a redirect from
    // an http page, because libcurl restricts first requests and redirects separately.
    const std::string urls[] = {
        local,
        "dict://127.0.0.1:" + std::to_string(server_->port()) + "/d:word",
        "gopher://127.0.0.1:" + std::to_string(server_->port()) + "/",
        Url("/to?url=" + local),
        Url("/to?url=dict://127.0.0.1:" + std::to_string(server_->port()) + "/d:word"),
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        Reply get;
        EXPECT_EQ(CurlGet(url.c_str(), &get.data), 0u);
        EXPECT_TRUE(get.untouched());
        Reply post;
        EXPECT_EQ(CurlPost(url.c_str(), "json={}", &post.data), kCurlPostFailed);
        EXPECT_TRUE(post.untouched());
    }
    // An http redirect to http is still followed.
    Reply ok;
    // The counterpart to the refusals: without it the test would also pass if redirects were not
    // followed at all.
    EXPECT_EQ(CurlGet(Url("/to?url=" + Url("/hello")).c_str(), &ok.data), 11u);
}

TEST_F(HttpTest, StalledOrSilentServerIsLeftAfterTheStallTime) {
    // libcurl judges the speed over a few seconds: these peers send (next to)
    // nothing, so the 1 s stall time is what ends them.
    SetCurlTimeoutsForTesting({15, 1});
    // One peer path per kind of stuck server; GET and POST are timed separately.
    for (const char* path : {"/stall", "/silent"}) {
        SCOPED_TRACE(path);
        auto start = std::chrono::steady_clock::now();
        Reply get;
        EXPECT_EQ(CurlGet(Url(path).c_str(), &get.data), 0u);
        EXPECT_TRUE(get.untouched());
        // Well below the 15 s of the first bound, so only the stall time can have ended the
        // request this early.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        start = std::chrono::steady_clock::now();
        Reply post;
        EXPECT_EQ(CurlPost(Url(path).c_str(), "", &post.data), kCurlPostFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // Default values put the normal bounds back for the tests that follow.
    SetCurlTimeoutsForTesting({});
}

// A program's end sets a deadline for its requests: transfers stuck on a silent or stalled
// server end when it passes, long before their own bounds, and later ones fail at once;
// until it passes requests work as before.
TEST_F(HttpTest, TheEndsDeadlineAbortsRunningTransfersAndRefusesLaterOnes) {
    // Bounds that would hold these transfers for a minute.
    SetCurlTimeoutsForTesting({60, 60, 60});
    // Counts finished transfers across the four threads, which lets the main thread check that
    // none has ended before the deadline is set.
    std::atomic<int> ended{0};
    std::vector<std::thread> requests;
    for (const char* path : {"/stall", "/silent"}) {
        // The url is copied into the lambda because path changes with the loop, while ended is
        // shared by reference and lives until the threads have been joined.
        requests.emplace_back([&ended, url = Url(path)] {
            Reply get;
            EXPECT_EQ(CurlGet(url.c_str(), &get.data), 0u);
            EXPECT_TRUE(get.untouched());
            ++ended;
        });
        requests.emplace_back([&ended, url = Url(path)] {
            Reply post;
            EXPECT_EQ(CurlPost(url.c_str(), "x=1", &post.data), kCurlPostFailed);
            ++ended;
        });
    }
    // Every transfer is under way (they hold their connections) before the deadline is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // If a transfer had already failed for another reason, the rest of the test would prove
    // nothing about the deadline.
    EXPECT_EQ(ended.load(), 0);
    const auto start = std::chrono::steady_clock::now();
    EndCurlTransfersBy(start + std::chrono::milliseconds(500));
    Reply before;
    // Sent within the 500 ms that are left, so a deadline that is set but has not passed must not
    // refuse it.
    EXPECT_EQ(CurlGet(Url("/hello").c_str(), &before.data), 11u) << "before the deadline";
    // A later deadline does not put the earlier one off.
    EndCurlTransfersBy(start + std::chrono::seconds(60));
    for (std::thread& request : requests) request.join();
    EXPECT_EQ(ended.load(), 4);
    // Far below the 60 s of both the timeouts and the second deadline, so only the first deadline
    // can have ended the transfers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    const auto after = std::chrono::steady_clock::now();
    Reply get;
    // The same address worked a moment ago, so the refusal comes from the deadline that has now
    // passed.
    EXPECT_EQ(CurlGet(Url("/hello").c_str(), &get.data), 0u);
    EXPECT_TRUE(get.untouched());
    Reply post;
    EXPECT_EQ(CurlPost(Url("/hello").c_str(), "", &post.data), kCurlPostFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - after, std::chrono::seconds(5));

    // The deadline would otherwise go on refusing the requests of later tests in this process; the
    // last request shows that it is gone.
    ClearCurlDeadlineForTesting();
    SetCurlTimeoutsForTesting({});
    Reply again;
    EXPECT_EQ(CurlGet(Url("/hello").c_str(), &again.data), 11u);
}

// A server that drips its reply fast enough for the stall guard: the total time bound (the
// setting "http_timeout", or the tests' own) ends the request.
TEST_F(HttpTest, DrippingServerIsLeftAfterTheTotalTime) {
    // One way to set the total time bound. The other two bounds are the same in both cases and too
    // long to explain an early end.
    struct Case {
        const char* label;
        CurlTimeouts timeouts;
        const char* setting;  // "http_timeout", or nullptr
    };
    // The third number is the total bound in seconds. In the second case it is 0, which leaves the
    // choice to the "http_timeout" setting. The order matters, as that setting stays stored once
    // written.
    const Case cases[] = {
        {"the caller's bound", {15, 5, 1}, nullptr},
        {"the installation's setting", {15, 5, 0}, "1"},
    };
    // Must exist before SetSettingValue is called, so that the setting goes into the scratch
    // world.
    test_world::Scratch env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetCurlTimeoutsForTesting(c.timeouts);
        if (c.setting) ASSERT_TRUE(SetSettingValue("http_timeout", c.setting));
        // 40 bytes at 4 bytes/s would take 10 s.
        auto start = std::chrono::steady_clock::now();
        Reply get;
        EXPECT_EQ(CurlGet(Url("/drip?n=40").c_str(), &get.data), 0u);
        EXPECT_TRUE(get.untouched());
        // Less than the 10 s the full reply needs, with room above the bound of 1 s for a slow
        // machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        start = std::chrono::steady_clock::now();
        Reply post;
        EXPECT_EQ(CurlPost(Url("/drip?n=40").c_str(), "", &post.data), kCurlPostFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // A reply that ends within the bound still arrives.
        Reply short_reply;
        // One byte at 4 bytes/s fits into the bound of 1 s, so a short reply is not cut off.
        EXPECT_EQ(CurlGet(Url("/drip?n=1").c_str(), &short_reply.data), 1u);
    }
    SetCurlTimeoutsForTesting({});
}

// HTTPS against a server whose certificate a CA made for this test signed.
class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ClearProxyEnvironment();
        char pattern[] = "/tmp/qor-https-XXXXXX";
        // mkdtemp replaces the XXXXXX in the array itself, which is why pattern is a writable
        // array and holds the real name afterwards.
        if (!mkdtemp(pattern)) return;
        // Set before anything else can fail, so that TearDownTestSuite removes the folder even
        // when set-up stops halfway.
        dir_ = new fs::path(pattern);
        // The server's certificate is signed by "ca"; "other-ca" is an equally valid authority
        // that did not sign it, for the refusal test.
        if (!MakeCa("ca") || !MakeCa("other-ca")) return;
        std::ofstream(Path("server.ext")) << "subjectAltName=IP:127.0.0.1\n"
                                             "basicConstraints=CA:FALSE\n"
                                             "keyUsage=critical,digitalSignature\n"
                                             "extendedKeyUsage=serverAuth\n";
        if (!RunProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Path("server.key"),
                         "-out", Path("server.csr"), "-subj", "/CN=127.0.0.1"}) ||
            !RunProgram({"openssl", "x509", "-req", "-in", Path("server.csr"), "-CA",
                         Path("ca.pem"), "-CAkey", Path("ca.key"), "-CAcreateserial", "-days", "2",
                         "-extfile", Path("server.ext"), "-out", Path("server.pem")})) {
            // Leaves server_ null, which SetUp reports as a certificate problem, apart from a peer
            // that did not start.
            return;
        }
        server_ = new PeerServer({"--cert", Path("server.pem"), "--key", Path("server.key")});
    }
    static void TearDownTestSuite() {
        // The peer goes first, since its certificate and key lie in the folder deleted next.
        delete server_;
        server_ = nullptr;
        if (dir_) {
            std::error_code ec;
            fs::remove_all(*dir_, ec);
            delete dir_;
            dir_ = nullptr;
        }
    }
    // Runs before each test, because a failure in the static set-up could not name its cause
    // there.
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "test certificates could not be made";
        ASSERT_GT(server_->port(), 0) << "test peer did not start";
    }
    void TearDown() override { SetCurlCaFile(std::nullopt); }

    static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
    // Makes a self-signed certificate and its key as name.pem and name.key. It needs dir_ to be
    // set, as Path builds on it.
    static bool MakeCa(const std::string& name) {
        return RunProgram({"openssl",
                           "req",
                           "-x509",
                           "-newkey",
                           "ec",
                           "-pkeyopt",
                           "ec_paramgen_curve:prime256v1",
                           "-nodes",
                           "-keyout",
                           Path(name + ".key"),
                           "-out",
                           Path(name + ".pem"),
                           "-days",
                           "2",
                           "-subj",
                           "/CN=Qor test " + name,
                           "-addext",
                           "basicConstraints=critical,CA:TRUE",
                           "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
    }

    static fs::path* dir_;
    static PeerServer* server_;
};

fs::path* HttpsTest::dir_ = nullptr;
PeerServer* HttpsTest::server_ = nullptr;

TEST_F(HttpsTest, ServerSignedByTheConfiguredCaIsAccepted) {
    // Certificate checks stay on: the test adds its own CA instead of switching them off.
    SetCurlCaFile(Path("ca.pem"));
    Reply get;
    uint32_t length = CurlGet(server_->Url("https", "/hello").c_str(), &get.data);
    EXPECT_EQ(get.text(length), "hello world");
    Reply post;
    length = CurlPost(server_->Url("https", "/echo").c_str(), "json={}", &post.data);
    EXPECT_EQ(post.text(length), "json={}");
}

TEST_F(HttpsTest, InstallationCaFileSettingIsTheBundleByDefault) {
    test_world::Scratch env;
    SetCurlCaFile(std::nullopt);
    Reply refused;
    // Refused while no ca_file is stored, which shows that the success below comes from the
    // setting and not from the system's store.
    EXPECT_EQ(CurlGet(server_->Url("https", "/hello").c_str(), &refused.data), 0u);
    // No SetCurlCaFile call follows, so the new setting has to take effect on the next request by
    // itself.
    ASSERT_TRUE(SetSettingValue("ca_file", Path("ca.pem")));
    Reply get;
    uint32_t length = CurlGet(server_->Url("https", "/hello").c_str(), &get.data);
    EXPECT_EQ(get.text(length), "hello world");
}

TEST_F(HttpsTest, ServerIsRefusedWithoutItsCa) {
    // An empty ca_file keeps the system store, which does not know the test CA.
    for (const std::string& ca : {std::string(), Path("other-ca.pem"), Path("missing.pem")}) {
        SCOPED_TRACE(ca);
        SetCurlCaFile(ca);
        Reply get;
        EXPECT_EQ(CurlGet(server_->Url("https", "/hello").c_str(), &get.data), 0u);
        // The check fails during the TLS handshake, before any reply, so the pointer keeps its
        // marker.
        EXPECT_TRUE(get.untouched());
        Reply post;
        EXPECT_EQ(CurlPost(server_->Url("https", "/echo").c_str(), "json={}", &post.data),
                  kCurlPostFailed);
        EXPECT_TRUE(post.untouched());
    }
}

}  // namespace

// Throughput between two processes: CXQueue against a Unix-domain socket pair
// doing the same work (one writer process, one reader process, whole messages
// of a fixed size, every byte copied in and out once).
//
//   queue_bench [--quick]
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/queue_manager.h"
#include "core/xqueue.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double seconds = 0;
    uint64_t messages = 0;
    uint64_t bytes = 0;
    double MessagesPerSecond() const { return seconds > 0 ? messages / seconds : 0; }
    double MegabytesPerSecond() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};

std::string QueueName() { return "bench_" + std::to_string(getpid()); }

// The writer process waits for a byte on `go`, then writes; the reader times
// from that byte to the last message read.
void SignalGo(int fd) {
    char c = 1;
    if (write(fd, &c, 1) != 1) _exit(9);
}
void WaitGo(int fd) {
    char c;
    if (read(fd, &c, 1) != 1) _exit(9);
}

bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Messages sent before the clock starts.
constexpr uint64_t kWarm = kQueueBlockCount;

Result RunQueue(uint32_t size, uint64_t count, bool openPerMessage) {
    const uint64_t warm = kWarm;
    std::string name = QueueName();
    CXQueue reader;
    if (reader.Create(name.c_str(), kQueueBlockCount, kQueueBlockSize) != XQUEUE_SUCCESS) {
        std::fprintf(stderr, "cannot create the queue\n");
        return {};
    }
    int go[2];
    if (pipe(go) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        std::vector<char> message(size, 'q');
        CXQueue writer;
        if (!openPerMessage && writer.Open(name.c_str()) != XQUEUE_SUCCESS) _exit(2);
        for (uint64_t i = 0; i < warm + count; ++i) {
            if (i == warm) WaitGo(go[0]);
            std::memcpy(message.data(), &i, sizeof(i));
            if (openPerMessage) {
                // What SendToQueue does for every message of the programs.
                while (!SendToQueue(name.c_str(), message.data(), size)) {
                }
                continue;
            }
            uint32_t rc;
            while ((rc = writer.Write(message.data(), size, 100)) == XQUEUE_TIMEOUT) {
            }
            if (rc != XQUEUE_SUCCESS) _exit(3);
        }
        _exit(0);
    }
    close(go[0]);
    std::vector<char> buffer(kMaxQueueMessage);
    // Untimed warm-up: the queue fills once, so every block has been used by
    // both processes, as in a queue that lives as long as its program.
    while (reader.UsedCount() < warm) usleep(1000);
    Result r;
    Clock::time_point start;
    for (uint64_t seen = 0; seen < warm + count;) {
        if (seen == warm) {
            start = Clock::now();
            SignalGo(go[1]);
        }
        uint32_t got = static_cast<uint32_t>(buffer.size());
        uint32_t rc = reader.Read(buffer.data(), &got, kQueueReadLockMs);
        if (rc == XQUEUE_EMPTY) {
            reader.WaitForMessage(kQueueReadWaitMs);
            continue;
        }
        if (rc != XQUEUE_SUCCESS) continue;
        uint64_t seq;
        std::memcpy(&seq, buffer.data(), sizeof(seq));
        if (got != size || seq != seen) {
            std::fprintf(stderr, "queue: message %llu out of order or wrong size\n",
                         static_cast<unsigned long long>(seen));
            break;
        }
        if (seen++ >= warm) {
            ++r.messages;
            r.bytes += got;
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(go[1]);
    int status;
    waitpid(child, &status, 0);
    return r;
}

// type SOCK_SEQPACKET keeps message boundaries as the queue does; SOCK_STREAM
// carries a 4-byte length before each message.
Result RunSocket(uint32_t size, uint64_t count, int type) {
    const uint64_t warm = kWarm;
    int sv[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) return {};
    int buf = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    int go[2];
    if (pipe(go) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        close(sv[1]);
        std::vector<char> message(size, 's');
        for (uint64_t i = 0; i < warm + count; ++i) {
            if (i == warm) WaitGo(go[0]);
            std::memcpy(message.data(), &i, sizeof(i));
            if (type == SOCK_SEQPACKET) {
                if (send(sv[0], message.data(), size, 0) != static_cast<ssize_t>(size)) _exit(3);
            } else {
                iovec iov[2] = {{&size, 4}, {message.data(), size}};
                size_t left = 4 + size;
                while (left > 0) {
                    ssize_t w = writev(sv[0], iov, 2);
                    if (w <= 0) _exit(3);
                    left -= static_cast<size_t>(w);
                    // Rare partial write: skip what went out.
                    size_t n = static_cast<size_t>(w);
                    for (auto& v : iov) {
                        size_t k = n < v.iov_len ? n : v.iov_len;
                        v.iov_base = static_cast<char*>(v.iov_base) + k;
                        v.iov_len -= k;
                        n -= k;
                    }
                }
            }
        }
        _exit(0);
    }
    close(go[0]);
    close(sv[0]);
    std::vector<char> buffer(kMaxQueueMessage);
    Result r;
    Clock::time_point start;
    for (uint64_t seen = 0; seen < warm + count;) {
        if (seen == warm) {
            start = Clock::now();
            SignalGo(go[1]);
        }
        ssize_t got;
        if (type == SOCK_SEQPACKET) {
            got = recv(sv[1], buffer.data(), buffer.size(), 0);
        } else {
            uint32_t length = 0;
            if (!ReadFull(sv[1], reinterpret_cast<char*>(&length), 4) || length > buffer.size() ||
                !ReadFull(sv[1], buffer.data(), length)) {
                break;
            }
            got = length;
        }
        uint64_t seq;
        std::memcpy(&seq, buffer.data(), sizeof(seq));
        if (got != static_cast<ssize_t>(size) || seq != seen) {
            std::fprintf(stderr, "socket: message out of order or wrong size\n");
            break;
        }
        if (seen++ >= warm) {
            ++r.messages;
            r.bytes += static_cast<uint64_t>(got);
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(go[1]);
    close(sv[1]);
    int status;
    waitpid(child, &status, 0);
    return r;
}

// Best of a few runs: the machine is shared, and the best run shows what the
// mechanism itself costs.
template <class Run>
Result Best(int runs, Run run) {
    Result best;
    for (int i = 0; i < runs; ++i) {
        Result r = run();
        if (r.messages && (best.messages == 0 || r.seconds < best.seconds)) best = r;
    }
    return best;
}

void Print(const char* what, const Result& r) {
    std::printf("  %-34s %12.0f msg/s %10.1f MB/s  (%llu messages in %.3f s)\n", what,
                r.MessagesPerSecond(), r.MegabytesPerSecond(),
                static_cast<unsigned long long>(r.messages), r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int runs = quick ? 1 : 3;
    struct Size {
        uint32_t bytes;
        uint64_t count;
    } sizes[] = {{100, quick ? 20000ull : 500000ull}, {51200, quick ? 2000ull : 40000ull}};
    std::printf("queue_bench: one writer process, one reader process, best of %d runs\n", runs);
    bool goal = true;
    for (const Size& s : sizes) {
        std::printf("\npayload %u bytes\n", s.bytes);
        Result queue = Best(runs, [&] { return RunQueue(s.bytes, s.count, false); });
        Result seq = Best(runs, [&] { return RunSocket(s.bytes, s.count, SOCK_SEQPACKET); });
        Result stream = Best(runs, [&] { return RunSocket(s.bytes, s.count, SOCK_STREAM); });
        Result perMessage = Best(runs, [&] { return RunQueue(s.bytes, s.count / 100, true); });
        Print("CXQueue (attached writer)", queue);
        Print("Unix socket pair, SOCK_SEQPACKET", seq);
        Print("Unix socket pair, SOCK_STREAM", stream);
        Print("CXQueue via SendToQueue (open/msg)", perMessage);
        const Result& socket = seq.MessagesPerSecond() > stream.MessagesPerSecond() ? seq : stream;
        double ratio = socket.MessagesPerSecond() > 0
                           ? queue.MessagesPerSecond() / socket.MessagesPerSecond()
                           : 0;
        std::printf("  ratio CXQueue / faster socket: %.2f  %s\n", ratio,
                    ratio >= 1.0 ? "(queue >= socket)" : "(queue slower)");
        goal = goal && ratio >= 1.0;
    }
    std::printf("\ngoal (queue at least matches the socket for both sizes): %s\n",
                goal ? "met" : "not met");
    return 0;
}

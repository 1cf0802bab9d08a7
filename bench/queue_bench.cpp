// Throughput between two processes: CXQueue against a Unix-domain socket pair
// doing the same work (one writer process, one reader process, whole messages
// of a fixed size, every byte copied in and out once), and against a plain
// single-producer ring in shared memory, the most this machine can do. The
// variants take turns over several rounds within one run, so a busy moment of
// the shared machine hits them all alike; medians are reported.
//
//   queue_bench [--quick]
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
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

Result RunQueue(uint32_t size, uint64_t count, bool throughSendToQueue) {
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
        if (!throughSendToQueue && writer.Open(name.c_str()) != XQUEUE_SUCCESS) _exit(2);
        for (uint64_t i = 0; i < warm + count; ++i) {
            if (i == warm) WaitGo(go[0]);
            std::memcpy(message.data(), &i, sizeof(i));
            if (throughSendToQueue) {
                // The programs' own path for every message: the queue found by name (kept
                // mapped), the reader's liveness looked at, the message written.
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

// A plain ring of fixed-size slots in shared memory: one writer, one reader,
// each message copied in and out once, no locks, no liveness checks.
Result RunRing(uint32_t size, uint64_t count) {
    const uint64_t warm = kWarm;
    constexpr uint64_t kSlots = 1024;
    struct Control {
        alignas(64) std::atomic<uint64_t> head;  // next slot the writer fills
        alignas(64) std::atomic<uint64_t> tail;  // next slot the reader takes
    };
    const size_t bytes = sizeof(Control) + kSlots * size;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return {};
    auto* control = new (map) Control{};
    char* slots = static_cast<char*>(map) + sizeof(Control);
    int go[2];
    if (pipe(go) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        std::vector<char> message(size, 'r');
        for (uint64_t i = 0; i < warm + count; ++i) {
            if (i == warm) WaitGo(go[0]);
            std::memcpy(message.data(), &i, sizeof(i));
            while (i - control->tail.load(std::memory_order_acquire) >= kSlots) sched_yield();
            std::memcpy(slots + (i % kSlots) * size, message.data(), size);
            control->head.store(i + 1, std::memory_order_release);
        }
        _exit(0);
    }
    close(go[0]);
    std::vector<char> buffer(size);
    while (control->head.load(std::memory_order_acquire) < warm) usleep(1000);
    Result r;
    Clock::time_point start;
    for (uint64_t seen = 0; seen < warm + count;) {
        if (seen == warm) {
            start = Clock::now();
            SignalGo(go[1]);
        }
        if (control->head.load(std::memory_order_acquire) <= seen) {
            sched_yield();
            continue;
        }
        std::memcpy(buffer.data(), slots + (seen % kSlots) * size, size);
        control->tail.store(seen + 1, std::memory_order_release);
        uint64_t seq;
        std::memcpy(&seq, buffer.data(), sizeof(seq));
        if (seq != seen) {
            std::fprintf(stderr, "ring: message out of order\n");
            break;
        }
        if (seen++ >= warm) {
            ++r.messages;
            r.bytes += size;
        }
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(go[1]);
    int status;
    waitpid(child, &status, 0);
    munmap(map, bytes);
    return r;
}

struct Variant {
    const char* name;
    std::function<Result()> run;
    std::vector<double> rates;  // messages per second, one per round
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 3 : 7;
    // Queues live in the user's runtime folder; a desktop has it on tmpfs.
    std::string scratch;
    if (!getenv("XDG_RUNTIME_DIR")) {
        char pattern[] = "/dev/shm/queue-bench-XXXXXX";
        if (mkdtemp(pattern)) {
            scratch = pattern;
            setenv("XDG_RUNTIME_DIR", pattern, 1);
        }
    }
    struct Size {
        uint32_t bytes;
        uint64_t count;
    } sizes[] = {{100, quick ? 20000ull : 300000ull}, {51200, quick ? 2000ull : 20000ull}};
    std::printf(
        "queue_bench: one writer process, one reader process; %d rounds, the variants "
        "taking turns; medians (min-max) in messages per second\n",
        rounds);
    std::printf("queue folder: %s\n",
                getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "/tmp");
    for (const Size& s : sizes) {
        std::vector<Variant> variants = {
            {"shared-memory ring (machine limit)", [&] { return RunRing(s.bytes, s.count); }, {}},
            {"CXQueue, attached writer", [&] { return RunQueue(s.bytes, s.count, false); }, {}},
            {"Unix socket pair, SOCK_SEQPACKET",
             [&] { return RunSocket(s.bytes, s.count, SOCK_SEQPACKET); },
             {}},
            {"Unix socket pair, SOCK_STREAM",
             [&] { return RunSocket(s.bytes, s.count, SOCK_STREAM); },
             {}},
            {"SendToQueue (the programs' path)",
             [&] { return RunQueue(s.bytes, s.count, true); },
             {}},
        };
        for (int round = 0; round < rounds; ++round) {
            // Every other round runs the variants in reverse order.
            for (size_t k = 0; k < variants.size(); ++k) {
                Variant& v = variants[round % 2 ? variants.size() - 1 - k : k];
                Result r = v.run();
                if (r.messages) v.rates.push_back(r.MessagesPerSecond());
            }
        }
        std::printf("\npayload %u bytes\n", s.bytes);
        for (const Variant& v : variants) {
            auto [lo, hi] = std::minmax_element(v.rates.begin(), v.rates.end());
            double median = Median(v.rates);
            std::printf("  %-36s %12.0f msg/s %9.1f MB/s  (%.0f-%.0f)\n", v.name, median,
                        median * s.bytes / 1e6, v.rates.empty() ? 0 : *lo,
                        v.rates.empty() ? 0 : *hi);
        }
        double ring = Median(variants[0].rates);
        double queue = Median(variants[1].rates);
        double socket = std::max(Median(variants[2].rates), Median(variants[3].rates));
        double perMessage = Median(variants[4].rates);
        std::printf(
            "  CXQueue / faster socket: %.2f   CXQueue / ring: %.2f   "
            "SendToQueue / faster socket: %.2f\n",
            socket > 0 ? queue / socket : 0, ring > 0 ? queue / ring : 0,
            socket > 0 ? perMessage / socket : 0);
    }
    if (!scratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    return 0;
}

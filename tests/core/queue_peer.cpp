// Child program of the queue tests: another process that writes, holds locks,
// creates queues or plays the other program of a command exchange.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_catalogue.h"
#include "core/queue_manager.h"
#include "core/xqueue.h"
#include "table_dispatch.h"
#include "test_message.h"

namespace {

std::mutex out_mutex;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void Linger() {
    for (;;) pause();
}

// Takes a few free blocks as a writer part-way through a message does, then
// waits to be killed: holding the turnstile and the write mutex ("lists"), or
// the turnstile only, as while a writer copies its message ("copy").
int HoldLock(const char* name, const std::string& phase) {
    CXQueue q;
    if (q.Open(name) != XQUEUE_SUCCESS) return 2;
    q.Sync()->turnstile.Lock(-1);
    q.Sync()->writeMutex.Lock(-1);
    XQueueHeader* h = q.Header();
    for (int i = 0; i < 3; ++i) {
        XQueueBlock* b = q.BlockAt(h->freeHead);
        h->freeHead = b->next;
        q.BlockAt(b->next)->prev = -1;
        h->freeCount -= 1;
        b->byteCount = 100 | kXQueueContinued;
    }
    if (phase == "copy") q.Sync()->writeMutex.Unlock();
    Say("locked");
    Linger();
}

// The guard page of StopMidWrite's message, made readable once the process goes on.
uint8_t* stop_guard = nullptr;
long stop_page = 0;

void StopAtGuard(int, siginfo_t* info, void*) {
    uint8_t* at = static_cast<uint8_t*>(info->si_addr);
    if (!stop_guard || at < stop_guard || at >= stop_guard + stop_page) {
        signal(SIGSEGV, SIG_DFL);
        return;  // a real fault: it happens again, now fatal
    }
    const char line[] = "stopped\n";
    (void)!write(STDOUT_FILENO, line, sizeof line - 1);
    raise(SIGSTOP);
    // Continued: the copy goes on where it stopped.
    mprotect(stop_guard, static_cast<size_t>(stop_page), PROT_READ | PROT_WRITE);
}

// Writes one checked message of `size` bytes whose third page cannot be read yet: the
// writer's copy into the queue faults there, and the process stops itself (SIGSTOP) in the
// middle of the write, its turn among the writers held. Says "stopped", and once continued
// (SIGCONT) "wrote <rc>".
int StopMidWrite(const char* name, uint32_t size) {
    CXQueue q;
    if (q.Open(name) != XQUEUE_SUCCESS) return 2;
    stop_page = sysconf(_SC_PAGESIZE);
    if (size <= 2 * static_cast<uint32_t>(stop_page)) return 3;
    const size_t length = (size / stop_page + 1) * stop_page;
    void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 4;
    std::vector<char> message;
    test_message::Fill(&message, 5, 0, size);
    std::memcpy(map, message.data(), size);
    stop_guard = static_cast<uint8_t*>(map) + 2 * stop_page;
    struct sigaction action {};
    action.sa_sigaction = StopAtGuard;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, nullptr) != 0) return 5;
    if (mprotect(stop_guard, static_cast<size_t>(stop_page), PROT_NONE) != 0) return 6;
    Say("wrote " + std::to_string(q.Write(map, size, 1000)));
    return 0;
}

// One message of `size` bytes with a time-out of `timeout` ms: says "sent <rc> <ms taken>".
int TimedSend(const char* name, uint32_t size, uint32_t timeout) {
    CXQueue q;
    if (q.Open(name) != XQUEUE_SUCCESS) return 2;
    std::vector<char> message;
    test_message::Fill(&message, 6, 0, size);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t rc = q.Write(message.data(), size, timeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    Say("sent " + std::to_string(rc) + " " + std::to_string(took.count()));
    return 0;
}

// `threads` threads of this process send one message each through the queue manager, all
// at once: each says "sent <0|1> <ms taken>".
int ManagerSend(const char* name, int threads) {
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            std::vector<char> message;
            test_message::Fill(&message, 7, static_cast<uint32_t>(t), 300);
            while (!go) std::this_thread::yield();
            const auto start = std::chrono::steady_clock::now();
            const bool sent = SendToQueue(name, message.data(), 300);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            Say(std::string("sent ") + (sent ? "1 " : "0 ") + std::to_string(took.count()));
        });
    }
    go = true;
    for (auto& sender : senders) sender.join();
    return 0;
}

// Writes `count` checked messages (0: without end) of `size` bytes.
int Writer(const char* name, uint32_t tag, uint32_t count, uint32_t size) {
    CXQueue q;
    if (q.Open(name) != XQUEUE_SUCCESS) return 2;
    Say("writing");
    std::vector<char> message;
    for (uint32_t seq = 0; count == 0 || seq < count; ++seq) {
        test_message::Fill(&message, tag, seq, size);
        uint32_t rc;
        while ((rc = q.Write(message.data(), size, 1000)) == XQUEUE_TIMEOUT) {
        }
        if (rc != XQUEUE_SUCCESS) return 3;
    }
    Say("done");
    return 0;
}

// In user and mount namespaces of its own, mounts a 16 MiB tmpfs on dir as the
// runtime folder and makes a 100 MB queue there. Says, in order: "created <rc>
// <bytes the section holds>"; "few <bytes>" after a few small messages went through;
// "full <rc> <messages queued>" once a writer of whole blocks ran out of room;
// the line SendToQueue logs (stderr goes to stdout) and "send <0|1>"; "read <n>"
// intact messages; "again <rc>" for a message into blocks freed by the reads;
// "second <rc>" for another queue on the full folder.
int SmallFileSystem(const char* dir) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        Say("unsupported");
        return 0;
    }
    auto put = [](const char* file, const std::string& text) {
        FILE* f = std::fopen(file, "w");
        if (!f) return false;
        bool ok = std::fputs(text.c_str(), f) >= 0;
        return std::fclose(f) == 0 && ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir, "tmpfs", 0, "size=16m,mode=0700") != 0) {
        Say("unsupported");
        return 0;
    }
    setenv("XDG_RUNTIME_DIR", dir, 1);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    CXQueue server;
    uint32_t rc = server.Create("smallfs", 1024, 102400);
    Say("created " + std::to_string(rc) + " " + std::to_string(server.AllocatedBytes()));
    if (rc != XQUEUE_SUCCESS) return 2;
    CXQueue writer;
    if (writer.Open("smallfs") != XQUEUE_SUCCESS) return 3;
    std::vector<char> in(102400);
    auto readAll = [&] {
        int intact = 0;
        for (;;) {
            uint32_t size = static_cast<uint32_t>(in.size());
            if (server.Read(in.data(), &size, 0) != XQUEUE_SUCCESS) return intact;
            test_message::Head head;
            if (test_message::Check(in.data(), size, &head) && head.tag == 7) ++intact;
        }
    };
    std::vector<char> message;
    for (uint32_t seq = 0; seq < 20; ++seq) {
        test_message::Fill(&message, 7, seq, 300);
        if (writer.Write(message.data(), 300, 0) != XQUEUE_SUCCESS) return 4;
        if (seq % 5 == 4 && readAll() != 5) return 5;
    }
    Say("few " + std::to_string(server.AllocatedBytes()));
    const uint32_t whole = writer.DataPerBlock();
    uint32_t queued = 0;
    for (;; ++queued) {
        test_message::Fill(&message, 7, queued, whole);
        rc = writer.Write(message.data(), whole, 0);
        if (rc != XQUEUE_SUCCESS) break;
    }
    Say("full " + std::to_string(rc) + " " + std::to_string(queued));
    Say(std::string("send ") + (SendToQueue("smallfs", message.data(), whole) ? "1" : "0"));
    Say("read " + std::to_string(readAll()));
    test_message::Fill(&message, 7, 0, whole);
    Say("again " + std::to_string(writer.Write(message.data(), whole, 0)));
    CXQueue second;
    Say("second " + std::to_string(second.Create("smallfs_second", 1024, 102400)));
    return 0;
}

// Three listeners under a flood of messages, then the program's shut-down:
// the readers are stopped before main returns, and the process exits.
int ListenThenExit(const char* tag) {
    std::atomic<bool> stop{false};
    std::atomic<int> handled{0};
    std::vector<std::string> names;
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        names.push_back(std::string(tag) + "_" + std::to_string(i));
        if (!QueueManager::Instance().StartQueueListener(
                names.back().c_str(), [&](const char*, uint32_t) { ++handled; }, 64, 1024)) {
            return 2;
        }
    }
    for (const std::string& name : names) {
        writers.emplace_back([&, name] {
            char message[300] = {};
            while (!stop) SendToQueue(name.c_str(), message, sizeof message);
        });
    }
    while (handled < 30) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QueueManager::Instance().StopAll();
    stop = true;
    for (auto& w : writers) w.join();
    std::exit(0);
}

int CreateAndWait(const char* name) {
    CXQueue q;
    if (q.Create(name, 64, 1024) != XQUEUE_SUCCESS) return 2;
    Say("ready");
    Linger();
}

// Plays the client: reads its own queue through the client's table and
// sends every client-to-service command to the service's queue.
int Peer(const char* serviceQueue, const char* browserQueue) {
    std::atomic<bool> quit{false};
    TableDispatch<kClientCommandIds> dispatch([&](CommandId id, const char* data, uint32_t n) {
        Say("got " + std::to_string(id) + " " + std::to_string(n) + " " +
            std::to_string(test_message::Hash(data, n)));
        if (id == CmdShutdown && PayloadText(data, n) == kWordServiceShutdown) quit = true;
    });
    if (!StartQueueListener(browserQueue, [&](const char* frame, uint32_t size) {
            dispatch.DispatchCommandFrame(frame, size);
        })) {
        return 2;
    }
    Say("ready");
    for (const CommandInfo& info : CommandCodeTable) {
        if (info.receiver != CommandReceiver::kService) continue;
        std::vector<char> payload = test_message::PayloadFor(info);
        SendCommand(info.code, payload.data(), static_cast<uint32_t>(payload.size()), serviceQueue);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!quit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Say(quit ? "bye" : "timeout");
    QueueManager::Instance().StopQueueListener(browserQueue);
    return quit ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "holdlock" && argc == 4) return HoldLock(argv[2], argv[3]);
    if (mode == "writer" && argc == 6) {
        return Writer(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
    }
    if (mode == "create" && argc == 3) return CreateAndWait(argv[2]);
    if (mode == "stopwrite" && argc == 4) return StopMidWrite(argv[2], std::stoul(argv[3]));
    if (mode == "timedsend" && argc == 5) {
        return TimedSend(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    }
    if (mode == "managersend" && argc == 4) return ManagerSend(argv[2], std::stoi(argv[3]));
    if (mode == "smallfs" && argc == 3) return SmallFileSystem(argv[2]);
    if (mode == "listen-exit" && argc == 3) return ListenThenExit(argv[2]);
    if (mode == "peer" && argc == 4) return Peer(argv[2], argv[3]);
    std::fprintf(stderr, "usage: queue_peer holdlock|writer|create|peer ...\n");
    return 1;
}

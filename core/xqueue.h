// CXQueue: named message queue between processes in shared memory. One
// process creates a queue and reads it (the server); any number of processes
// open it by name and write whole messages into it (the clients).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/shared_memory_map.h"
#include "platform/os/shared_sync.h"

// Result codes.
enum : uint32_t {
    XQUEUE_SUCCESS = 0,
    XQUEUE_NOT_ATTACHED = 1,
    XQUEUE_ERROR = 3,  // sync object or view could not be made, or a damaged block was met
    XQUEUE_NO_FREE_BLOCK = 4,
    XQUEUE_EMPTY = 5,
    XQUEUE_BUFFER_TOO_SMALL = 6,
    XQUEUE_TIMEOUT = 7,
    XQUEUE_BAD_ARGUMENT = 8,
    XQUEUE_OPEN_FAILED = 9,
    XQUEUE_CREATE_FAILED = 10,
    XQUEUE_NO_SERVER = 11,
    // The file system under the section (the runtime folder) had no room for the
    // blocks a message needs; the message was not queued.
    XQUEUE_NO_STORAGE = 12,
};

// Block 0 of the section starts with this header; the rest of block 0 is zero.
// The largest message a reader of this system takes at once (its receive buffer); a larger
// one would only fill blocks until a reader drops it, so no writer may put it in.
constexpr uint32_t kXQueueMaxMessage = 102400;

struct XQueueHeader {
    uint32_t blockSize;
    uint32_t dataPerBlock;
    uint32_t totalBlocks;
    uint32_t blockCount;
    uint32_t freeCount;
    uint32_t usedCount;
    uint32_t clientCount;
    uint32_t serverCount;
    uint32_t creatorThreadId;
    uint32_t reserved;
    uint32_t writeCount;
    uint32_t readCount;
    uint32_t maxMessageSize;
    uint32_t nextMessageId;
    int32_t freeHead;
    int32_t freeTail;
    int32_t usedHead;
    int32_t usedTail;
};
static_assert(sizeof(XQueueHeader) == 72);
static_assert(offsetof(XQueueHeader, blockSize) == 0);
static_assert(offsetof(XQueueHeader, dataPerBlock) == 4);
static_assert(offsetof(XQueueHeader, totalBlocks) == 8);
static_assert(offsetof(XQueueHeader, blockCount) == 12);
static_assert(offsetof(XQueueHeader, freeCount) == 16);
static_assert(offsetof(XQueueHeader, usedCount) == 20);
static_assert(offsetof(XQueueHeader, clientCount) == 24);
static_assert(offsetof(XQueueHeader, serverCount) == 28);
static_assert(offsetof(XQueueHeader, creatorThreadId) == 32);
static_assert(offsetof(XQueueHeader, reserved) == 36);
static_assert(offsetof(XQueueHeader, writeCount) == 40);
static_assert(offsetof(XQueueHeader, readCount) == 44);
static_assert(offsetof(XQueueHeader, maxMessageSize) == 48);
static_assert(offsetof(XQueueHeader, nextMessageId) == 52);
static_assert(offsetof(XQueueHeader, freeHead) == 56);
static_assert(offsetof(XQueueHeader, freeTail) == 60);
static_assert(offsetof(XQueueHeader, usedHead) == 64);
static_assert(offsetof(XQueueHeader, usedTail) == 68);

// Each data block starts with this; its message bytes follow.
struct XQueueBlock {
    uint32_t index;
    int32_t prev;
    int32_t next;
    uint32_t threadId;
    uint32_t byteCount;  // bits 0-30: bytes here; bit 31: the message goes on in the next block
    uint32_t messageId;
    // uint8_t data[blockSize - 24];
};
static_assert(sizeof(XQueueBlock) == 24);
static_assert(offsetof(XQueueBlock, index) == 0);
static_assert(offsetof(XQueueBlock, prev) == 4);
static_assert(offsetof(XQueueBlock, next) == 8);
static_assert(offsetof(XQueueBlock, threadId) == 12);
static_assert(offsetof(XQueueBlock, byteCount) == 16);
static_assert(offsetof(XQueueBlock, messageId) == 20);

constexpr uint32_t kXQueueContinued = 0x80000000u;
constexpr uint32_t kXQueueByteMask = 0x7FFFFFFFu;

// The named mutex and the two events, kept after the last data block.
struct XQueueSync {
    uint32_t magic;  // kXQueueSyncMagic once the creator finished setting up
    uint32_t layout;
    // When a reader asked for the writers' turn to repair the lists (monotonic
    // milliseconds, 0: none). Writers stand back while the request is fresh.
    uint32_t repairWanted;
    uint32_t reserved[13];
    SharedMutex writeMutex;  // guards the lists, counts and statistics
    SharedMutex turnstile;   // one writer at a time, across processes
    SharedEvent messageAvailable;
};
constexpr uint32_t kXQueueSyncMagic = 0x59535158;  // "XQSY"

class CXQueue {
public:
    CXQueue();
    virtual ~CXQueue();
    CXQueue(const CXQueue&) = delete;
    CXQueue& operator=(const CXQueue&) = delete;

    // Server side: makes the queue and attaches to it. blockCount 0 means 1024.
    uint32_t Create(const char* name, uint32_t blockCount, uint32_t blockSize);
    // Client side: attaches to an existing queue of this user.
    uint32_t Open(const char* name);
    uint32_t Close();

    uint32_t Write(const void* data, uint32_t size, uint32_t timeoutMs);
    // *size is the buffer's capacity on entry and the bytes copied (or, with
    // XQUEUE_BUFFER_TOO_SMALL, the message's full size) on return.
    uint32_t Read(void* buffer, uint32_t* size, uint32_t timeoutMs);
    uint32_t Peek(void* buffer, uint32_t* size, uint32_t* messageId, uint32_t* threadId,
                  uint32_t timeoutMs);
    uint32_t WaitForMessage(uint32_t timeoutMs);

    // Drops the oldest message without reading it (one the reader cannot
    // take). When its chain is damaged the lists are rebuilt: every message
    // from the damage on is dropped and their blocks return to the free list.
    uint32_t Discard(uint32_t timeoutMs);

    bool IsAttached() const { return header_ != nullptr; }
    bool IsClient() const { return isClient_; }
    uint32_t BlockCount() const { return blockCount_; }
    uint32_t BlockSize() const { return blockSize_; }
    uint32_t DataPerBlock() const { return dataPerBlock_; }
    // Read without the lock, to decide whether to wait; at most BlockCount().
    uint32_t FreeCount() const;
    uint32_t UsedCount() const;
    // Whether a server is attached (and alive).
    bool HasServer() const;

    // The storage the section holds now, in bytes: it grows as blocks are first written.
    std::size_t AllocatedBytes() const { return map_.AllocatedBytes(); }

    // Section layout, for tools and tests that look at the shared memory.
    XQueueHeader* Header() const { return header_; }
    XQueueBlock* BlockAt(int32_t index) const;
    XQueueSync* Sync() const { return sync_; }

    // Frees the sections of this user's queues whose creator died (a program that was killed
    // or that exit() ended); programs call it as they start. Returns how many went.
    static std::size_t ReclaimDeadQueues() { return CSharedMemoryMap::RemoveDeadSections(); }

    // The section's name for a queue name: "XQUEUE_" + name, upper-cased.
    static std::string SectionName(const char* name);
    static std::size_t SectionSize(uint32_t blockCount, uint32_t blockSize);

private:
    // Takes the write mutex. When its holder died, the lists are rebuilt
    // around `inflight` (a chain of blocks the caller holds off the lists);
    // `writer` says whether the caller holds the turnstile.
    bool LockWrite(int timeoutMs, bool writer, int32_t inflight = -1);
    // fresh: look at the creator's liveness lock now, not within the last 50 ms.
    bool ServerAlive(bool fresh) const;
    // Block geometry of the mapped section, the same for its creator and its writers.
    void SetGeometry(uint32_t blockCount, uint32_t blockSize, bool isClient);
    void Detach();
    // Gives the first `bytes` of a data block their storage before they are written.
    bool ReserveBlock(int32_t index, uint32_t bytes);
    // Returns a chain of blocks taken off the free list (first..last) to it.
    void GiveBack(int32_t first, int32_t last);
    int32_t TakeHead(bool freeList);
    void PushFree(int32_t index);
    void RebuildLists(int32_t inflight);
    // Rebuilds from the reader's side, once no writer holds blocks off the lists.
    // Writers stand back meanwhile, so it gets its turn within a bound however
    // busy they are.
    bool RepairAsReader(uint32_t timeoutMs);
    bool RepairWanted() const;
    // Called under the write mutex: whether the free list holds other than its count says.
    bool FreeCountDisagrees() const;
    // Takes the write mutex and measures the oldest message; keeps the mutex
    // only on success.
    uint32_t LockHead(uint32_t timeoutMs, uint32_t* size, uint32_t* blocks);
    // Walks the oldest message: 0, XQUEUE_EMPTY or XQUEUE_ERROR (damage, or a
    // used count lower than the message's blocks).
    uint32_t MeasureHead(uint32_t* size, uint32_t* blocks) const;

    CSharedMemoryMap map_;
    bool isClient_ = false;
    std::string objectName_;
    uint8_t* view_ = nullptr;
    XQueueHeader* header_ = nullptr;
    uint8_t* firstBlock_ = nullptr;
    XQueueSync* sync_ = nullptr;
    uint32_t blockCount_ = 0;
    uint32_t totalBlocks_ = 0;
    uint32_t blockSize_ = 1024;
    uint32_t dataPerBlock_ = 1000;
    // Per data block, how many of its first bytes this attachment knows to have storage.
    std::vector<uint32_t> reserved_;
    // Whether the creator was alive, and when that was last looked at.
    mutable bool creatorAlive_ = false;
    mutable int64_t aliveCheckedNs_ = 0;
};

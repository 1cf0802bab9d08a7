#include "core/xqueue.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kMinBlocks = 64;
constexpr uint32_t kMaxBlocks = 65536;
constexpr uint32_t kDefaultBlocks = 1024;
constexpr std::size_t kMaxNameLength = 512;  // "XQueue_" + name stays within 519
// Keeps the section within what one mapping can hold comfortably.
constexpr uint64_t kMaxSectionSize = 1ull << 34;

// Room after the last block for the mutex and events.
constexpr std::size_t kSyncArea = (sizeof(XQueueSync) + 127) / 128 * 128;

uint32_t Load(const uint32_t& v) {
    return std::atomic_ref<const uint32_t>(v).load(std::memory_order_acquire);
}
void Store(uint32_t& v, uint32_t value) {
    std::atomic_ref<uint32_t>(v).store(value, std::memory_order_release);
}

uint32_t ThreadId() {
    static thread_local uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// How long a writer trusts its last look at the creator's liveness lock.
constexpr int64_t kAliveRecheckNs = 50 * 1000000LL;
// How long WaitForMessage polls before it sleeps on the event.
constexpr int64_t kPollBeforeSleepNs = 50 * 1000LL;

// How long a repair request holds writers back, and the least time a reader
// waits for their turn.
constexpr uint32_t kRepairRequestMs = 2000;
constexpr uint32_t kRepairTurnMs = 1000;

uint32_t NowMs32() {
    uint32_t ms = static_cast<uint32_t>(NowNs() / 1000000LL);
    return ms == 0 ? 1 : ms;
}

int ClampTimeout(uint32_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

// Whole milliseconds left until a monotonic deadline, 0 once it passed.
int MsUntil(int64_t deadlineNs) {
    const int64_t left = (deadlineNs - NowNs() + 999999) / 1000000LL;
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void SleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool ValidName(const char* name) { return name && name[0] && std::strlen(name) <= kMaxNameLength; }

}  // namespace

CXQueue::CXQueue() = default;

CXQueue::~CXQueue() { Close(); }

std::string CXQueue::SectionName(const char* name) {
    std::string section = std::string("XQueue_") + (name ? name : "");
    for (char& c : section) {
        if (c == '\\') c = '_';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return section;
}

std::size_t CXQueue::SectionSize(uint32_t blockCount, uint32_t blockSize) {
    return (static_cast<std::size_t>(blockCount) + 1) * blockSize + kSyncArea;
}

XQueueBlock* CXQueue::BlockAt(int32_t index) const {
    if (!firstBlock_ || index < 0 || static_cast<uint32_t>(index) >= blockCount_) return nullptr;
    return reinterpret_cast<XQueueBlock*>(firstBlock_ +
                                          static_cast<std::size_t>(index) * blockSize_);
}

uint32_t CXQueue::FreeCount() const {
    return header_ ? std::min(Load(header_->freeCount), blockCount_) : 0;
}

uint32_t CXQueue::UsedCount() const {
    return header_ ? std::min(Load(header_->usedCount), blockCount_) : 0;
}

bool CXQueue::HasServer() const { return ServerAlive(true); }

bool CXQueue::ServerAlive(bool fresh) const {
    if (!header_ || Load(header_->serverCount) == 0) return false;
    // The liveness lock costs a system call; a writer in a burst looks again
    // only now and then, so it notices a dead creator within 50 ms.
    int64_t now = NowNs();
    if (fresh || aliveCheckedNs_ == 0 || now - aliveCheckedNs_ > kAliveRecheckNs) {
        creatorAlive_ = map_.CreatorAlive();
        aliveCheckedNs_ = now;
    }
    return creatorAlive_;
}

void CXQueue::SetGeometry(uint32_t blockCount, uint32_t blockSize, bool isClient) {
    blockCount_ = blockCount;
    blockSize_ = blockSize;
    totalBlocks_ = blockCount + 1;
    dataPerBlock_ = blockSize - sizeof(XQueueBlock);
    header_ = reinterpret_cast<XQueueHeader*>(view_);
    firstBlock_ = view_ + blockSize_;
    isClient_ = isClient;
    reserved_.assign(blockCount, 0);
}

bool CXQueue::ReserveBlock(int32_t index, uint32_t bytes) {
    if (!BlockAt(index)) return false;
    uint32_t& known = reserved_[static_cast<std::size_t>(index)];
    if (bytes <= known) return true;
    const std::size_t offset = (static_cast<std::size_t>(index) + 1) * blockSize_;
    if (!map_.Reserve(offset, bytes)) return false;
    known = bytes;
    return true;
}

void CXQueue::Detach() {
    map_.Close();
    isClient_ = false;
    objectName_.clear();
    creatorAlive_ = false;
    aliveCheckedNs_ = 0;
    view_ = nullptr;
    header_ = nullptr;
    firstBlock_ = nullptr;
    sync_ = nullptr;
    reserved_.clear();
    blockCount_ = 0;
    totalBlocks_ = 0;
    blockSize_ = 1024;
    dataPerBlock_ = 1000;
}

uint32_t CXQueue::Create(const char* name, uint32_t blockCount, uint32_t blockSize) {
    if (header_) return XQUEUE_CREATE_FAILED;
    if (!ValidName(name)) return XQUEUE_BAD_ARGUMENT;
    if (blockCount == 0) blockCount = kDefaultBlocks;
    if (blockCount > kMaxBlocks || blockCount < kMinBlocks) return XQUEUE_BAD_ARGUMENT;
    uint64_t size64 = std::max<uint64_t>(blockSize, 128);
    size64 = (size64 + 127) / 128 * 128;
    if (size64 > UINT32_MAX || (blockCount + 1ull) * size64 > kMaxSectionSize) {
        return XQUEUE_CREATE_FAILED;
    }
    blockSize = static_cast<uint32_t>(size64);

    objectName_ = SectionName(name);
    if (!map_.Create(objectName_, SectionSize(blockCount, blockSize))) {
        Detach();
        return XQUEUE_CREATE_FAILED;
    }
    view_ = static_cast<uint8_t*>(map_.View());
    // The section is sparse. What is written now gets its storage first: the header,
    // the sync objects and the head of every block (the free list runs through them);
    // the rest of a block is reserved by the writer that first fills it.
    if (!map_.Reserve(0, sizeof(XQueueHeader)) ||
        !map_.Reserve(map_.Size() - kSyncArea, kSyncArea)) {
        Detach();
        return XQUEUE_CREATE_FAILED;
    }
    SetGeometry(blockCount, blockSize, false);
    for (uint32_t i = 0; i < blockCount_; ++i) {
        if (!ReserveBlock(static_cast<int32_t>(i), sizeof(XQueueBlock))) {
            Detach();
            return XQUEUE_CREATE_FAILED;
        }
    }
    sync_ = reinterpret_cast<XQueueSync*>(view_ + map_.Size() - kSyncArea);
    if (!sync_->writeMutex.Init() || !sync_->turnstile.Init() ||
        !sync_->messageAvailable.Init(false)) {
        Detach();
        return XQUEUE_ERROR;
    }

    // The section is fresh (zero-filled); fill in the header and chain every
    // block onto the free list.
    header_->blockSize = blockSize_;
    header_->dataPerBlock = dataPerBlock_;
    header_->totalBlocks = totalBlocks_;
    header_->blockCount = blockCount_;
    header_->freeCount = blockCount_;
    header_->creatorThreadId = ThreadId();
    header_->nextMessageId = 1;
    for (uint32_t i = 0; i < blockCount_; ++i) {
        XQueueBlock* b = BlockAt(static_cast<int32_t>(i));
        b->index = i;
        b->prev = static_cast<int32_t>(i) - 1;
        b->next = i + 1 < blockCount_ ? static_cast<int32_t>(i + 1) : -1;
    }
    header_->freeHead = 0;
    header_->freeTail = static_cast<int32_t>(blockCount_ - 1);
    header_->usedHead = -1;
    header_->usedTail = -1;
    std::atomic_ref<uint32_t>(header_->serverCount).fetch_add(1);
    std::atomic_ref<uint32_t>(sync_->magic).store(kXQueueSyncMagic, std::memory_order_release);
    return XQUEUE_SUCCESS;
}

uint32_t CXQueue::Open(const char* name) {
    if (header_) return XQUEUE_OPEN_FAILED;
    if (!ValidName(name)) return XQUEUE_BAD_ARGUMENT;
    objectName_ = SectionName(name);
    switch (map_.Open(objectName_)) {
        case CSharedMemoryMap::kOpened:
            break;
        case CSharedMemoryMap::kMapFailed:
            Detach();
            return XQUEUE_ERROR;
        default:
            Detach();
            return XQUEUE_OPEN_FAILED;
    }
    std::size_t size = map_.Size();
    if (size < 128 + kSyncArea) {
        Detach();
        return XQUEUE_OPEN_FAILED;
    }
    view_ = static_cast<uint8_t*>(map_.View());
    // A creator still inside Create may not have given these their storage yet; reading
    // them then would take it, and a full file system would end this process.
    if (!map_.Reserve(0, sizeof(XQueueHeader)) || !map_.Reserve(size - kSyncArea, kSyncArea)) {
        Detach();
        return XQUEUE_OPEN_FAILED;
    }
    sync_ = reinterpret_cast<XQueueSync*>(view_ + size - kSyncArea);
    // Not set up yet (its creator is still inside Create) or not a queue.
    if (Load(sync_->magic) != kXQueueSyncMagic) {
        Detach();
        return XQUEUE_OPEN_FAILED;
    }
    // The geometry must agree with itself and with the section we mapped, or
    // every index computed from it could point outside the view.
    const XQueueHeader* h = reinterpret_cast<const XQueueHeader*>(view_);
    uint32_t bs = h->blockSize, bc = h->blockCount;
    if (bs < 128 || bs % 128 != 0 || bc < kMinBlocks || bc > kMaxBlocks ||
        h->totalBlocks != bc + 1 || h->dataPerBlock != bs - sizeof(XQueueBlock) ||
        SectionSize(bc, bs) != size) {
        Detach();
        return XQUEUE_ERROR;
    }
    SetGeometry(bc, bs, true);
    std::atomic_ref<uint32_t>(header_->clientCount).fetch_add(1);
    return XQUEUE_SUCCESS;
}

uint32_t CXQueue::Close() {
    if (header_) {
        uint32_t& count = isClient_ ? header_->clientCount : header_->serverCount;
        std::atomic_ref<uint32_t> ref(count);
        uint32_t cur = ref.load();
        while (cur != 0 && !ref.compare_exchange_weak(cur, cur - 1)) {
        }
    }
    Detach();
    return XQUEUE_SUCCESS;
}

bool CXQueue::LockWrite(int timeoutMs, bool writer, int32_t inflight) {
    switch (sync_->writeMutex.Lock(timeoutMs)) {
        case SharedLockResult::kLocked:
            return true;
        case SharedLockResult::kOwnerDied:
            // Its holder died part-way through changing the lists. A writer
            // holds the turnstile, so no other writer has blocks off the
            // lists; a reader may rebuild only when no writer is in flight.
            if (writer) {
                RebuildLists(inflight);
            } else {
                SharedLockResult turn = sync_->turnstile.TryLock();
                if (turn == SharedLockResult::kOwnerDied) sync_->turnstile.MarkConsistent();
                if (turn == SharedLockResult::kLocked || turn == SharedLockResult::kOwnerDied) {
                    RebuildLists(-1);
                    sync_->turnstile.Unlock();
                }
            }
            sync_->writeMutex.MarkConsistent();
            return true;
        default:
            return false;
    }
}

bool CXQueue::RepairWanted() const {
    uint32_t asked = Load(sync_->repairWanted);
    // A request from a reader that died is forgotten after a while.
    return asked != 0 && NowMs32() - asked < kRepairRequestMs;
}

bool CXQueue::FreeCountDisagrees() const {
    uint32_t listed = 0;
    for (int32_t i = header_->freeHead; i != -1 && listed <= blockCount_; ++listed) {
        const XQueueBlock* b = BlockAt(i);
        if (!b || b->index != static_cast<uint32_t>(i)) return true;
        i = b->next;
    }
    return listed != Load(header_->freeCount);
}

bool CXQueue::RepairAsReader(uint32_t timeoutMs) {
    // Writers that see the request let go of the turnstile and wait; the one
    // inside finishes its copy. Lock order is turnstile, then write mutex.
    Store(sync_->repairWanted, NowMs32());
    SharedLockResult turn = sync_->turnstile.Lock(ClampTimeout(std::max(timeoutMs, kRepairTurnMs)));
    if (turn == SharedLockResult::kOwnerDied) sync_->turnstile.MarkConsistent();
    if (turn != SharedLockResult::kLocked && turn != SharedLockResult::kOwnerDied) {
        Store(sync_->repairWanted, 0);
        return false;
    }
    Store(sync_->repairWanted, 0);
    bool locked = LockWrite(ClampTimeout(std::max(timeoutMs, kRepairTurnMs)), true);
    if (locked) {
        uint32_t size, blocks;
        if (MeasureHead(&size, &blocks) == XQUEUE_ERROR) RebuildLists(-1);
        sync_->writeMutex.Unlock();
    }
    sync_->turnstile.Unlock();
    return locked;
}

int32_t CXQueue::TakeHead(bool freeList) {
    uint32_t& count = freeList ? header_->freeCount : header_->usedCount;
    int32_t& head = freeList ? header_->freeHead : header_->usedHead;
    int32_t& tail = freeList ? header_->freeTail : header_->usedTail;
    int32_t index = head;
    XQueueBlock* b = BlockAt(index);
    if (Load(count) == 0 || !b || b->index != static_cast<uint32_t>(index)) return -1;
    int32_t next = b->next;
    if (next != -1) {
        XQueueBlock* n = BlockAt(next);
        if (!n) return -1;
        n->prev = -1;
        head = next;
    } else {
        head = -1;
        tail = -1;
    }
    Store(count, Load(count) - 1);
    b->prev = -1;
    b->next = -1;
    b->threadId = ThreadId();
    return index;
}

void CXQueue::GiveBack(int32_t first, int32_t last) {
    for (int32_t i = first; i != -1;) {
        int32_t next = i == last ? -1 : BlockAt(i)->next;
        PushFree(i);
        i = next;
    }
}

void CXQueue::PushFree(int32_t index) {
    // Freed blocks go to the front, so the next message reuses memory that is
    // still mapped and cached in both processes. Either end keeps the lists
    // valid for any reader or writer of this layout.
    XQueueBlock* b = BlockAt(index);
    if (!b) return;
    // The list, not its count, says whether there is a head: a count gone low
    // must not cut the rest of the list off.
    XQueueBlock* head = header_->freeHead != -1 ? BlockAt(header_->freeHead) : nullptr;
    b->prev = -1;
    b->byteCount = 0;
    if (head) {
        b->next = header_->freeHead;
        head->prev = index;
    } else {
        b->next = -1;
        header_->freeTail = index;
    }
    header_->freeHead = index;
    if (Load(header_->freeCount) < blockCount_)
        Store(header_->freeCount, Load(header_->freeCount) + 1);
}

void CXQueue::RebuildLists(int32_t inflight) {
    const int32_t n = static_cast<int32_t>(blockCount_);
    auto sound = [&](int32_t i, const std::vector<uint8_t>& seen) {
        const XQueueBlock* b = BlockAt(i);
        return b && !seen[i] && b->index == static_cast<uint32_t>(i) &&
               (b->byteCount & kXQueueByteMask) <= dataPerBlock_;
    };
    std::vector<uint8_t> seen(blockCount_, 0);
    std::vector<uint8_t> reserved(blockCount_, 0);
    // The caller's own chain stays off both lists.
    for (int32_t k = inflight, steps = 0; k != -1 && BlockAt(k) && steps < n; ++steps) {
        reserved[k] = 1;
        seen[k] = 1;
        k = BlockAt(k)->next;
    }
    // From the head: the whole messages before any damage. A message cut
    // short (by damage, or by a writer that died) is dropped.
    std::vector<int32_t> used;
    std::size_t keep = 0;
    int32_t i = header_->usedHead;
    for (; i != -1 && sound(i, seen); i = BlockAt(i)->next) {
        seen[i] = 1;
        used.push_back(i);
        if (!(BlockAt(i)->byteCount & kXQueueContinued)) keep = used.size();
    }
    const bool damaged = i != -1;
    // The message the damage is in, when one of its blocks could be read.
    const bool knownId = keep < used.size();
    const uint32_t damagedId = knownId ? BlockAt(used[keep])->messageId : 0;
    used.resize(keep);
    if (damaged) {
        // From the tail back to the damage: the whole messages after it.
        std::vector<int32_t> tail;
        for (int32_t j = header_->usedTail; j != -1 && sound(j, seen); j = BlockAt(j)->prev) {
            if (!tail.empty() && BlockAt(j)->next != tail.back()) break;  // links disagree
            seen[j] = 1;
            tail.push_back(j);
        }
        std::reverse(tail.begin(), tail.end());
        while (!tail.empty() && (BlockAt(tail.back())->byteCount & kXQueueContinued)) {
            tail.pop_back();
        }
        // The first block only starts a message of its own when it is not
        // part of the damaged one.
        std::size_t start = 0;
        if (!tail.empty() && !(knownId && BlockAt(tail[0])->messageId != damagedId)) {
            start = tail.size();
            for (std::size_t k = 1; k < tail.size(); ++k) {
                if (!(BlockAt(tail[k - 1])->byteCount & kXQueueContinued)) {
                    start = k;
                    break;
                }
            }
        }
        used.insert(used.end(), tail.begin() + static_cast<std::ptrdiff_t>(start), tail.end());
    }
    seen = reserved;
    for (std::size_t k = 0; k < used.size(); ++k) {
        XQueueBlock* b = BlockAt(used[k]);
        seen[used[k]] = 1;
        b->prev = k ? used[k - 1] : -1;
        b->next = k + 1 < used.size() ? used[k + 1] : -1;
    }
    header_->usedHead = used.empty() ? -1 : used.front();
    header_->usedTail = used.empty() ? -1 : used.back();
    Store(header_->usedCount, static_cast<uint32_t>(used.size()));

    int32_t prev = -1;
    uint32_t freeCount = 0;
    header_->freeHead = -1;
    for (int32_t i = 0; i < n; ++i) {
        XQueueBlock* b = BlockAt(i);
        if (reserved[i]) continue;
        b->index = static_cast<uint32_t>(i);
        if (seen[i]) continue;
        b->byteCount = 0;
        b->prev = prev;
        b->next = -1;
        if (prev == -1) {
            header_->freeHead = i;
        } else {
            BlockAt(prev)->next = i;
        }
        prev = i;
        ++freeCount;
    }
    header_->freeTail = prev;
    Store(header_->freeCount, freeCount);
    header_->blockSize = blockSize_;
    header_->dataPerBlock = dataPerBlock_;
    header_->totalBlocks = totalBlocks_;
    header_->blockCount = blockCount_;
}

uint32_t CXQueue::MeasureHead(uint32_t* size, uint32_t* blocks) const {
    *size = 0;
    *blocks = 0;
    int32_t i = header_->usedHead;
    if (i == -1) return XQUEUE_EMPTY;
    uint64_t total = 0;
    for (uint32_t steps = 0;; ++steps) {
        const XQueueBlock* b = BlockAt(i);
        if (!b || steps >= blockCount_ || b->index != static_cast<uint32_t>(i)) {
            return XQUEUE_ERROR;
        }
        uint32_t bytes = b->byteCount & kXQueueByteMask;
        if (bytes > dataPerBlock_) return XQUEUE_ERROR;
        total += bytes;
        if (!(b->byteCount & kXQueueContinued)) {
            // A count lower than the list would strand the message at the head.
            if (total > UINT32_MAX || Load(header_->usedCount) < steps + 1) return XQUEUE_ERROR;
            *size = static_cast<uint32_t>(total);
            *blocks = steps + 1;
            return XQUEUE_SUCCESS;
        }
        i = b->next;
    }
}

uint32_t CXQueue::Write(const void* data, uint32_t size, uint32_t timeoutMs) {
    if (!data || size == 0) return XQUEUE_BAD_ARGUMENT;
    if (!header_ || !sync_) return XQUEUE_NOT_ATTACHED;
    if (static_cast<uint64_t>(size) >= (blockCount_ - 1ull) * blockSize_ ||
        size > kXQueueMaxMessage) {
        return XQUEUE_BAD_ARGUMENT;
    }
    if (!ServerAlive(false)) return XQUEUE_NO_SERVER;

    // One writer at a time. A writer that died holding the turnstile may have
    // left blocks off both lists; they are gathered up under the write mutex.
    // A reader that asked to repair the lists goes first. Every wait of the
    // write, the turn among writers included, ends by the caller's time-out: a
    // writer that holds its turn without going on (a stopped process) makes the
    // others give up in time, not wait for it.
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000LL;
    const uint32_t needed = std::max<uint32_t>(1, (size + dataPerBlock_ - 1) / dataPerBlock_);
    bool repair = false;
    uint32_t result = XQUEUE_SUCCESS;
    for (;;) {
        while (RepairWanted()) {
            if (NowNs() >= deadline) return XQUEUE_TIMEOUT;
            SleepMs(1);
        }
        switch (sync_->turnstile.Lock(MsUntil(deadline))) {
            case SharedLockResult::kLocked:
                break;
            case SharedLockResult::kOwnerDied:
                sync_->turnstile.MarkConsistent();
                repair = true;
                break;
            case SharedLockResult::kTimeout:
                return XQUEUE_TIMEOUT;
            default:
                return XQUEUE_ERROR;
        }
        while (!repair && FreeCount() < needed && !RepairWanted() && NowNs() < deadline) {
            SleepMs(1);
        }
        if (!repair && RepairWanted()) {
            sync_->turnstile.Unlock();
            continue;
        }
        break;
    }
    if (!LockWrite(MsUntil(deadline), true)) {
        sync_->turnstile.Unlock();
        return XQUEUE_TIMEOUT;
    }
    // Still short of room: a free count lower than its list would keep it so.
    if (!repair && FreeCount() < needed && FreeCountDisagrees()) repair = true;
    if (repair) RebuildLists(-1);

    // Take the blocks under the lock; they are ours until linked in again.
    int32_t first = -1, last = -1;
    uint32_t taken = 0;
    if (FreeCount() < needed) {
        result = XQUEUE_TIMEOUT;
    } else {
        for (; taken < needed; ++taken) {
            int32_t index = TakeHead(true);
            if (index < 0) {
                result = XQUEUE_NO_FREE_BLOCK;
                break;
            }
            XQueueBlock* b = BlockAt(index);
            b->prev = last;
            if (last != -1) {
                BlockAt(last)->next = index;
            } else {
                first = index;
            }
            last = index;
        }
    }
    if (result != XQUEUE_SUCCESS) {
        // The count promised blocks the list could not give: give back what
        // was taken and repair the lists.
        GiveBack(first, last);
        if (result == XQUEUE_NO_FREE_BLOCK) RebuildLists(-1);
        sync_->writeMutex.Unlock();
        sync_->turnstile.Unlock();
        return result;
    }
    const uint32_t messageId = header_->nextMessageId;
    header_->nextMessageId += 1;
    sync_->writeMutex.Unlock();

    // Storage for the bytes about to be written, before they are touched: writing to a
    // range the file system could not give would end this process (SIGBUS).
    uint32_t remaining = size;
    for (int32_t i = first; i != -1; i = i == last ? -1 : BlockAt(i)->next) {
        const uint32_t piece = std::min(remaining, dataPerBlock_);
        if (!ReserveBlock(i, static_cast<uint32_t>(sizeof(XQueueBlock)) + piece)) {
            LockWrite(-1, true, first);
            GiveBack(first, last);
            sync_->writeMutex.Unlock();
            sync_->turnstile.Unlock();
            return XQUEUE_NO_STORAGE;
        }
        remaining -= piece;
    }

    // Copy outside the lock, so the reader can take earlier messages meanwhile.
    const uint8_t* src = static_cast<const uint8_t*>(data);
    remaining = size;
    for (int32_t i = first; i != -1; i = i == last ? -1 : BlockAt(i)->next) {
        XQueueBlock* b = BlockAt(i);
        uint32_t piece = std::min(remaining, dataPerBlock_);
        std::memcpy(reinterpret_cast<uint8_t*>(b) + sizeof(XQueueBlock), src, piece);
        src += piece;
        remaining -= piece;
        b->byteCount = piece | (remaining > 0 ? kXQueueContinued : 0);
        b->messageId = messageId;
    }

    // Link the whole message at once: a reader never sees part of it. The
    // blocks are held, so this wait has no limit.
    LockWrite(-1, true, first);
    // Appended behind the list as it stands, whatever its count says; a list
    // whose tail cannot be found is rebuilt first.
    XQueueBlock* tail = header_->usedHead != -1 ? BlockAt(header_->usedTail) : nullptr;
    if (!tail && header_->usedHead != -1) {
        RebuildLists(first);
        tail = header_->usedHead != -1 ? BlockAt(header_->usedTail) : nullptr;
    }
    if (tail) {
        BlockAt(first)->prev = header_->usedTail;
        tail->next = first;
    } else {
        BlockAt(first)->prev = -1;
        header_->usedHead = first;
    }
    header_->usedTail = last;
    Store(header_->usedCount, std::min(blockCount_, UsedCount() + needed));
    header_->writeCount += 1;
    header_->maxMessageSize = std::max(header_->maxMessageSize, size);
    sync_->writeMutex.Unlock();
    sync_->messageAvailable.Set();
    sync_->turnstile.Unlock();
    return XQUEUE_SUCCESS;
}

uint32_t CXQueue::LockHead(uint32_t timeoutMs, uint32_t* size, uint32_t* blocks) {
    if (!LockWrite(ClampTimeout(timeoutMs), false)) return XQUEUE_TIMEOUT;
    uint32_t result = MeasureHead(size, blocks);
    if (result != XQUEUE_SUCCESS) sync_->writeMutex.Unlock();
    return result;
}

uint32_t CXQueue::Read(void* buffer, uint32_t* size, uint32_t timeoutMs) {
    if (!buffer || !size || *size == 0) {
        if (size) *size = 0;
        return XQUEUE_BAD_ARGUMENT;
    }
    if (!header_ || !sync_) {
        *size = 0;
        return XQUEUE_NOT_ATTACHED;
    }
    const uint32_t capacity = *size;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t full = 0, blocks = 0;
        uint32_t result = LockHead(timeoutMs, &full, &blocks);
        if (result != XQUEUE_SUCCESS) {
            if (result != XQUEUE_TIMEOUT) *size = 0;
            return result;
        }
        const int32_t head = header_->usedHead;
        const uint32_t messageId = BlockAt(head)->messageId;
        const bool fits = full <= capacity;
        // Writers only append behind this message, so its blocks stay as they
        // are while it is copied without the lock. A message that does not
        // fit is copied in part under the lock; it stays queued anyway.
        if (fits) sync_->writeMutex.Unlock();
        uint32_t copied = 0;
        int32_t i = head;
        for (uint32_t k = 0; k < blocks && copied < capacity; ++k) {
            const XQueueBlock* b = BlockAt(i);
            if (!b) break;
            uint32_t bytes = std::min(b->byteCount & kXQueueByteMask, capacity - copied);
            bytes = std::min(bytes, dataPerBlock_);
            std::memcpy(out + copied, reinterpret_cast<const uint8_t*>(b) + sizeof(XQueueBlock),
                        bytes);
            copied += bytes;
            i = b->next;
        }
        if (!fits) {
            *size = full;
            sync_->writeMutex.Unlock();
            return XQUEUE_BUFFER_TOO_SMALL;
        }
        if (!LockWrite(ClampTimeout(timeoutMs), false)) return XQUEUE_TIMEOUT;
        // Still the oldest message (no repair or other reader took it)?
        if (header_->usedHead != head || BlockAt(head)->messageId != messageId || copied != full) {
            sync_->writeMutex.Unlock();
            continue;
        }
        for (uint32_t k = 0; k < blocks; ++k) {
            int32_t index = TakeHead(false);
            if (index < 0) break;  // damage behind it; the next read finds it
            PushFree(index);
        }
        header_->readCount += 1;
        sync_->writeMutex.Unlock();
        std::memset(out + full, 0, std::min<uint32_t>(4, capacity - full));
        *size = full;
        return XQUEUE_SUCCESS;
    }
    return XQUEUE_TIMEOUT;
}

uint32_t CXQueue::Peek(void* buffer, uint32_t* size, uint32_t* messageId, uint32_t* threadId,
                       uint32_t timeoutMs) {
    if (!size || !messageId) return XQUEUE_BAD_ARGUMENT;
    if (!header_ || !sync_) return XQUEUE_NOT_ATTACHED;
    *messageId = 0;
    uint32_t full = 0, blocks = 0;
    uint32_t result = LockHead(timeoutMs, &full, &blocks);
    if (result != XQUEUE_SUCCESS) {
        if (result != XQUEUE_TIMEOUT) *size = 0;
        return result;
    }
    const XQueueBlock* head = BlockAt(header_->usedHead);
    *messageId = head->messageId;
    if (threadId) *threadId = head->threadId;
    sync_->writeMutex.Unlock();
    if (!buffer) {
        *size = full;
        return XQUEUE_SUCCESS;
    }
    return Read(buffer, size, timeoutMs);
}

uint32_t CXQueue::Discard(uint32_t timeoutMs) {
    if (!header_ || !sync_) return XQUEUE_NOT_ATTACHED;
    if (!LockWrite(ClampTimeout(timeoutMs), false)) return XQUEUE_TIMEOUT;
    uint32_t full = 0, blocks = 0;
    uint32_t result = MeasureHead(&full, &blocks);
    if (result == XQUEUE_SUCCESS) {
        for (uint32_t k = 0; k < blocks; ++k) {
            int32_t index = TakeHead(false);
            if (index < 0) break;
            PushFree(index);
        }
    }
    sync_->writeMutex.Unlock();
    if (result == XQUEUE_ERROR) {
        result = RepairAsReader(timeoutMs) ? XQUEUE_SUCCESS : XQUEUE_TIMEOUT;
    }
    return result;
}

uint32_t CXQueue::WaitForMessage(uint32_t timeoutMs) {
    if (!header_ || !sync_) return XQUEUE_NOT_ATTACHED;
    // A writer in a burst usually delivers the next message within
    // microseconds; watching the event briefly saves a sleep and a wake-up.
    const int64_t until = NowNs() + std::min<int64_t>(kPollBeforeSleepNs, timeoutMs * 1000000LL);
    while (!sync_->messageAvailable.IsSet() && NowNs() < until) {
    }
    return sync_->messageAvailable.Wait(ClampTimeout(timeoutMs)) ? XQUEUE_SUCCESS : XQUEUE_TIMEOUT;
}

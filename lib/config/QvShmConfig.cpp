/*
 * Keeps tagged buffers in a System V shared memory segment and gives readers private copies of
 * them. A writer locks, attaches, calls updateConfigSourceData to start afresh, adds data with
 * writeBuffer and finishes with setShmMode, which marks the contents complete. A reader attaches
 * and calls copyOut; QvShmImage then searches and decodes that copy, so a later write cannot
 * disturb it. Two fields steer the writing: next_write is where the next bytes go, and size is the
 * limit they are checked against.
 */
#include "config/QvShmConfig.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/QvConfigStats.h"
#include "sdo/stream/QvStream.h"

namespace {

constexpr size_t Align = 8;

// The mask works because Align is a power of two: 13 gives 20 & ~7 = 16, while 16 stays 16.
constexpr size_t aligned(size_t n) { return (n + Align - 1) & ~(Align - 1); }

// Where the data area starts. verifyImage compares it with the stored header_size, so a Header
// that changes size makes segments written with the old one fail verification.
constexpr size_t HeaderSize = aligned(sizeof(QvShmConfig::Header));

// The monotonic clock keeps the deadlines built on it correct when the system time is set during a
// wait.
int64_t monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Room for the statistics and the buffers, header included.
size_t roomFor(size_t stats, const SimpleVector<datum>& buffers) {
    // With a 200-byte header, 100 bytes of statistics and buffers of 10 and 0 bytes, this gives
    // 200 + 104 + 16 = 320. The padding has to be counted because the writing methods advance
    // next_write by padded lengths.
    size_t need = HeaderSize + aligned(stats);
    for (int i = 0; i < buffers.size(); ++i)
        if (buffers[i].dsize > 0) need += aligned(static_cast<size_t>(buffers[i].dsize));
    return need;
}

// A new segment's size: what is needed and a quarter more, in pages.
size_t segmentSizeFor(size_t need) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // For a need of 65736 bytes and 4096-byte pages: 65736 + 16434 = 82170, rounded up to 21 pages
    // or 86016 bytes.
    size_t want = need + need / 4;
    return (want + page - 1) / page * page;
}

// Pairs with the release store in closeWrite: whoever sees the new even value also sees the bytes
// written before it.
uint64_t loadSeq(const QvShmConfig::Header* h) { return __atomic_load_n(&h->write_seq, __ATOMIC_ACQUIRE); }

// The writer's full barrier around the sequence word. The thread sanitizer
// takes no fences; a locked no-op on the word orders the same on x86-64.
void fullBarrier(uint64_t* word) {
#if defined(__SANITIZE_THREAD__)
    __atomic_fetch_add(word, 0, __ATOMIC_SEQ_CST);
#else
    (void)word;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// The reader's barrier between its copy and its second look at the word;
// loads are not reordered with older loads on x86-64, so under the
// sanitizer the compiler's barrier is the whole of it.
void acquireBarrier() {
#if defined(__SANITIZE_THREAD__)
    __asm__ __volatile__("" ::: "memory");
#else
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
#endif
}

}  // namespace

// ---- the image a reader copies -------------------------------------------

bool QvShmImage::complete() const {
    // Has to come first, since it also proves that the bytes are long enough to be read as a
    // Header. The sequence is tested as well because a copy taken under the lock can carry the odd
    // value of a writer that died.
    if (!QvShmConfig::verifyImage(bytes.data(), bytes.size())) return false;
    const auto* h = reinterpret_cast<const QvShmConfig::Header*>(bytes.data());
    return h->complete == 1 && (h->write_seq & 1) == 0;
}

uint64_t QvShmImage::writeSequence() const {
    if (bytes.size() < sizeof(QvShmConfig::Header)) return 0;
    return reinterpret_cast<const QvShmConfig::Header*>(bytes.data())->write_seq;
}

// The first entry with the tag wins. The caller frees out.dptr, which is a separate allocation and
// outlives the image.
int QvShmImage::findBuffer(QV_Type type, datum& out) const {
    out.dptr = nullptr;
    out.dsize = 0;
    if (!complete()) return 0;
    const auto* h = reinterpret_cast<const QvShmConfig::Header*>(bytes.data());
    for (int i = 0; i < h->entry_count; ++i) {
        const QvShmConfig::Entry& e = h->entries[i];
        if (e.type != static_cast<int32_t>(type)) continue;
        // malloc(0) may return null, which the next line would take for a lack of memory. Asking
        // for one byte keeps an empty buffer, found with dsize 0, apart from a missing one.
        out.dptr = static_cast<char*>(std::malloc(e.length > 0 ? e.length : 1));
        if (out.dptr == nullptr) return 0;
        std::memcpy(out.dptr, bytes.data() + e.offset, e.length);
        out.dsize = static_cast<int>(e.length);
        return 1;
    }
    return 0;
}

int QvShmImage::sourceData(QvConfigStats& stats) const {
    if (!complete()) return 0;
    const auto* h = reinterpret_cast<const QvShmConfig::Header*>(bytes.data());
    if (h->stats_length == 0) return 0;
    datum d;
    d.dsize = static_cast<int>(h->stats_length);
    // The stream takes a non-const datum while the image is const, so the record is decoded from a
    // scratch copy.
    d.dptr = static_cast<char*>(std::malloc(h->stats_length));
    if (d.dptr == nullptr) return 0;
    std::memcpy(d.dptr, bytes.data() + h->stats_offset, h->stats_length);
    int ok = 0;
    {
        // The inner scope ends the stream before the memory it was given is freed.
        QvStream in(&d, XDR_DECODE);
        Element* into = &stats;
        ok = in.route(into) ? 1 : 0;
    }
    std::free(d.dptr);
    return ok;
}

// ---- the handle ------------------------------------------------------------

QvShmConfig::QvShmConfig(int key, int attach_type, int buffer_size, int collective_string_size)
    : _key(key), attachment(attach_type == SHM_WRITE ? SHM_WRITE : SHM_READ), _buffer_size(buffer_size),
      _collective_string_size(collective_string_size) {}

// Detaching comes first so that an abandoned write is closed while the lock still keeps other
// writers out.
QvShmConfig::~QvShmConfig() {
    detachShm();
    if (is_lock) unlock();
}

int QvShmConfig::semWait(struct sembuf* ops, unsigned n, int wait_ms) {
    // The deadline is fixed once and the time left is worked out again on each pass, so repeated
    // signals (EINTR) do not stretch the wait.
    const int64_t deadline = wait_ms >= 0 ? monotonicMs() + wait_ms : 0;
    for (;;) {
        int rc;
        if (wait_ms < 0) {
            rc = semop(sem_id, ops, n);
        } else {
            int64_t left = deadline - monotonicMs();
            if (left < 0) left = 0;
            // 2500 ms left becomes 2 s and 500000000 ns. With 0 left one attempt is still made,
            // which fails at once if the semaphore is taken.
            timespec t{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
            rc = semtimedop(sem_id, ops, n, &t);
        }
        if (rc == 0) {
            last_semop_time = time(nullptr);
            return 0;
        }
        if (errno == EAGAIN && wait_ms >= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

// The lock is not counted: a second call on a handle that holds it returns 0 without effect, and a
// single unlock frees it.
int QvShmConfig::lock(int wait_ms) {
    if (is_lock) return 0;
    if (sem_id < 0) {
        if (attachment == SHM_WRITE) {
            // IPC_EXCL tells creating from finding, and sem_created_ keeps the answer for
            // discardOwnSemaphore. If another process created the semaphore first, EEXIST leads to
            // opening that one.
            sem_id = semget(_key, 1, IPC_CREAT | IPC_EXCL | 0600);
            sem_created_ = sem_id >= 0;
            if (sem_id < 0 && errno == EEXIST) sem_id = semget(_key, 1, 0);
        } else {
            sem_id = semget(_key, 1, 0);
        }
        if (sem_id < 0) return -1;
    }
    // The kernel applies both operations together or not at all. As two calls they would let
    // another process in between the wait and the add.
    struct sembuf ops[2];
    ops[0] = {0, 0, 0};         // wait until it is free
    ops[1] = {0, 1, SEM_UNDO};  // and take it, given back if we die
    if (semWait(ops, 2, wait_ms) != 0) return -1;
    is_lock = true;
    semctl(sem_id, 0, IPC_STAT, &sem_stat);
    return 0;
}

int QvShmConfig::unlock() {
    if (!is_lock) return 0;
    // SEM_UNDO here cancels the adjustment that lock recorded. Without it the kernel would
    // subtract 1 again when the process exits.
    struct sembuf op = {0, -1, SEM_UNDO};
    if (semWait(&op, 1, -1) != 0) return -1;
    is_lock = false;
    return 0;
}

void QvShmConfig::discardOwnSemaphore() {
    if (!sem_created_ || sem_id < 0) return;
    semctl(sem_id, 0, IPC_RMID);
    sem_id = -1;
    sem_created_ = false;
    // Cleared so that the destructor does not try to unlock a semaphore that is gone.
    is_lock = false;
}

int QvShmConfig::statSegment() {
    if (shmctl(shm_id, IPC_STAT, &shm_stat) != 0) return -1;
    size = shm_stat.shm_segsz;
    return 0;
}

void QvShmConfig::initHeader() {
    Header* h = header();
    // Zeroing leaves the sequence at 0 and complete at 0. Such a header passes verifyImage but not
    // QvShmImage::complete, so copyOut reports EBADMSG until a first write closes.
    std::memset(h, 0, HeaderSize);
    h->magic = Magic;
    h->layout_version = LayoutVersion;
    h->protocol_version = ProtocolVersion;
    h->header_size = static_cast<uint32_t>(HeaderSize);
    h->used = HeaderSize;
    next_write = HeaderSize;
}

int QvShmConfig::createSegment(size_t data_size) {
    const size_t want = segmentSizeFor(HeaderSize + data_size);
    // IPC_EXCL makes a lost race show up as EEXIST, on which attachShm tries again and attaches
    // the other writer's segment.
    int id = shmget(_key, want, IPC_CREAT | IPC_EXCL | 0700);
    if (id < 0) return -1;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        // The new segment is removed so that the key is not left with one that has no header.
        // errno is saved because shmctl may overwrite it.
        const int e = errno;
        shmctl(id, IPC_RMID, nullptr);
        errno = e;
        return -1;
    }
    shm_id = id;
    start_p = static_cast<char*>(at);
    if (statSegment() != 0) return -1;
    initHeader();
    created_ = true;
    return 0;
}

int QvShmConfig::attachShm() {
    if (start_p != nullptr) return 0;
    created_ = false;
    // The segment can appear or vanish between shmget and shmat. Both cases start over, at most
    // three times, and then end as ENOENT.
    for (int tries = 0; tries < 3; ++tries) {
        int id = shmget(_key, 0, 0);
        if (id < 0) {
            if (errno != ENOENT || attachment != SHM_WRITE) return -1;
            long room = static_cast<long>(_buffer_size) + _collective_string_size;
            if (room <= 0) room = DefaultDataSize;
            if (createSegment(static_cast<size_t>(room)) == 0) return 0;
            if (errno == EEXIST) continue;  // another writer made it first
            return -1;
        }
        void* at = shmat(id, nullptr, attachment == SHM_WRITE ? 0 : SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) {
            if (errno == EINVAL || errno == EIDRM) continue;  // removed meanwhile
            return -1;
        }
        shm_id = id;
        start_p = static_cast<char*>(at);
        if (statSegment() != 0) {
            const int e = errno;
            detachShm();
            errno = e;
            return -1;
        }
        if (size >= sizeof(Header)) {
            const uint64_t used = header()->used;
            // A writer continues behind the contents already there: a used of 203 gives 208. A
            // value outside the segment is not believed, and writing starts right after the
            // header.
            next_write = used >= HeaderSize && used <= size ? aligned(used) : HeaderSize;
        }
        return 0;
    }
    errno = ENOENT;
    return -1;
}

// shm_id is kept, so getShmPerm and setShmMode still work on the segment after the detach.
void QvShmConfig::detachShm() {
    if (start_p == nullptr) return;
    if (write_open_) closeWrite(false);
    shmdt(start_p);
    start_p = nullptr;
    size = 0;
}

bool QvShmConfig::verifyImage(const char* bytes, size_t length) {
    if (bytes == nullptr || length < sizeof(Header)) return false;
    Header h;
    // The checks run on a local copy of the header, so a value cannot change between its test and
    // its use when bytes is the live segment.
    std::memcpy(&h, bytes, sizeof h);
    if (h.magic != Magic || h.layout_version != LayoutVersion || h.protocol_version != ProtocolVersion ||
        h.header_size != HeaderSize)
        return false;
    if (h.used < HeaderSize || h.used > length) return false;
    auto inside = [&](uint64_t off, uint64_t len) {
        // Written as a subtraction because off + len could wrap around in 64 bits. With used at
        // 1000 and off at 800, a len of 200 passes and 201 fails. An empty range passes whatever
        // its offset.
        return len == 0 || (off >= HeaderSize && off <= h.used && len <= h.used - off);
    };
    if (!inside(h.stats_offset, h.stats_length)) return false;
    if (h.entry_count < 0 || h.entry_count > MaxBuffers) return false;
    for (int i = 0; i < h.entry_count; ++i)
        if (!inside(h.entries[i].offset, h.entries[i].length) || h.entries[i].length > 0x7FFFFFFF) return false;
    return true;
}

int QvShmConfig::verifyShm() {
    if (start_p == nullptr) return 0;
    if (size < HeaderSize) return 0;
    // used and the entries are read as they are now: the writer holds the
    // lock, and a reader without it verifies its copy again (copyOut).
    return verifyImage(start_p, size) ? 1 : 0;
}

int QvShmConfig::getShmPerm(ipc_perm& perm) {
    if (shm_id < 0) {
        errno = EINVAL;
        return -1;
    }
    struct shmid_ds ds;
    if (shmctl(shm_id, IPC_STAT, &ds) != 0) return -1;
    perm = ds.shm_perm;
    shm_stat = ds;
    return 0;
}

int QvShmConfig::setShmMode(int mode) {
    if (shm_id < 0) {
        errno = EINVAL;
        return -1;
    }
    // Closing comes before the mode change, so the contents count as complete even if shmctl then
    // fails.
    if (write_open_) closeWrite(true);
    struct shmid_ds ds;
    if (shmctl(shm_id, IPC_STAT, &ds) != 0) return -1;
    // Replaces the nine permission bits and keeps the higher ones as the kernel gave them.
    ds.shm_perm.mode = static_cast<unsigned short>((ds.shm_perm.mode & ~0777u) | (static_cast<unsigned>(mode) & 0777u));
    if (shmctl(shm_id, IPC_SET, &ds) != 0) return -1;
    shm_stat = ds;
    return 0;
}

void QvShmConfig::openWrite() {
    if (write_open_) return;
    Header* h = header();
    h->complete = 0;
    uint64_t seq = h->write_seq;
    // Odd before any byte changes; a reader that saw the even value finds
    // it changed after its copy.
    __atomic_store_n(&h->write_seq, (seq | 1) == seq ? seq : seq + 1, __ATOMIC_SEQ_CST);
    fullBarrier(&h->write_seq);
    write_open_ = true;
}

void QvShmConfig::closeWrite(bool complete) {
    if (!write_open_) return;
    Header* h = header();
    h->complete = complete ? 1 : 0;
    // The header fields are stored before the sequence becomes even, for instance 7 to 8. In the
    // other order a reader could accept a copy with an outdated used or complete.
    h->used = next_write;
    fullBarrier(&h->write_seq);
    __atomic_store_n(&h->write_seq, h->write_seq + 1, __ATOMIC_RELEASE);
    write_open_ = false;
}

int QvShmConfig::replaceSegment(size_t need) {
    // The contents move with their header, so a write open on the old segment
    // stays open on the new one; the old one keeps a closed sequence for the
    // readers still attached to it.
    const size_t keep = static_cast<size_t>(next_write);
    // Taken before closeWrite changes the old header and before the detach makes the memory
    // unreachable.
    std::vector<char> copy(start_p, start_p + keep);
    // Made even so that openWrite adds the 1 back: 5 is carried over as 4, reopened as 5 and
    // closed as 6.
    const uint64_t seq = header()->write_seq & ~1ULL;
    const bool was_open = write_open_;
    if (was_open) closeWrite(false);
    const int old_id = shm_id;
    // Removal frees the key, which the exclusive create in createSegment needs.
    if (shmctl(old_id, IPC_RMID, nullptr) != 0) return -1;
    shmdt(start_p);
    start_p = nullptr;
    shm_id = -1;
    size = 0;
    // createSegment adds the header size itself, so it is taken off here to avoid counting it
    // twice.
    if (createSegment(need > HeaderSize ? need - HeaderSize : 0) != 0) return -1;
    std::memcpy(start_p, copy.data(), keep);
    Header* h = header();
    h->used = keep;
    h->write_seq = seq;  // the sequence goes on: one write, one step of 2
    h->complete = 0;
    if (!was_open) {
        h->entry_count = 0;
        h->stats_length = 0;
    }
    next_write = keep;
    if (was_open) openWrite();
    return 0;
}

int QvShmConfig::updateConfigSourceData(QvConfigStats* stats, SimpleVector<datum>& buffers) {
    if (start_p == nullptr || attachment != SHM_WRITE) {
        errno = EINVAL;
        return -1;
    }
    datum record;
    if (stats != nullptr) {
        // Encoded into private memory before the segment is touched: the length is needed for the
        // size check, and a failed encoding leaves the old contents as they were.
        QvStream out(&record, XDR_ENCODE);
        Element* e = stats;
        if (!out.route(e) || !out.endofrecord(TRUE)) {
            std::free(record.dptr);
            errno = EIO;
            return -1;
        }
    }
    const size_t need = roomFor(static_cast<size_t>(record.dsize), buffers);
    // Replaced before the write opens, so readers of the old segment keep
    // its last complete contents.
    if (need > size) {
        // replaceSegment carries over the bytes below next_write, so this moves the header alone
        // and drops data about to be rewritten.
        next_write = HeaderSize;
        if (replaceSegment(need) != 0) {
            std::free(record.dptr);
            return -1;
        }
    }
    openWrite();
    Header* h = header();
    // The old entries point into the area that is now overwritten, so they are dropped together
    // with it.
    h->entry_count = 0;
    h->stats_offset = HeaderSize;
    h->stats_length = static_cast<uint64_t>(record.dsize);
    if (record.dsize > 0) std::memcpy(start_p + HeaderSize, record.dptr, static_cast<size_t>(record.dsize));
    next_write = HeaderSize + aligned(static_cast<size_t>(record.dsize));
    h->used = next_write;
    std::free(record.dptr);
    return 0;
}

int QvShmConfig::writeBuffer(datum& d, QV_Type type) {
    if (start_p == nullptr || attachment != SHM_WRITE || d.dsize < 0) {
        errno = EINVAL;
        return -1;
    }
    Header* h = header();
    int slot = -1;
    for (int i = 0; i < h->entry_count && i < MaxBuffers; ++i)
        if (h->entries[i].type == static_cast<int32_t>(type)) slot = i;
    // Checked before the segment grows or a write opens, so a full table changes nothing. A type
    // that already has an entry reuses its slot and passes even when all six are taken.
    if (slot < 0 && h->entry_count >= MaxBuffers) {
        errno = ENOSPC;
        return -1;
    }
    const size_t len = static_cast<size_t>(d.dsize);
    if (next_write + aligned(len) > size) {
        if (replaceSegment(static_cast<size_t>(next_write) + aligned(len)) != 0) return -1;
        // The replacement is mapped anew, so the old header pointer is no longer valid.
        h = header();
    }
    openWrite();
    if (len > 0) std::memcpy(start_p + next_write, d.dptr, len);
    if (slot < 0) slot = h->entry_count++;
    // The data goes to the end even for a type already present, and its old bytes stay unused
    // until the next updateConfigSourceData. With next_write at 304, 13 bytes are stored at 304
    // and the next buffer starts at 320.
    h->entries[slot] = Entry{static_cast<int32_t>(type), 0, next_write, len};
    next_write += aligned(len);
    h->used = next_write;
    return 0;
}

int QvShmConfig::copyOut(QvShmImage& image, int wait_ms) {
    image.bytes.clear();
    if (start_p == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const Header* h = header();
    if (size < HeaderSize) {
        errno = EBADMSG;
        return -1;
    }
    // A wait_ms of 0 or less still gets one attempt, because the deadline is tested after the
    // copy.
    const int64_t deadline = monotonicMs() + (wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        const uint64_t before = loadSeq(h);
        if ((before & 1) == 0 || is_lock) {
            uint64_t used = __atomic_load_n(&h->used, __ATOMIC_RELAXED);
            // used may be caught in the middle of a change. Clamping it keeps the copy inside the
            // mapping, and the checks that follow decide whether the copy counts.
            if (used < HeaderSize || used > size) used = size;
            image.bytes.assign(start_p, start_p + used);
            acquireBarrier();
            // Under the lock nobody writes: an odd sequence there is a write
            // its writer never closed.
            if (is_lock || loadSeq(h) == before) break;
        }
        if (is_lock || monotonicMs() >= deadline) {
            image.bytes.clear();
            errno = EAGAIN;
            return -1;
        }
        // A write takes a moment; let the writer run.
        struct timespec pause = {0, 100000};
        nanosleep(&pause, nullptr);
    }
    // A stable sequence shows that the copy is consistent, not that the write was finished, so an
    // abandoned write is turned down here.
    if (!image.complete()) {
        image.bytes.clear();
        errno = EBADMSG;
        return -1;
    }
    return 0;
}

int QvShmConfig::readBuffer(QV_Type type, datum& out) {
    out.dptr = nullptr;
    out.dsize = 0;
    QvShmImage image;
    if (copyOut(image) != 0) return -1;
    return image.findBuffer(type, out);
}

// ---- the node's segments ----------------------------------------------------

std::vector<QvShmConfig::SegmentInfo> QvShmConfig::listSegments(int keep) {
    std::vector<SegmentInfo> out;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    if (!std::getline(in, line)) return out;  // the column names
    while (std::getline(in, line)) {
        std::istringstream words(line);
        long long key = 0, id = -1, size = 0, cpid = 0, lpid = 0, nattch = 0, uid = 0;
        std::string perms;
        if (!(words >> key >> id >> perms >> size >> cpid >> lpid >> nattch >> uid)) continue;
        // Going through 32 unsigned bits gives the same int whether the key is printed signed or
        // unsigned: 4294967295 and -1 both become -1.
        const int k = static_cast<int>(static_cast<uint32_t>(key));
        if (k == 0 || k == -1 || (keep != 0 && k == keep)) continue;
        SegmentInfo s;
        s.key = k;
        s.shmid = static_cast<int>(id);
        // The column is octal text, and the mask drops flag bits above the permissions: "1600"
        // gives 0600.
        s.mode = static_cast<unsigned>(std::strtoul(perms.c_str(), nullptr, 8)) & 0777u;
        s.size = static_cast<size_t>(size);
        s.nattch = static_cast<long>(nattch);
        s.uid = static_cast<uid_t>(uid);
        out.push_back(s);
    }
    return out;
}

// Looks without taking the lock, so the answer describes the header at this moment. The local
// handle detaches on return.
int QvShmConfig::isOurSegment(int key) {
    QvShmConfig shm(key, SHM_READ);
    if (shm.attachShm() != 0) return -1;
    return shm.verifyShm() ? 1 : 0;
}

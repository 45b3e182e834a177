#pragma once
// A handle on one configuration shared memory segment of the node and its
// lock: the configurator writes the segment through it, every program reads
// it through it, and the delete mode removes segments with it.
//
// Layout of a segment (native byte order and alignment: a segment never
// leaves its node; every offset is from the segment's start, 8-aligned):
//
//   Header   magic "QVCS", layout version, protocol version (238), the
//            header's own size, the size of the area in use, the write
//            sequence, whether the last write completed, the statistics
//            record's offset and length, then up to six entries
//            (type tag, offset, length), one per buffer
//   data     the statistics record (the QvConfigStats in its routed form,
//            one record of a memory stream), then the buffers, each where
//            its entry says
//
// verifyShm accepts a segment only with our magic and versions and with
// every offset and length inside the segment; anything else is a segment
// of another application.
//
// Lock: one System V semaphore per segment, under the segment's key, mode
// 0600. Value 0 is free; lock waits for 0 and adds 1 in one operation, with
// SEM_UNDO, so a holder that dies gives it back and a new semaphore needs no
// initialising (whoever creates it, it starts free). A writing handle
// creates it (IPC_EXCL, so one creator); a reading handle only opens it.
// The writer holds the lock from before its attach until it releases the
// segment. A reader that may take it (root) takes it with a bounded wait; one
// that may not (EACCES: a user's command) copies under the write sequence.
//
// Write sequence: odd while a write is open. A write opens with the first
// updateConfigSourceData or writeBuffer and closes with setShmMode (a
// complete write) or with detachShm or the destructor (an abandoned one:
// the segment is marked incomplete). A writer killed mid-write leaves it odd
// and incomplete; the next writer rewrites it. A reader without the lock
// copies when the sequence is even and unchanged across the copy.
//
// Size: a writing attach creates an absent segment (mode 0700) with room
// for the two sizes given at construction (a default when both are 0). A
// segment too small for the buffers is replaced under the same key while
// the lock is held: the old one is removed (readers attached to it keep it
// until they detach) and a new one of the size needed takes its key.
//
// Not thread-safe: one handle belongs to one thread.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "sdo/QvType.h"
#include "sdo/stream/Datum.h"
#include "util/SimpleVector.h"

class QvConfigStats;

// One consistent copy of a segment's contents, taken by QvShmConfig::copyOut.
class QvShmImage {
public:
    // Whether the copy holds a complete write (a header that verifies, the
    // last write completed).
    bool complete() const;
    // The write sequence the copy was taken at.
    uint64_t writeSequence() const;
    // A malloc'ed copy of the buffer tagged with type: 1, or 0 when the
    // segment holds no such buffer (out is then empty).
    int findBuffer(QV_Type type, datum& out) const;
    // Decodes the statistics record into stats: 1, 0 when there is none or
    // it does not decode.
    int sourceData(QvConfigStats& stats) const;

    std::vector<char> bytes;
};

class QvShmConfig {
public:
    enum attach_type { SHM_READ = 0, SHM_WRITE = 1 };

    static constexpr uint32_t Magic = 0x51564353;  // "QVCS"
    static constexpr uint32_t LayoutVersion = 1;
    static constexpr int32_t ProtocolVersion = 238;
    static constexpr int MaxBuffers = 6;
    // Room a new segment has for its contents when no size is given.
    static constexpr int DefaultDataSize = 64 * 1024;
    // How long a reader waits for the lock or for a write to close.
    static constexpr int ReadWaitMs = 2000;

    struct Entry {
        int32_t type;
        uint32_t reserved;
        uint64_t offset;
        uint64_t length;
    };
    struct Header {
        uint32_t magic;
        uint32_t layout_version;
        int32_t protocol_version;
        uint32_t header_size;
        uint64_t used;       // end of the area in use
        uint64_t write_seq;  // odd while a write is open
        uint32_t complete;   // 1 when the last write closed complete
        int32_t entry_count;
        uint64_t stats_offset;
        uint64_t stats_length;
        Entry entries[MaxBuffers];
    };

    // buffer_size and collective_string_size: room a newly created segment
    // has for its contents (their sum; DefaultDataSize when it is 0).
    QvShmConfig(int key, int attach_type, int buffer_size = 0, int collective_string_size = 0);
    // Detaches (an open write is abandoned) and gives the lock back.
    ~QvShmConfig();
    QvShmConfig(const QvShmConfig&) = delete;
    QvShmConfig& operator=(const QvShmConfig&) = delete;

    int key() const { return _key; }
    int shmId() const { return shm_id; }
    int semId() const { return sem_id; }
    bool isLocked() const { return is_lock; }
    bool isAttached() const { return start_p != nullptr; }
    // Whether the last attach created the segment.
    bool wasCreated() const { return created_; }
    // The segment's size as the kernel gives it (0 when not attached).
    size_t segmentSize() const { return size; }

    // Takes the lock: 0, or -1 with errno (ETIMEDOUT when wait_ms passed,
    // EACCES when this process may not take it, ENOENT when a reading
    // handle finds no semaphore). wait_ms < 0 waits without bound. A writing
    // handle creates the semaphore when there is none.
    int lock(int wait_ms = -1);
    // Gives the lock back: 0, or -1 with errno.
    int unlock();
    // Removes the semaphore when this handle created it (a key that turned
    // out to be another application's keeps nothing of ours); the lock is
    // then gone. Nothing happens for a semaphore found in place.
    void discardOwnSemaphore();

    // Attaches the segment of the key: 0, or -1 with errno (ENOENT: none,
    // for a reading handle). A writing handle creates it when absent, mode
    // 0700, with an empty header; a reading one attaches read-only.
    int attachShm();
    // Detaches; an open write is closed as abandoned first.
    void detachShm();
    // Nonzero when the attached segment carries a valid configuration header.
    int verifyShm();
    // The segment's permissions: 0, or -1 with errno.
    int getShmPerm(ipc_perm& perm);
    // Sets the segment's mode (the low nine bits); closes an open write as
    // complete. 0, or -1 with errno.
    int setShmMode(int mode);

    // Opens a write: makes sure the segment has room for the statistics and
    // every datum of buffers (replacing it when it has not), writes the
    // statistics and empties the buffer entries. 0, or -1 with errno.
    int updateConfigSourceData(QvConfigStats* stats, SimpleVector<datum>& buffers);
    // Writes one buffer under its type tag (replacing an earlier buffer of
    // that type), growing the segment when needed. 0, or -1 with errno
    // (ENOSPC when every entry is taken).
    int writeBuffer(datum& d, QV_Type type);

    // One consistent copy of the attached segment. Under the lock a plain
    // copy; without it a copy under the write sequence, retried for at most
    // wait_ms. 0, or -1 with errno (EAGAIN: a write stayed open; EBADMSG:
    // the copy does not verify or holds no complete write).
    int copyOut(QvShmImage& image, int wait_ms = ReadWaitMs);
    // copyOut and QvShmImage::findBuffer in one: 1, 0 (no such buffer) or -1.
    int readBuffer(QV_Type type, datum& out);

    // Whether bytes hold a valid configuration header whose offsets lie
    // inside length bytes.
    static bool verifyImage(const char* bytes, size_t length);

    // A segment of the node, as /proc/sysvipc/shm lists it.
    struct SegmentInfo {
        int key = 0;
        int shmid = -1;
        unsigned mode = 0;
        size_t size = 0;
        long nattch = 0;
        uid_t uid = 0;
    };
    // The node's segments whose key is neither 0 nor 0xFFFFFFFF, and not
    // keep (0 keeps none), from /proc/sysvipc/shm.
    static std::vector<SegmentInfo> listSegments(int keep = 0);
    // Whether the segment of key carries our header: 1 ours, 0 another
    // application's, -1 it cannot be attached.
    static int isOurSegment(int key);

private:
    Header* header() const { return reinterpret_cast<Header*>(start_p); }
    int statSegment();
    int createSegment(size_t data_size);
    void initHeader();
    // Moves the contents to a new segment of at least need bytes under the
    // same key, removing the old one.
    int replaceSegment(size_t need);
    void openWrite();
    void closeWrite(bool complete);
    int semWait(struct sembuf* ops, unsigned n, int wait_ms);

    int _key;
    int shm_id = -1;
    int sem_id = -1;
    uint64_t next_write = 0;
    size_t size = 0;
    char* start_p = nullptr;
    int attachment;
    time_t last_semop_time = 0;
    bool is_lock = false;
    int _buffer_size;
    int _collective_string_size;
    struct shmid_ds shm_stat {};
    struct semid_ds sem_stat {};
    bool created_ = false;
    bool sem_created_ = false;
    bool write_open_ = false;
};

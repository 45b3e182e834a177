/*
 * Walks the node's listed segments and removes each together with the semaphore set of the same
 * key. A segment is checked twice, before and after its lock is taken, then closed to other users,
 * given one wait if still attached, and removed. A failing system call skips to the next segment,
 * so one bad segment does not stop the rest.
 */
#include "configurator/ShmRemoval.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "config/QvShmConfig.h"
#include "util/dprintf.h"

int ShmRemoval::attached_wait_ms = 5000;

namespace {
const char* const Op = "ShmRemoval::deleteShm";

// Takes errno as a value, so calls made while logging cannot change it. The GNU strerror_r may
// return a static text and leave buf untouched, hence its result is printed and not buf.
void logErrno(const char* call, int e) {
    char buf[128];
    dprintfx(D_MACHINE, "%s: Error occurs while invoking %s! errno = %d [%s].\n", Op, call, e,
             strerror_r(e, buf, sizeof buf));
}

// The segment's attach count; -1 when it cannot be read.
long attachCount(int shmid) {
    struct shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.shm_nattch);
}
}  // namespace

int ShmRemoval::deleteShm(int keep, int* semaphores, int* segments) {
    if (semaphores) *semaphores = 0;
    if (segments) *segments = 0;
    for (const QvShmConfig::SegmentInfo& seg : QvShmConfig::listSegments(keep)) {
        const int id = seg.shmid;
        const int key = seg.key;
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) != 0) {
            logErrno("shmctl", errno);
            continue;
        }
        // With a count and flags of 0 this only looks up an existing set and never creates one.
        int sem_id = semget(key, 0, 0);
        if (sem_id < 0) {
            if (errno != ENOENT && errno != EINVAL) {
                logErrno("semget", errno);
                continue;
            }
            sem_id = -1;
        }
        dprintfx(D_MACHINE, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(key), sem_id, id);

        auto handle = std::make_unique<QvShmConfig>(key, QvShmConfig::SHM_READ);
        auto notOurs = [&] {
            dprintfx(D_MACHINE, "The shm %d/0x%08x is not belong to QV, ignor it.\n", id, static_cast<unsigned>(key));
            handle->detachShm();
        };
        if (handle->attachShm() != 0 || !handle->verifyShm()) {
            notOurs();
            continue;
        }
        handle->detachShm();
        // Taken and never given back: the semaphore goes with the segment.
        // Without a semaphore there is nothing to take.
        if (sem_id >= 0) handle->lock();
        // Checked again because the segment could have been replaced between the first check and
        // the lock.
        if (handle->attachShm() != 0 || !handle->verifyShm()) {
            notOurs();
            continue;
        }
        handle->detachShm();
        // The segment's id, which the handle read at its attach (a segment
        // replaced meanwhile under the key is the one removed).
        const int shmid = handle->shmId() >= 0 ? handle->shmId() : id;
        handle->setShmMode(0700);

        // The handle has detached by now, so this process does not count itself.
        long attached = attachCount(shmid);
        if (attached < 0) {
            logErrno("shmctl", errno);
            continue;
        }
        if (attached > 0) {
            dprintfx(D_MACHINE, "Waiting for the shm %d(0x%08x)...\n", shmid, static_cast<unsigned>(key));
            // One full sleep, not a poll: three busy segments at 5000 ms take 15 seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(attached_wait_ms));
            attached = attachCount(shmid);
            if (attached < 0) {
                logErrno("shmctl", errno);
                continue;
            }
            if (attached > 0)
                dprintfx(D_MACHINE, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                         shmid, static_cast<unsigned>(key));
        }
        // Linux only marks a segment that is still attached, and frees it at the last detach.
        if (shmctl(shmid, IPC_RMID, nullptr) != 0) {
            logErrno("shmctl", errno);
            continue;
        }
        if (segments) ++*segments;
        // With sem_id -1 the test stops early and the else branch counts. A failed semctl leaves
        // the segment counted without its semaphore.
        if (sem_id >= 0 && semctl(sem_id, 0, IPC_RMID) != 0) {
            logErrno("semctl", errno);
        } else if (semaphores) {
            ++*semaphores;
        }
    }
    return 0;
}

#pragma once
// Removal of the node's configuration segments with their semaphores. The
// segments come from /proc/sysvipc/shm (QvShmConfig::listSegments); one of
// another application (no header of ours) is logged and left alone.
namespace ShmRemoval {
// How long a segment still attached by some process is waited for, once,
// before it is removed anyway (milliseconds).
extern int attached_wait_ms;

// Removes every configuration segment of the node but the one of key keep
// (0 keeps none) and counts the removed semaphores and segments into the
// counters when given (set to 0 first). A segment without a semaphore
// counts one semaphore as well. Failures are logged and skip the segment.
// Returns 0.
int deleteShm(int keep, int* semaphores, int* segments);
}  // namespace ShmRemoval

#pragma once
// One writer of a job to the spool at a time, held over the encoding and the
// write, so that the last row written is the latest state of every step.
//
// Lock order: a step's write lock, then its job's store lock, then the read
// locks of the job's other steps (taken by the encoding). A thread holds the
// store lock of one job at a time (it may take that one again) and takes
// nothing but those read locks under it.
//
// A step's completion waits for the store lock holding its own step's write
// lock, and the holder's encoding must read that step. So while it waits, a
// thread lends the write locks it holds on the job's steps (Semaphore::lend):
// the holder reads them as a guest (Step::contextReadLock); they cannot
// change, their writer being blocked here. It reclaims them once it has the
// store lock, when the previous holder has finished reading.
class Job;

class JobStoreLock {
public:
    explicit JobStoreLock(Job& job);
    ~JobStoreLock();
    JobStoreLock(const JobStoreLock&) = delete;
    JobStoreLock& operator=(const JobStoreLock&) = delete;

    // Whether the calling thread holds the job's store lock.
    static bool heldHere(const Job* job);

private:
    const Job* job_;
};

/*
 * Turns jobs into rows and files of the ObjectQueue base and reads them back. A call that rewrites
 * a job takes its JobStoreLock, checks that the job is not terminated, encodes it and hands the
 * bytes to the base with the lock still held, so the rows of one job are queued in the order they
 * were encoded. terminate sets its mark under the same lock before it deletes the row. Executables
 * and command files are found again by names built from the job's queue key.
 */
#include "queue/JobQueue.h"

#include <cerrno>
#include <cstdio>

#include "job/Job.h"
#include "job/JobStoreLock.h"
#include "job/Step.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

JobQueue::JobQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb)
    : ObjectQueue(spoolDir, FileName, NextName, flags, mode, cb) {
    // The stored counter moves 100 at a time: after the first draw on a new queue it reads 101,
    // while 2 to 100 still come from memory.
    setIdRange(IdRange);
}

int JobQueue::scan(const Callback& cb) { return scanAs<Job>(cb, "JobQueue", "JobQueue::scan"); }

int JobQueue::scan_old_spool(const Callback& cb, int& next) {
    return scanOldSpoolAs<Job>(OldSpoolName, cb, "JobQueue", next);
}

// A job whose row was deleted is not written again: the rewrite is stale.
bool JobQueue::terminatedAlready(const Job& job) {
    if (!job.spoolTerminated()) return false;
    dprintfx(D_FULLDEBUG, "JobQueue: job %s was deleted from the queue, not written again.\n", job.id().c_str());
    return true;
}

int JobQueue::store(Job& job) {
    JobStoreLock held(job);
    // Answering 0 means a late rewrite of a deleted job is no error to its caller.
    if (terminatedAlready(job)) return 0;
    std::string bytes;
    if (!encodeObject(&job, bytes)) {
        dprintfx(D_ALWAYS, "JobQueue: job %s cannot be encoded.\n", job.id().c_str());
        errno = EINVAL;
        return -1;
    }
    return putRecord(job.id().c_str(), bytes, "JobQueue::store");
}

int JobQueue::update(Job& job) { return store(job); }

int JobQueue::updateDeferred(Job& job) {
    JobStoreLock held(job);
    if (terminatedAlready(job)) return 0;
    std::string bytes;
    if (!encodeObject(&job, bytes)) {
        dprintfx(D_ALWAYS, "JobQueue: job %s cannot be encoded.\n", job.id().c_str());
        errno = EINVAL;
        return -1;
    }
    // The queue takes over the bytes, so the job may change again as soon as this returns.
    putRecordDeferred(job.id().c_str(), std::move(bytes), "JobQueue::update");
    return 0;
}

int JobQueue::update(Step& step) {
    Job* job = step.job();
    if (job == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return store(*job);
}

// After any rewrite under way, which would otherwise bring the row back;
// and any rewrite after it finds the job terminated.
int JobQueue::terminate(Job& job) {
    JobStoreLock held(job);
    // Set before the delete and kept if the delete fails, so the job is not written again in
    // either case.
    job.spoolTerminated(true);
    return deleteRecord(job.id().c_str(), "JobQueue::terminate");
}

int JobQueue::storeWithExecutables(Job& job, const std::vector<std::string>& executables,
                                   const std::string* commandFile) {
    JobStoreLock held(job);
    if (terminatedAlready(job)) return 0;
    Rows objects(1), files;
    if (!encodeObject(&job, objects[0].second)) {
        dprintfx(D_ALWAYS, "JobQueue: job %s cannot be encoded.\n", job.id().c_str());
        errno = EINVAL;
        return -1;
    }
    objects[0].first = job.id().c_str();
    // The position in the vector becomes the index: with key 42 the second executable is
    // job000042.ickpt.1, which executable(42, 1) looks up.
    for (size_t i = 0; i < executables.size(); ++i)
        files.emplace_back(executableName(job.queueKey(), static_cast<int>(i)), executables[i]);
    if (commandFile != nullptr) files.emplace_back(commandFileName(job.queueKey()), *commandFile);
    return putRecords(objects, files, "JobQueue::store");
}

std::string JobQueue::executableName(int key, int index) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "job%06d.ickpt.%d", key, index);
    return buf;
}

std::string JobQueue::commandFileName(int key) {
    char buf[64];
    // The width pads but does not cut: 42 gives job000042.jcf and 1234567 gives job1234567.jcf.
    std::snprintf(buf, sizeof buf, "job%06d.jcf", key);
    return buf;
}

int JobQueue::executable(int key, int index, std::string& out) {
    return getFile(executableName(key, index), out, "JobQueue::executable");
}

int JobQueue::commandFile(int key, std::string& out) {
    return getFile(commandFileName(key), out, "JobQueue::commandFile");
}

int JobQueue::hasExecutable(int key, int index) {
    return hasFile(executableName(key, index), "JobQueue::executable");
}

void JobQueue::removeExecutable(int key, int index) {
    // Until that commit hasExecutable can still answer 1.
    deleteFileDeferred(executableName(key, index), "JobQueue::removeExecutable");
}

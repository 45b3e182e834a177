#include "queue/JobQueue.h"

#include <cerrno>

#include "job/Job.h"
#include "job/Step.h"
#include "util/dprintf.h"

JobQueue::JobQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb)
    : ObjectQueue(spoolDir, FileName, NextName, flags, mode, cb) {
    setIdRange(IdRange);
}

int JobQueue::scan(const Callback& cb) { return scanAs<Job>(cb, "JobQueue", "JobQueue::scan"); }

int JobQueue::scan_old_spool(const Callback& cb, int& next) {
    return scanOldSpoolAs<Job>(OldSpoolName, cb, "JobQueue", next);
}

int JobQueue::store(Job& job) {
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
    std::string bytes;
    if (!encodeObject(&job, bytes)) {
        dprintfx(D_ALWAYS, "JobQueue: job %s cannot be encoded.\n", job.id().c_str());
        errno = EINVAL;
        return -1;
    }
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

int JobQueue::terminate(Job& job) { return deleteRecord(job.id().c_str(), "JobQueue::terminate"); }

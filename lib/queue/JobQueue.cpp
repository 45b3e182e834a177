#include "queue/JobQueue.h"

#include <cerrno>

#include "job/Job.h"
#include "job/Step.h"
#include "queue/OldSpoolFile.h"
#include "util/dprintf.h"

namespace {

// Hands a decoded row to cb; false when it is no job.
bool deliver(const std::string& key, Element* e, const JobQueue::Callback& cb) {
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) {
        dprintfx(1, "JobQueue: spool record %s is not a job; skipped.\n", key.c_str());
        if (e != nullptr) Element::discard(e);
        return false;
    }
    cb(job);
    return true;
}

}  // namespace

JobQueue::JobQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb)
    : ObjectQueue(spoolDir, FileName, NextName, flags, mode, cb) {}

int JobQueue::scan(const Callback& cb) {
    return scanRecords(
        [&](const std::string& key, const std::string& bytes) { deliver(key, decodeObject(bytes), cb); },
        "JobQueue::scan");
}

int JobQueue::scan_old_spool(const Callback& cb, int& next) {
    OldSpoolFile old(directory() + "/" + OldSpoolName);
    bool allRead = true;
    const int n = old.scan(NextName, [&](const std::string& key, const std::string& bytes) {
        if (!deliver(key, decodeObject(bytes), cb)) allRead = false;
    }, next);
    if (n < 0) return -1;
    return allRead ? n : -1;
}

int JobQueue::store(Job& job) {
    std::string bytes;
    if (!encodeObject(&job, bytes)) {
        dprintfx(1, "JobQueue: job %s cannot be encoded.\n", job.id().c_str());
        errno = EINVAL;
        return -1;
    }
    return putRecord(job.id().c_str(), bytes, "JobQueue::store");
}

int JobQueue::update(Job& job) { return store(job); }

int JobQueue::update(Step& step) {
    Job* job = step.job();
    if (job == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return store(*job);
}

int JobQueue::terminate(Job& job) { return deleteRecord(job.id().c_str(), "JobQueue::terminate"); }

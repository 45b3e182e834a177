/*
 * Handles jobs whose checkpoint has passed its soft time limit. Entries are ordered by the step's
 * soft limit time, and process takes a due one off and raises the limit on its step through
 * redline_cpu. An entry that yields no step has timestamp 0 and is simply dropped.
 */
#include "startd/CkptSoftLimitQueue.h"

#include "startd/CkptQueueStep.h"

CkptSoftLimitQueue::CkptSoftLimitQueue() : TimeDelayQueue(ckptSoftDateCompare) {}

int CkptSoftLimitQueue::compare(void* a, void* b) { return ckptQueueCompare<&StartdStep::ckptSoftLimitTime>(a, b); }

int CkptSoftLimitQueue::get_timestamp(Context* job) {
    StartdStep* s = ckptQueueStep(job);
    return s != nullptr ? s->ckptSoftLimitTime() : 0;
}

int CkptSoftLimitQueue::process(Context* job) {
    static const char* fn = "virtual int CkptSoftLimitQueue::process(Context*)";
    QvLimit limit(QvLimit::LIMIT_CKPT_TIME);
    StartdStep* s = ckptQueueStep(job);
    if (s == nullptr) {
        dequeue(job);
        return 0;
    }
    // The queue holds no reference, so this one keeps the step alive from before the dequeue until
    // after the unlock.
    StartdStep::getRef(s, fn, __LINE__);
    dequeue(job);
    limit.copyValues(s->currentCkptTimeLimit());
    // redline_cpu gives up and takes back the step's write lock.
    s->lock(fn, __LINE__);
    s->redline_cpu(5, "CHECKPOINT TIME", limit.soft, limit);
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
    return 0;
}

/*
 * Orders steps by the time of their hard checkpoint limit and, when an entry is due, removes it
 * and reports the exceeded limit to the step.
 */
#include "startd/CkptHardLimitQueue.h"

#include "startd/CkptQueueStep.h"

CkptHardLimitQueue::CkptHardLimitQueue() : TimeDelayQueue(ckptHardDateCompare) {}

int CkptHardLimitQueue::compare(void* a, void* b) { return ckptQueueCompare<&StartdStep::ckptHardLimitTime>(a, b); }

int CkptHardLimitQueue::get_timestamp(Context* job) {
    StartdStep* s = ckptQueueStep(job);
    return s != nullptr ? s->ckptHardLimitTime() : 0;
}

int CkptHardLimitQueue::process(Context* job) {
    static const char* fn = "virtual int CkptHardLimitQueue::process(Context*)";
    QvLimit limit(QvLimit::LIMIT_CKPT_TIME);
    StartdStep* s = ckptQueueStep(job);
    if (s == nullptr) {
        dequeue(job);
        return 0;
    }
    // The queue holds no reference, so one is taken before the entry goes and kept until
    // redline_cpu has returned and the step is unlocked.
    StartdStep::getRef(s, fn, __LINE__);
    dequeue(job);
    limit.copyValues(s->currentCkptTimeLimit());
    // redline_cpu gives up and takes back the step's write lock.
    s->lock(fn, __LINE__);
    s->redline_cpu(4, "CHECKPOINT TIME", limit.hard, limit);
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
    return 0;
}

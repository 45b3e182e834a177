/*
 * Orders steps by their next checkpoint time and, when an entry is due, decides whether to order a
 * checkpoint that lets the step go on. The entry is removed in every case, and process itself does
 * not put it back, even when the interval is ignored.
 */
#include "startd/CkptIntervalQueue.h"

#include "config/QvConfigReader.h"
#include "startd/CkptQueueStep.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

// Read anew at each call through the pointer, with 0 when CKPT_PREEMPTION is not configured.
int (*CkptIntervalQueue::ckptSetting)() = [] { return QvConfigReader::getInt("CKPT_PREEMPTION", 0); };

CkptIntervalQueue::CkptIntervalQueue() : TimeDelayQueue(ckptIntervalCompare) {}

int CkptIntervalQueue::compare(void* a, void* b) { return ckptQueueCompare<&StartdStep::ckptIntervalTime>(a, b); }

int CkptIntervalQueue::get_timestamp(Context* job) {
    StartdStep* s = ckptQueueStep(job);
    return s != nullptr ? s->ckptIntervalTime() : 0;
}

int CkptIntervalQueue::process(Context* job) {
    static const char* fn = "virtual int CkptIntervalQueue::process(Context*)";
    StartdStep* s = ckptQueueStep(job);
    if (s == nullptr) {
        dequeue(job);
        return 0;
    }
    // Taken before the lock and released after the unlock, so the step cannot vanish while its
    // lock is in use.
    StartdStep::getRef(s, fn, __LINE__);
    s->lock(fn, __LINE__);
    dequeue(job);
    dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", s->id().data());
    Startd* d = Startd::theStartd;
    int setting = 0;
    if (s->checkpointing() == 1) {
        dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
                 s->id().data());
    } else if (d != nullptr && d->process_tracking != 0 && (setting = ckptSetting()) != 0 && setting != 1) {
        // Only return code 2 lets the checkpoint go ahead. With process tracking on and a setting
        // of 2, a code of 1 is logged and the interval passes; with a setting of 1 the question is
        // not asked and the order below is given at once.
        const int rc = s->can_checkpoint_with_preemption(3);
        if (rc != 2)
            dprintfx(D_CKPT,
                     "Checkpoint interval for step %s is ignored, can_checkpoint_with_preemption return code = %d.\n",
                     s->id().data(), rc);
        else
            s->ckpt_and_continue_order();
    } else {
        s->ckpt_and_continue_order();
    }
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
    return 0;
}

#pragma once
// The framework's read/write lock and counting semaphore (see SemInternal for
// the rule). Built as (1, 0) it is a free lock, (0, 0) a wait count, (0, n) a
// lock already read-held by n holders (a barrier that its builder waits on
// with p()).
//
// Most free locks (those of decoded objects) are never taken, so a free lock
// makes its state on first use; until then its queries answer "free".
#include <atomic>

#include "thread/SynchronizationEvent.h"

class SemInternal;
class Thread;

class Semaphore : public SynchronizationEvent {
public:
    enum sem_type { SEM_DEFAULT = 0, SEM_TALLY = 1, SEM_NOCONFIG = 2, SEM_SINGLE = 3, SEM_MULTI = 4, SEM_ABORT = 5 };

    Semaphore(int initial = 1, int readers = 0, sem_type type = SEM_DEFAULT);
    ~Semaphore() override;

    // v() through the object's own slot.
    void post_ready() override;

    virtual int p();
    virtual int pr();
    virtual int v();
    virtual int p(Thread* t);
    virtual int pr(Thread* t);
    virtual int v(Thread* t);
    virtual int pr_promote();
    virtual int promote();
    virtual int demote();
    // Lending a write hold to guest readers (see SemInternal).
    virtual int lend();
    virtual int reclaim();
    virtual int pr_guest();
    virtual int v_guest();

    int getValue();
    int lockedExclusive();
    int lockedShared();
    int unlocked();
    int sharedCount();
    const char* state();
    // A number of its own for the lock traces, given when first asked for
    // (a shared counter taken per lock made was a cost of its own).
    unsigned int getid() const;
    Thread* getWriteLockHolder();
    sem_type type() const { return type_; }

private:
    // The state, made now or (a free lock) by the first operation.
    SemInternal* sem();
    // Null until then; the queries answer for a free lock meanwhile.
    SemInternal* made() const { return internal_sem.load(std::memory_order_acquire); }

    std::atomic<SemInternal*> internal_sem{nullptr};
    mutable std::atomic<unsigned int> id{0};  // 0: none given yet
    sem_type type_;
};

#pragma once
// The read/write counting semaphore behind Semaphore.
//
// value is what is free to take: a free lock has 1, a held one 0. reader_count
// is the number of read holds. p() waits for value > 0 with no read holds and
// takes one; pr() joins the read holds (the first reader takes one from value).
// v() drops a read hold when there is one (the last reader gives value back),
// else adds one to value. So one rule serves locks (1,0), wait counts (0,0),
// a lock built read-held (0,1) and a barrier of n holders (0,n).
//
// A reader waits while a writer waits (writers are not starved), so a thread
// must not take a read hold twice on the same lock.
#include <condition_variable>
#include <mutex>
#include <thread>

class Thread;

class SemInternal {
public:
    SemInternal(int initial, int readers);
    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;
    virtual ~SemInternal();

    virtual int p();
    virtual int pr();
    virtual int v();
    virtual int p(Thread* t);
    virtual int pr(Thread* t);
    virtual int v(Thread* t);
    // pr_promote takes a read hold that may later be promoted (one such
    // holder at a time); promote turns the caller's read hold into the write
    // hold, waiting for the other readers to leave when it holds the promotable
    // one. Both answer 0, or -1 when the promotion cannot be done without a
    // deadlock (the hold is kept). demote turns a write hold into a read hold.
    virtual int pr_promote();
    virtual int promote();
    virtual int demote();
    // Lending: a write holder blocked on something it waits for with the
    // lock held (its job's store lock) lets guests read what the lock
    // guards, which cannot change meanwhile. lend answers -1 unless the
    // caller holds the write lock; reclaim waits for the guests to leave,
    // and must come before the release. pr_guest waits as pr does but joins
    // a lent hold as a guest: 1 as a guest (released with v_guest), 0 as an
    // ordinary reader (released with v).
    virtual int lend();
    virtual int reclaim();
    virtual int pr_guest();
    virtual int v_guest();
    virtual Thread* getWriteLockHolder();

    // Printable name of the current state.
    const char* state();
    int getValue();
    int sharedCount();
    int lockedExclusive();
    int lockedShared();
    int unlocked();

private:
    const char* state_locked() const;

    std::mutex mtx_;
    std::condition_variable cv_;
    int value;
    int reader_count;
    int writers_waiting_ = 0;
    Thread* writer_ = nullptr;
    bool has_promoter_ = false;
    bool lent_ = false;
    int guests_ = 0;
    std::thread::id promoter_;
};

/*
 * Builds a counting read/write semaphore from one mutex and one condition variable, with every
 * field read and changed under that mutex. Waiters with different conditions share the condition
 * variable, so v(), demote(), lend() and v_guest() wake all of them and each tests its own
 * condition again.
 */
#include "thread/SemInternal.h"

#include "thread/Thread.h"

SemInternal::SemInternal(int initial, int readers) : value(initial), reader_count(readers < 0 ? 0 : readers) {}

SemInternal::~SemInternal() = default;

int SemInternal::p() { return p(Thread::getThread()); }
int SemInternal::pr() { return pr(Thread::getThread()); }
int SemInternal::v() { return v(Thread::getThread()); }

int SemInternal::p(Thread* t) {
    std::unique_lock<std::mutex> lk(mtx_);
    // Raised before the wait, because pr() tests it to hold new readers back.
    ++writers_waiting_;
    cv_.wait(lk, [this] { return value > 0 && reader_count == 0; });
    --writers_waiting_;
    // On a barrier built as (0, 2), two calls of v() bring reader_count to 0 and value to 1; this
    // takes value back to 0.
    --value;
    writer_ = t;
    return 0;
}

int SemInternal::pr(Thread*) {
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait(lk, [this] { return writers_waiting_ == 0 && (reader_count > 0 || value > 0); });
    // Three readers on a free lock leave value at 0 and reader_count at 3, as only the first one
    // takes from value.
    if (reader_count == 0) --value;
    ++reader_count;
    return 0;
}

// The wake-up is sent under the lock: a woken waiter may destroy the
// semaphore (one on its stack) as soon as it can take the lock.
int SemInternal::v(Thread*) {
    std::lock_guard<std::mutex> lk(mtx_);
    // The kind of release follows from reader_count, not from the caller, so a thread other than
    // the holder may release.
    if (reader_count > 0) {
        if (--reader_count == 0) ++value;
    } else {
        ++value;
        writer_ = nullptr;
        lent_ = false;
    }
    cv_.notify_all();
    return 0;
}

int SemInternal::pr_promote() {
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait(lk, [this] { return writers_waiting_ == 0 && !has_promoter_ && (reader_count > 0 || value > 0); });
    if (reader_count == 0) --value;
    ++reader_count;
    has_promoter_ = true;
    promoter_ = std::this_thread::get_id();
    return 0;
}

int SemInternal::promote() {
    std::unique_lock<std::mutex> lk(mtx_);
    // Without a read hold there is nothing to promote. A plain reader succeeds only when it is the
    // sole reader and no promotable hold exists; two plain readers waiting for each other to leave
    // would never finish.
    if (reader_count == 0) return -1;
    if (has_promoter_ && promoter_ == std::this_thread::get_id()) {
        // Counted as a waiting writer so that no new reader slips in.
        ++writers_waiting_;
        cv_.wait(lk, [this] { return reader_count == 1; });
        --writers_waiting_;
        has_promoter_ = false;
    } else if (has_promoter_ || reader_count != 1) {
        return -1;
    }
    // On a lock, value is already 0 while it is read-held, so clearing the count is enough to make
    // the hold exclusive.
    reader_count = 0;
    writer_ = Thread::getThread();
    return 0;
}

int SemInternal::demote() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (reader_count != 0 || value > 0) return -1;
    reader_count = 1;
    writer_ = nullptr;
    // Readers can join the new read hold at once unless a writer waits.
    cv_.notify_all();
    return 0;
}

int SemInternal::lend() {
    std::lock_guard<std::mutex> lk(mtx_);
    Thread* self = Thread::getThread();
    // A thread without a Thread object is refused: writer_ may be null as well, and two nulls
    // would compare equal.
    if (self == nullptr || writer_ != self || reader_count != 0 || value > 0) return -1;
    lent_ = true;
    cv_.notify_all();
    return 0;
}

int SemInternal::reclaim() {
    std::unique_lock<std::mutex> lk(mtx_);
    if (!lent_) return -1;
    // lent_ falls only once no guest is left, under the mutex that pr_guest() needs, so no guest
    // is still reading when the holder goes on.
    cv_.wait(lk, [this] { return guests_ == 0; });
    lent_ = false;
    return 0;
}

int SemInternal::pr_guest() {
    std::unique_lock<std::mutex> lk(mtx_);
    // A lent hold admits guests even while writers wait, since those writers cannot proceed before
    // the lender releases.
    cv_.wait(lk, [this] { return lent_ || (writers_waiting_ == 0 && (reader_count > 0 || value > 0)); });
    if (lent_) {
        ++guests_;
        return 1;
    }
    if (reader_count == 0) --value;
    ++reader_count;
    return 0;
}

int SemInternal::v_guest() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (guests_ > 0) --guests_;
    cv_.notify_all();
    return 0;
}

Thread* SemInternal::getWriteLockHolder() {
    std::lock_guard<std::mutex> lk(mtx_);
    return reader_count == 0 && value <= 0 ? writer_ : nullptr;
}

// The caller must hold mtx_. Readers are tested first because value is also 0 under a read hold.
const char* SemInternal::state_locked() const {
    if (reader_count > 0) return "Shared Lock";
    if (value > 0) return "Unlocked";
    return "Locked Exclusive";
}

const char* SemInternal::state() {
    std::lock_guard<std::mutex> lk(mtx_);
    return state_locked();
}

int SemInternal::getValue() {
    std::lock_guard<std::mutex> lk(mtx_);
    return value;
}

int SemInternal::sharedCount() {
    std::lock_guard<std::mutex> lk(mtx_);
    return reader_count;
}

int SemInternal::lockedExclusive() {
    std::lock_guard<std::mutex> lk(mtx_);
    return reader_count == 0 && value <= 0;
}

int SemInternal::lockedShared() {
    std::lock_guard<std::mutex> lk(mtx_);
    return reader_count > 0;
}

int SemInternal::unlocked() {
    std::lock_guard<std::mutex> lk(mtx_);
    return reader_count == 0 && value > 0;
}

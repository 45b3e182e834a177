/*
 * Forwards the lock operations to a SemInternal, which a lock built free gets only when first
 * operated on. sem() makes that state on demand, while the queries go through made() and answer
 * for a free lock without allocating. Both the state and the id are installed by
 * compare-and-exchange, so racing threads end up with the same one.
 */
#include "thread/Semaphore.h"

#include "thread/SemInternal.h"

namespace {
std::atomic<unsigned int> next_id{1};
}

Semaphore::Semaphore(int initial, int readers, sem_type type) : type_(type) {
    // Only (1, 0) can be put off, because those are the values sem() uses later; other starting
    // values would be lost.
    if (initial != 1 || readers != 0) internal_sem.store(new SemInternal(initial, readers), std::memory_order_release);
}

Semaphore::~Semaphore() { delete internal_sem.load(std::memory_order_acquire); }

SemInternal* Semaphore::sem() {
    SemInternal* s = made();
    if (s) return s;
    // Two threads may both make one; the loser's goes again.
    auto* fresh = new SemInternal(1, 0);
    // On failure the exchange loads the winner's pointer into s, which is returned after the spare
    // is deleted.
    if (internal_sem.compare_exchange_strong(s, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    delete fresh;
    return s;
}

unsigned int Semaphore::getid() const {
    unsigned int mine = id.load(std::memory_order_acquire);
    if (mine != 0) return mine;
    unsigned int fresh = next_id.fetch_add(1);
    if (fresh == 0) fresh = next_id.fetch_add(1);  // after a wrap
    // If two threads draw 5 and 6 and 5 is stored first, the failed exchange loads 5 into mine and
    // both return 5. Number 6 is then skipped, so ids are distinct until the counter wraps but may
    // have gaps.
    return id.compare_exchange_strong(mine, fresh, std::memory_order_acq_rel) ? fresh : mine;
}

void Semaphore::post_ready() { v(); }

int Semaphore::p() { return sem()->p(); }
int Semaphore::pr() { return sem()->pr(); }
int Semaphore::v() { return sem()->v(); }
int Semaphore::p(Thread* t) { return sem()->p(t); }
int Semaphore::pr(Thread* t) { return sem()->pr(t); }
int Semaphore::v(Thread* t) { return sem()->v(t); }
int Semaphore::pr_promote() { return sem()->pr_promote(); }
int Semaphore::promote() { return sem()->promote(); }
int Semaphore::demote() { return sem()->demote(); }
int Semaphore::lend() { return sem()->lend(); }
int Semaphore::reclaim() { return sem()->reclaim(); }
int Semaphore::pr_guest() { return sem()->pr_guest(); }
int Semaphore::v_guest() { return sem()->v_guest(); }

// Not made yet: a free lock, value 1, no readers, no holder.
int Semaphore::getValue() {
    SemInternal* s = made();
    return s ? s->getValue() : 1;
}
int Semaphore::lockedExclusive() {
    SemInternal* s = made();
    return s ? s->lockedExclusive() : 0;
}
int Semaphore::lockedShared() {
    SemInternal* s = made();
    return s ? s->lockedShared() : 0;
}
int Semaphore::unlocked() {
    SemInternal* s = made();
    return s ? s->unlocked() : 1;
}
int Semaphore::sharedCount() {
    SemInternal* s = made();
    return s ? s->sharedCount() : 0;
}
const char* Semaphore::state() {
    SemInternal* s = made();
    return s ? s->state() : "Unlocked";
}
Thread* Semaphore::getWriteLockHolder() {
    SemInternal* s = made();
    return s ? s->getWriteLockHolder() : nullptr;
}

#include "thread/Semaphore.h"

#include <atomic>

#include "thread/SemInternal.h"

namespace {
std::atomic<unsigned int> next_id{1};
}

Semaphore::Semaphore(int initial, int readers, sem_type type)
    : internal_sem(new SemInternal(initial, readers)), id(next_id.fetch_add(1)), type_(type) {}

Semaphore::~Semaphore() { delete internal_sem; }

void Semaphore::post_ready() { v(); }

int Semaphore::p() { return internal_sem->p(); }
int Semaphore::pr() { return internal_sem->pr(); }
int Semaphore::v() { return internal_sem->v(); }
int Semaphore::p(Thread* t) { return internal_sem->p(t); }
int Semaphore::pr(Thread* t) { return internal_sem->pr(t); }
int Semaphore::v(Thread* t) { return internal_sem->v(t); }
int Semaphore::pr_promote() { return internal_sem->pr_promote(); }
int Semaphore::promote() { return internal_sem->promote(); }
int Semaphore::demote() { return internal_sem->demote(); }
int Semaphore::lend() { return internal_sem->lend(); }
int Semaphore::reclaim() { return internal_sem->reclaim(); }
int Semaphore::pr_guest() { return internal_sem->pr_guest(); }
int Semaphore::v_guest() { return internal_sem->v_guest(); }

int Semaphore::getValue() { return internal_sem->getValue(); }
int Semaphore::lockedExclusive() { return internal_sem->lockedExclusive(); }
int Semaphore::lockedShared() { return internal_sem->lockedShared(); }
int Semaphore::unlocked() { return internal_sem->unlocked(); }
int Semaphore::sharedCount() { return internal_sem->sharedCount(); }
const char* Semaphore::state() { return internal_sem->state(); }
Thread* Semaphore::getWriteLockHolder() { return internal_sem->getWriteLockHolder(); }

#pragma once
// What the three checkpoint queues share: an entry is the job of a step, and
// the step is the job's first; entries sort by a time of the step, then by
// step id.
#include <cstring>

#include "job/Job.h"
#include "startd/StartdStep.h"

inline StartdStep* ckptQueueStep(void* entry) {
    auto* job = static_cast<Job*>(static_cast<Context*>(entry));
    if (job == nullptr) return nullptr;
    JobStep::cursor_t link = nullptr;
    return dynamic_cast<StartdStep*>(job->getFirstJobStep(link));
}

template <int (StartdStep::*Time)() const>
int ckptQueueCompare(void* a, void* b) {
    StartdStep* x = ckptQueueStep(a);
    StartdStep* y = ckptQueueStep(b);
    if (x == nullptr || y == nullptr) return x == y ? 0 : (x == nullptr ? -1 : 1);
    const int tx = (x->*Time)(), ty = (y->*Time)();
    if (tx != ty) return tx < ty ? -1 : 1;
    const int c = strcmp(x->id().data(), y->id().data());
    return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

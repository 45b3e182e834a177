#include "schedd/ScheddMachine.h"

#include "schedd/ScheddStep.h"

ScheddMachine::~ScheddMachine() {
    // Entries still queued keep their steps; only the links go.
    queuedSteps.destroy();
}

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*)) {
    std::lock_guard<std::mutex> g(queue_lock);
    UiLink<ScheddStep>* c = nullptr;
    for (ScheddStep* ss = queuedSteps.next(c); ss != nullptr; ss = queuedSteps.next(c)) fn(ss);
}

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*, void*), void* arg) {
    std::lock_guard<std::mutex> g(queue_lock);
    UiLink<ScheddStep>* c = nullptr;
    for (ScheddStep* ss = queuedSteps.next(c); ss != nullptr; ss = queuedSteps.next(c)) fn(ss, arg);
}

void ScheddMachine::enqueueStep(ScheddStep* ss) {
    ss->get_stepRef(__PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> g(queue_lock);
    queuedSteps.insert_last(ss);
}

void ScheddMachine::dequeueStep(ScheddStep* ss) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(queue_lock);
        UiLink<ScheddStep>* c = nullptr;
        for (ScheddStep* q = queuedSteps.next(c); q != nullptr; q = queuedSteps.next(c)) {
            if (q == ss) {
                queuedSteps.delete_next(c);
                found = true;
                break;
            }
        }
    }
    if (found) ss->rel_stepRef(__PRETTY_FUNCTION__);
}

int ScheddMachine::queuedCount() {
    std::lock_guard<std::mutex> g(queue_lock);
    return queuedSteps.count();
}

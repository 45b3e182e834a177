/*
 * Ties an outbound transaction to a schedd step: a reference for its lifetime, and a place on the
 * step's list between enqueued and dequeued.
 */
#include "schedd/OutboundStepTransAction.h"

#include "fwork/MachineQueue.h"
#include "schedd/ScheddStep.h"

OutboundStepTransAction::OutboundStepTransAction(int command, SocketType type, ScheddStep* s, Requeue requeue)
    : OutboundTransAction(command, type), ss(s), requeue_flag(requeue) {
    if (ss != nullptr)
        ss->get_stepRef("OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (ss != nullptr) ss->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void OutboundStepTransAction::enqueued(MachineQueue* q) {
    OutboundTransAction::enqueued(q);
    if (ss != nullptr) ss->enqueued(this);
}

// Mirrors enqueued in reverse: the step's list first, then the base.
void OutboundStepTransAction::dequeued() {
    if (ss != nullptr) ss->dequeued(this);
    OutboundTransAction::dequeued();
}

void OutboundStepTransAction::purge() {
    MachineQueue* q = queue();
    // A failed withdraw means the order is no longer waiting, so it is left alone.
    if (q == nullptr || !q->withdraw(this)) return;
    // Keeps this object alive through cancel(), after the queue's reference is dropped.
    get_ref("purge");
    dequeued();
    // The queue's reference is ours now.
    rel_ref("purge");
    cancel();
    rel_ref("purge");
}

void OutboundStepTransAction::cancel() { cancel_requeue(); }

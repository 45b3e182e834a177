// The daemon's queue of orders to the startds.
#include "FairShare/FairShareHashtable.h"
#include "fwork/MachineStreamQueue.h"
#include "schedd/InitiateExecOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"

// Hands transactions bound for the startds to one shared queue, made on first use and replaceable
// at run time. The holder's mutex guards the pointer alone; queue references are released, and
// orders enqueued, outside it.
RkDaemon::QueueHolder::~QueueHolder() {
    if (q != nullptr) q->rel_ref(nullptr);
}

// The holder keeps the reference that comes with the new queue and gives it up at the next swap or
// at destruction.
void RkDaemon::startdQueue(MachineQueue* q) {
    MachineQueue* old;
    {
        std::lock_guard<std::mutex> g(startd_queue.m);
        old = startd_queue.q;
        startd_queue.q = q;
    }
    if (old != nullptr) old->rel_ref(nullptr);
}

int RkDaemon::queueStartd(OutboundTransAction* t, QvMachine* m) {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(startd_queue.m);
        if (startd_queue.q == nullptr)
            startd_queue.q = new MachineStreamQueue("startd", startd_port, AfInet, MachineQueue::QV_TOL);
        q = startd_queue.q;
        // This reference keeps the queue alive if startdQueue swaps it out before enQueue returns.
        q->get_ref(nullptr);
    }
    const int rc = q->enQueue(t, m);
    q->rel_ref(nullptr);
    return rc;
}

int RkDaemon::queueInitiateExec(ScheddStep* ss, QvMachine* m) {
    return queueStartd(new InitiateExecOutboundTransaction(ss, this), m);
}

FairShareHashtable* RkDaemon::newFairShareTable() { return new FairShareHashtable("globalScheddFairShareHashtable"); }

bool RkDaemon::isCentralManager(Machine* peer) {
    const string cm = negotiatorName();
    return peer != nullptr && cm.length() > 0 && Machine::nameCompare(peer->name().c_str(), cm.c_str()) == 0;
}

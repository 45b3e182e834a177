#include "startd/NetworkTableOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/QvSwitchTable.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(QvSwitchTable* table, StartdStep* s, int seq)
    : OutboundTransAction(NetworkTableCmd, SockStream), network_table(table), step(s), seqno(seq) {
    origin(QV_XactStartd);
    destination(QV_XactStartd);
    if (network_table != nullptr) network_table->get_ref(__PRETTY_FUNCTION__);
    holdStep();
}

NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(NetworkTableOutboundTransaction& o)
    : OutboundTransAction(NetworkTableCmd, SockStream), network_table(o.network_table), step(o.step), seqno(o.seqno) {
    origin(QV_XactStartd);
    destination(QV_XactStartd);
    if (network_table != nullptr) network_table->get_ref(__PRETTY_FUNCTION__);
    holdStep();
}

void NetworkTableOutboundTransaction::holdStep() {
    if (step == nullptr || step->job() == nullptr) {
        dprintfx(D_ALWAYS, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
                 __PRETTY_FUNCTION__, __LINE__);
        step = nullptr;
        return;
    }
    int n = step->job()->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s: Step %s reference count incremented to %d\n", __PRETTY_FUNCTION__, step->id().data(), n);
}

NetworkTableOutboundTransaction::~NetworkTableOutboundTransaction() {
    if (network_table != nullptr) network_table->rel_ref(__PRETTY_FUNCTION__);
    if (step != nullptr) {
        const string id = step->id();
        int n = step->job()->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(D_REFCOUNT, "%s: Step %s reference count decremented to %d\n", __PRETTY_FUNCTION__, id.data(), n);
    }
}

void NetworkTableOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void NetworkTableOutboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "NTBL: %s: sending network tables to another startd is not available here.\n",
             __PRETTY_FUNCTION__);
    status_ = 0;
}

int NetworkTableOutboundTransaction::reInit(int) { return DEQUEUE; }

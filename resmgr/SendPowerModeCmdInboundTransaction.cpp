/*
 * Ends the suspend-to-working change of a node that reports itself awake. do_command reads the
 * node's name, picks the machine record it stands for, switches that record to working under its
 * lock, and then queues the new state for the central manager. A record that was not in the waking
 * state is left alone and nothing is queued for it.
 */
#include "resmgr/SendPowerModeCmdInboundTransaction.h"

#include "config/MachineLock.h"
#include "config/QvMachine.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// True when this daemon's own machine is configured with a region. The lookup hands back a
// reference, so the answer is taken before that reference is dropped.
bool ownMachineInRegion() {
    QvMachine* own = QvMachine::find_machine(HostResolver::localName().data());
    if (own == nullptr) return false;
    const bool named = !own->getMyRegion().empty();
    own->rel_ref(__PRETTY_FUNCTION__);
    return named;
}

}  // namespace

void SendPowerModeCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendPowerModeCmdInboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: recv power state from %s.\n",
             machine ? machine->name().data() : "");
    // An unknown peer yields -1 and leaves here as well, so the code below has a peer machine.
    if (StubRequests::peerVersion(machine) < 230) {
        dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: leave.\n");
        return;
    }
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr || !d->_s3_support) {
        dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: S3 function is disabled.\n");
        // The request is passed over unread, and status_ tells whether that worked.
        status_ = StubRequests::skipRequest(*stream);
        return;
    }
    stream->decode();
    string node;
    if (!stream->route(node)) {
        dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: Cannot receive power state from %s\n",
                 machine ? machine->name().data() : "");
        status_ = 0;
        return;
    }
    QvMachine* m = nullptr;
    // With a region the sender may be reporting for another node, so the name in the record
    // decides; otherwise the sender is the node. Either branch leaves one reference on m, which
    // the single rel_ref below returns.
    if (ownMachineInRegion()) {
        m = QvMachine::find_machine(node.data());
    } else {
        m = dynamic_cast<QvMachine*>(machine);
        if (m != nullptr) m->get_ref(fn);
    }
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: Failed to find startd machine %s\n", node.data());
        return;
    }
    lockMachine(m, fn);
    // The old state is kept so that the choice to notify, made after the lock is gone, rests on
    // the same value as the change itself.
    const PowerStates was = m->PowerFlags();
    if (was == PowerStateS2W) {
        m->PowerFlags(PowerWorking);
        m->PendingState(false);
    }
    // Copied while the lock and the reference are still held, because the messages and the node
    // list use the name after both are given up.
    const string name = m->name();
    unlockMachine(m, fn);
    m->rel_ref(fn);
    if (was == PowerStateS2W) {
        dprintfx(D_FULLDEBUG,
                 "SendPowerModeCmdInboundTransaction: Update CM to change %s's power state from suspend to working.\n",
                 name.data());
        Vector<string> nodes(0, 5);
        nodes.insert(name);
        d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(nodes, PowerWorking, string()));
    } else {
        dprintfx(D_FULLDEBUG,
                 "SendPowerModeCmdInboundTransaction: Keep the current power state %d for %s as it is not in S3 "
                 "state.\n",
                 static_cast<int>(was), name.data());
    }
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: leave.\n");
}

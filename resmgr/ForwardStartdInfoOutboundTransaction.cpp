/*
 * Sends startd data in one of two bodies, and collects the schedds that take such data. The
 * constructor chosen settles destination and body: with a datum the central manager gets the raw
 * buffer, without one a schedd gets two lists. do_command tells them apart by data alone, which is
 * why the buffer is released no earlier than the destructor. Both bodies check the peer's version
 * first, and a peer that is too old leads through gate() to reInit, which takes the transaction
 * off the queue.
 */
#include "resmgr/ForwardStartdInfoOutboundTransaction.h"

#include <cstdlib>

#include "config/MachineTable.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction()
    : OutboundTransAction(Command, SockStream) {
    origin(QV_XactResd);
    destination(QV_XactSchedd);
}

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction(datum* buffer)
    : OutboundTransAction(Command, SockStream), data(buffer) {
    origin(QV_XactResd);
    destination(QV_XactCM);
}

ForwardStartdInfoOutboundTransaction::~ForwardStartdInfoOutboundTransaction() { releaseBuffer(); }

void ForwardStartdInfoOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void ForwardStartdInfoOutboundTransaction::releaseBuffer() {
    if (data == nullptr) return;
    std::free(data->dptr);
    delete data;
    data = nullptr;
}

// Failed, so that the connection goes without the record it began.
void ForwardStartdInfoOutboundTransaction::gate() {
    gated_ = true;
    status_ = 0;
}

// gate() also sets status_ to 0, which by itself looks like a failed delivery; gated_ is what
// keeps it from the base class's retry rule.
int ForwardStartdInfoOutboundTransaction::reInit(int attempt) {
    return gated_ ? DEQUEUE : OutboundTransAction::reInit(attempt);
}

void ForwardStartdInfoOutboundTransaction::do_command() {
    if (data != nullptr) doBuffer();
    else doLists();
}

void ForwardStartdInfoOutboundTransaction::doBuffer() {
    Machine* cm = peerMachine();
    // None, or too old: nothing is sent, and the buffer goes with the
    // transaction.
    if (cm == nullptr) return;
    // A peer at version 219 is gated, one at 220 is served. The test stands before encode(), so
    // nothing of the body has been written by then.
    if (cm->getLastKnownVersion() < MinimumVersion) {
        gate();
        return;
    }
    dprintfx(D_FULLDEBUG | D_MACHINE, "%s: Forwarding startd data buffer to CM.\n", __PRETTY_FUNCTION__);
    stream->encode();
    // status_ takes the result of each step, and a failed step returns at once, so a later success
    // cannot hide it.
    status_ = stream->route(data);
    if (!status_) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
        return;
    }
    status_ = stream->endofrecord(TRUE);
    dprintfx(D_XDR, "%s, fd = %d.\n", __PRETTY_FUNCTION__, stream->get_fd());
    if (!status_) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
    // The buffer stays until the transaction goes: an attempt the queue
    // counts as failed, even after the record left, sends it again.
}

void ForwardStartdInfoOutboundTransaction::doLists() {
    if (remoteVersion() < MinimumVersion) {
        gate();
        return;
    }
    stream->encode();
    // The order is part of the format: names, then versions. The lists run in parallel, entry i of
    // one belonging to entry i of the other; whoever fills them must keep them the same length, as
    // no check is made here.
    status_ = stream->route(_mach_list);
    if (!status_) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _mach_list.\n");
        return;
    }
    status_ = stream->route(_protocol_list);
    if (!status_) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _protocol_list.\n");
        return;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
}

void get_active_schedds(Vector<ResMgrMachine*>& out, int mode) {
    const char* fn = __PRETTY_FUNCTION__;
    MachineTable::traverse([&](Machine* machine) {
        auto* m = dynamic_cast<ResMgrMachine*>(machine);
        // Entries of the table that are not ResMgrMachine objects are passed over before a lock is
        // taken.
        if (m == nullptr) return;
        const char* name = m->name().data();
        dprintfx(D_LOCK, "%s: Requesting shared lock for machine %s.\n", fn, name);
        // The state is read under the machine's shared lock, which is released before the next
        // machine is visited. A return added between pr() and v() would leave it locked.
        m->objectLock().pr();
        dprintfx(D_LOCK, "%s: Acquired shared lock for machine %s.\n", fn, name);
        // The two tests are independent: a machine with SCHEDD_UP set but no current configuration
        // is left out in mode 0 and listed in the other modes.
        if (mode == 0) {
            if (m->isCurrent() && m->schedd_runs_here() != 0 && m->get_schedd_state() == scheddRunning)
                out.insert(m);
        } else if (m->isSet(ResMgrMachine::SCHEDD_UP)) {
            out.insert(m);
            dprintfx(D_FULLDEBUG, "%s, schedd daemon on machine %s is running\n", fn, name);
        }
        m->objectLock().v();
        dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, name);
    });
}

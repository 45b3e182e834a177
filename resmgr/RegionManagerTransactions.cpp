#include "resmgr/RegionManagerTransactions.h"

#include <cerrno>

#include "config/QvConfigReader.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "resmgr/ReportBuffer.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

const char* nameOf(Machine* m) { return m ? m->name().data() : "an unknown peer"; }

}  // namespace

void HeartbeatStatusInboundTransaction::set_thread_control() { Thread::loseControl(); }

void HeartbeatStatusInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ Heartbeat status from regional manager %s\n", nameOf(machine));
    datum* d = ReportBuffer::receive(
        *stream, machine,
        "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!send_ack(1)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        ReportBuffer::discard(d);
        status_ = 0;
        return;
    }
    ResMgrLocalQueue::queue(machine, new HeartbeatStatusLocalTransaction(dynamic_cast<QvMachine*>(machine), d));
}

void ForwardStartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ForwardStartdInfoInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine, "Cannot receive context buffer from region at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND | D_MACHINE, "@@@ ForwardStartdInfo machine received from %s\n", nameOf(machine));
    auto* m = dynamic_cast<ResMgrMachine*>(machine);
    if (m && ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->region_manager_update(m);
    ResMgrLocalQueue::queue(machine, new ForwardStartdInfoLocalTransaction(m, d));
}

void RegMgrInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void RegMgrInfoInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ RegMgrInfo machine %s\n", nameOf(machine));
    if (!StubRequests::skipRequest(*stream)) {
        status_ = 0;
        return;
    }
    // Peers of 230, 231 and below 223 read no answer.
    const int version = StubRequests::peerVersion(machine);
    if (version > 231 || (version >= 223 && version <= 229)) {
        stream->encode();
        status_ = send_ack(-1);
        if (!status_)
            dprintfx(D_ALWAYS, "%s: Could not send acknowledgement to region manager on %s, errno=%d.\n",
                     __PRETTY_FUNCTION__, nameOf(machine), errno);
    }
}

void RegMgrNotifyCommand::set_thread_control() { Thread::loseControl(); }

void RegMgrNotifyCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ RegMgrNotifyCommand\n");
    status_ = StubRequests::skipRequest(*stream);
}

HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(QvMachine* m, datum* buffer)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream), originMachine(m), data(buffer) {}

HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void HeartbeatStatusLocalTransaction::set_thread_control() { Thread::loseControl(); }

void HeartbeatStatusLocalTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ Heartbeat status local transaction %s\n",
             originMachine ? originMachine->name().data() : "");
    ReportBuffer::releaseBytes(data);
}

ForwardStartdInfoLocalTransaction::ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), resmgr_machine(m), data(buffer) {}

// Its work hands the buffer on; one that never ran still gives it back.
ForwardStartdInfoLocalTransaction::~ForwardStartdInfoLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void ForwardStartdInfoLocalTransaction::set_thread_control() { Thread::loseControl(); }

void ForwardStartdInfoLocalTransaction::do_command() { ReportBuffer::releaseBytes(data); }

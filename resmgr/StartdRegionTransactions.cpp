#include "resmgr/StartdRegionTransactions.h"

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

// The region of this daemon's own machine in the configuration; empty when
// it belongs to none.
string ownRegion() {
    auto st = QvConfigReader::stanzaValues(STANZA_MACHINE, HostResolver::localName().data());
    return st ? st->getString("region") : string("");
}

const char* nameOf(Machine* m) { return m ? m->name().data() : "an unknown peer"; }

}  // namespace

void StartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdInfoInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine, "Cannot receive context buffer from startd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    if (!ownRegion().empty()) {
        dprintfx(D_ALWAYS, "Startd update from machine %s is ignored because there is region manager configured.\n",
                 nameOf(machine));
        ReportBuffer::discard(d);
        return;
    }
    dprintfx(D_COMMAND, "@@@ StartdInfo machine %s\n", nameOf(machine));
    ResMgrLocalQueue::queue(machine, new StartdInfoLocalTransaction(dynamic_cast<ResMgrMachine*>(machine), d));
}

void StartdShutdownCommand::do_command() {
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ StartdShutdown machine %s\n", nameOf(machine));
    ResMgrLocalQueue::queue(machine, new StartdShutdownLocalTransaction(dynamic_cast<ResMgrMachine*>(machine)));
}

void SendAllAdaptersInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine,
                                     "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ SendAllAdapters machine %s\n", nameOf(machine));
    ResMgrLocalQueue::queue(machine, new SendAllAdaptersLocalTransaction(dynamic_cast<ResMgrMachine*>(machine), d));
}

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

StartdInfoLocalTransaction::StartdInfoLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(StartdInfoTransaction, SockStream), resmgr_machine(m), data(buffer) {}

// A report whose queue went before it ran still gives its bytes back.
StartdInfoLocalTransaction::~StartdInfoLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void StartdInfoLocalTransaction::set_thread_control() { Thread::loseControl(); }

// Applying the report comes with the machine record's reports.
void StartdInfoLocalTransaction::do_command() { ReportBuffer::releaseBytes(data); }

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(ResMgrMachine* m)
    : OutboundTransAction(StartdShutdownCmd, SockStream), startd_machine(m) {}

void StartdShutdownLocalTransaction::set_thread_control() { Thread::loseControl(); }

void StartdShutdownLocalTransaction::do_command() {
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ StartdShutdownLocal machine %s\n",
             startd_machine ? startd_machine->name().data() : "");
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(SendAllAdapters, SockStream), resmgr_machine(m), data(buffer) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void SendAllAdaptersLocalTransaction::set_thread_control() { Thread::loseControl(); }

void SendAllAdaptersLocalTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ SendAllAdaptersLocalTransaction from %s\n",
             resmgr_machine ? resmgr_machine->name().data() : "");
    ReportBuffer::releaseBytes(data);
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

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

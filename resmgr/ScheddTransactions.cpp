#include "resmgr/ScheddTransactions.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "resmgr/ReportBuffer.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocalQueue.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/StubRequests.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

void ScheddInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ScheddInfoInboundTransaction::do_command() {
    datum* d = ReportBuffer::receive(*stream, machine, "Cannot receive context buffer from schedd at %s\n");
    if (d == nullptr) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ ScheddInfo %s\n", machine->name().data());
    ResMgrLocalQueue::queue(machine, new ScheddInfoLocalTransaction(dynamic_cast<ResMgrMachine*>(machine), d));
}

ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(ResMgrMachine* m, datum* buffer)
    : OutboundTransAction(ScheddInfoTransaction, SockStream), resd_machine(m), data(buffer) {}

// A report whose queue went before it ran still gives its bytes back.
ScheddInfoLocalTransaction::~ScheddInfoLocalTransaction() {
    ReportBuffer::discard(data);
    data = nullptr;
}

void ScheddInfoLocalTransaction::do_command() {
    if (resd_machine != nullptr && data != nullptr) {
        QvStream s(data, XDR_DECODE);
        resd_machine->scheddInfo(s);
    }
    ReportBuffer::releaseBytes(data);
}

void ScheddShutdownCommand::do_command() {
    dprintfx(D_COMMAND | D_ALWAYS, "@@@ ScheddShutdown machine %s\n", machine->name().data());
    status_ = StubRequests::skipRequest(*stream);
}

void GetActiveScheddsInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ GetActiveScheddsCmd\n");
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

void CMnotifyCommand::set_thread_control() { Thread::loseControl(); }

void CMnotifyCommand::do_command() {
    StubRequests::logCommand("CMnotifyResd", machine);
    status_ = StubRequests::skipRequest(*stream);
}

void MoveSpoolJobsInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ MoveSpoolJobsCmd machine %s\n", machine ? machine->name().data() : "");
    status_ = StubRequests::skipRequest(*stream);
}

void QueryMachineVersionCommand::set_thread_control() { Thread::loseControl(); }

void QueryMachineVersionCommand::do_command() {
    const char* name = machine ? machine->name().data() : "";
    dprintfx(D_FULLDEBUG, "Got QueryMachineVersion command from %s\n", name);
    stream->decode();
    status_ = stream->skiprecord() ? 1 : 0;
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Error route endofrecord from schedd daemon on %s.\n", __PRETTY_FUNCTION__, name);
        return;
    }
    auto* schedd = dynamic_cast<ResMgrMachine*>(machine);
    if (schedd == nullptr || ResMgrDaemon::theResMgr == nullptr) return;
    dprintfx(D_FULLDEBUG, "calling forwardStartdUpdateInfoToSchedd to %s\n", name);
    Vector<ResMgrMachine*> only(0, 1);
    only.insert(schedd);
    ResMgrDaemon::theResMgr->forwardStartdUpdateInfoToSchedd(only, 0);
}

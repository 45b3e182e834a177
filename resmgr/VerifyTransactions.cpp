#include "resmgr/VerifyTransactions.h"

#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

int centralManagerFilter(Machine* peer) {
    QvNetProcess* p = QvNetProcess::theQvNetProcess();
    if (p == nullptr || peer == nullptr) return 1;
    const string cm = p->centralManagerName();
    return cm.length() > 0 && Machine::nameCompare(peer->name().data(), cm.data()) == 0 ? 0 : 1;
}

void VerifyStartdsInboundTransaction::set_thread_control() { Thread::loseControl(); }

void VerifyStartdsInboundTransaction::do_command() {
    StubRequests::logCommand("VerifyStartdCmd", machine);
    status_ = StubRequests::skipRequest(*stream);
}

void ConfirmStartdDrainInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ConfirmStartdDrainInboundTransaction::do_command() {
    StubRequests::logCommand("ConfirmStartdDrainCmd", machine);
    status_ = StubRequests::skipRequest(*stream);
}

void StartdVerifyNeededInboundTransaction::set_thread_control() { Thread::loseControl(); }

void StartdVerifyNeededInboundTransaction::do_command() {
    StubRequests::logCommand("StartdVerifyNeeded", machine);
    if (!StubRequests::skipRequest(*stream)) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = send_ack(1);
}

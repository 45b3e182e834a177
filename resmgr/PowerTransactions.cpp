#include "resmgr/PowerTransactions.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

void SendPowerModeCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void SendPowerModeCmdInboundTransaction::do_command() {
    StubRequests::logCommand("SendPowerModeCmd", machine);
    status_ = StubRequests::skipRequest(*stream);
}

void ChangePowerModeCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ChangePowerModeCmdInboundTransaction::do_command() {
    StubRequests::logCommand("ChangePowerModeCmd", machine);
    status_ = StubRequests::skipRequest(*stream);
}

void GetPowerStateInboundTransaction::set_thread_control() { Thread::loseControl(); }

void GetPowerStateInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "GetPowerStateInboundTransaction: recv power state request from %s.\n",
             machine ? machine->name().data() : "");
    // Older peers are not served: nothing is read or answered.
    if (StubRequests::peerVersion(machine) < 230) return;
    dprintfx(D_FULLDEBUG, "GetPowerStateInboundTransaction: S3 function is disabled.\n");
    status_ = StubRequests::skipRequest(*stream);
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, int code,
                                                                                 const string& stepid)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _stepid(stepid) {
    _nodelist = nodes;
    for (int i = 0; i < nodes.size(); ++i) _statelist.insert(code);
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 const Vector<int>& codes,
                                                                                 const string& stepid)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _stepid(stepid) {
    _nodelist = nodes;
    _statelist = codes;
}

ChgPowerStateRetCodeOutboundTransaction::~ChgPowerStateRetCodeOutboundTransaction() {
    _stepid = string();
    _statelist.clear();
    _nodelist.clear();
}

void ChgPowerStateRetCodeOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Its content comes with the power work: nothing is written yet.
void ChgPowerStateRetCodeOutboundTransaction::do_command() {}

int ChgPowerStateRetCodeOutboundTransaction::reInit(int) {
    --_retries;
    return _retries > 0 ? RETRY : DEQUEUE;
}

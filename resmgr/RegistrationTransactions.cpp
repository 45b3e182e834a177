#include "resmgr/RegistrationTransactions.h"

#include "fwork/Machine.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

void RmRegistrationInboundTransaction::do_command() {
    StubRequests::logCommand("RegisterScheduler", machine);
    if (!StubRequests::skipRequest(*stream)) {
        status_ = 0;
        return;
    }
    // Any value but 0 tells the scheduler that nothing was registered.
    stream->encode();
    status_ = send_ack(-1);
}

void RmdEventInboundTransaction::do_command() {
    StubRequests::logCommand("RmApiEvent", machine);
    status_ = StubRequests::skipRequest(*stream);
}

void QueryRegisteredHostsInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The configuration database is not in use: no answer.
void QueryRegisteredHostsInboundTransaction::do_command() {
    const char* peer = machine ? machine->name().data() : "";
    dprintfx(D_COMMAND, "@@@ QueryRegisteredHosts transaction received from %s\n", peer);
    dprintfx(D_ALWAYS, "%s: Configuration host %s queried registered machine list but config database is not in use\n",
             __PRETTY_FUNCTION__, peer);
}

void EventQueueDisabledInboundTransaction::do_command() {
    StubRequests::logCommand("EventQueueDisabled", machine);
    status_ = StubRequests::skipRequest(*stream);
}

void JobEligibleInboundTransaction::set_thread_control() { Thread::loseControl(); }

void JobEligibleInboundTransaction::do_command() {
    StubRequests::logCommand("JobEligible", machine);
    status_ = StubRequests::skipRequest(*stream);
}

/*
 * Handles two job queries alike: each logs its command with the peer, then leaves the stream to
 * StubRequests::endingIntegerOnly and takes that result as its status.
 */
#include "resmgr/QueryTransactions.h"

#include "resmgr/StubRequests.h"
#include "thread/Thread.h"

void QueryJobs::set_thread_control() { Thread::loseControl(); }

void QueryJobs::do_command() {
    StubRequests::logCommand("QueryJobs", machine);
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

void QueryJobQueueSummary::set_thread_control() { Thread::loseControl(); }

void QueryJobQueueSummary::do_command() {
    StubRequests::logCommand("QueryJobQueueSummary", machine);
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

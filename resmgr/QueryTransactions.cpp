#include "resmgr/QueryTransactions.h"

#include "resmgr/StubRequests.h"
#include "thread/Thread.h"

void QueryClusters::do_command() {
    StubRequests::logCommand("QueryClusters", machine);
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

void QueryMachines::set_thread_control() { Thread::loseControl(); }

void QueryMachines::do_command() {
    StubRequests::logCommand("QueryMachines", machine);
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

void QueryRegions::set_thread_control() { Thread::loseControl(); }

void QueryRegions::do_command() {
    StubRequests::logCommand("QueryRegions", machine);
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

void QueryMachineGroup::set_thread_control() { Thread::loseControl(); }

void QueryMachineGroup::do_command() {
    StubRequests::logCommand("QueryMachineGroup", machine);
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

#pragma once
// The central manager asks for every job the schedd's own central manager
// schedules; the answer ends with the count as an integer element.
#include "fwork/InboundTransAction.h"

class SendAllJobsInboundTransaction : public InboundTransAction {
public:
    SendAllJobsInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~SendAllJobsInboundTransaction() override;

    // Only the current central manager, authenticated as a daemon.
    int commandFilter() override;
    void do_command() override;
    // The queues to the central manager are drained and held until its 118.
    void log_trans_start() override;
};

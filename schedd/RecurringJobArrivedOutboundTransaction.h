#pragma once
// A job bound to a recurring reservation is offered to the central manager
// again after its last step: the job, the ending integer, then the id of the
// job's new binding, which names the reservation occurrence its steps now
// run in. Offered six times at most.
#include "fwork/OutboundTransAction.h"

class RkJob;
class ScheddJob;
class string;

class RecurringJobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // Takes a job reference on the wrapper.
    RecurringJobArrivedOutboundTransaction(int command, ScheddJob* job);
    ~RecurringJobArrivedOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    // The reservation id with its occurrence replaced by the binding id.
    static string newReservationId(const string& rid, int binding);

private:
    RkJob* job;
    ScheddJob* schedd_job;
    int retry_count = 0;
    int retry_max = 5;
};

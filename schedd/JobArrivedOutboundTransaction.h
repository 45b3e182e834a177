#pragma once
// A new job for the central manager: the job, the ending integer, and its
// acknowledgement. Offered six times at most.
#include "fwork/OutboundTransAction.h"

class RkJob;
class ScheddJob;

class JobArrivedOutboundTransaction : public OutboundTransAction {
public:
    // Takes a job reference on the wrapper.
    JobArrivedOutboundTransaction(int command, ScheddJob* job);
    ~JobArrivedOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    RkJob* job;
    ScheddJob* schedd_job;
    int retry_count = 0;
    int retry_max = 5;
};

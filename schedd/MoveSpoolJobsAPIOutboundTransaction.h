#pragma once
// MoveSpoolJobsCmd (156) to the launcher process of a moved interactive job:
// the job's new schedd host. When the launcher cannot be reached after 3
// retries the job is completed.
#include "fwork/OutboundTransAction.h"

class RkJob;

class MoveSpoolJobsAPIOutboundTransaction : public OutboundTransAction {
public:
    // Keeps a reference on the job.
    explicit MoveSpoolJobsAPIOutboundTransaction(RkJob* job);
    ~MoveSpoolJobsAPIOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    RkJob* job;
    int retry_count = 0;
    int retry_max = 3;
    bool answered = false;
};

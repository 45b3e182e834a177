#pragma once
// MoveSpoolJobsCmd (156) to the startd of one machine of a moved job's active
// step: the step's new schedd host. Tried 4 times in all; a startd that does
// not know the step, or cannot be reached, has the step recovered.
#include <ctime>

#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class RkJob;

class MoveSpoolJobsStartdOutboundTransaction : public OutboundTransAction {
public:
    // Keeps a reference on the job.
    MoveSpoolJobsStartdOutboundTransaction(RkJob* job, const string& stepid, time_t dispatch_time, int last_job);
    ~MoveSpoolJobsStartdOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    void handleAnswer(int ack);

    RkJob* job;
    string stepid;
    int64_t dispatch_time;
    string message;
    int retry_count = 0;
    int retry_max = 3;
    int last_job;
    // Once an answer was counted the transaction is done, whatever the
    // connection does afterwards.
    bool answered = false;
};

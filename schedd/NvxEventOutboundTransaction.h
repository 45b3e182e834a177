#pragma once
// A step's state to the API process of its interactive job: the job id, the
// step id and the step itself.
#include "schedd/OutboundStepTransAction.h"

class RkDaemon;
class ScheddJob;

class NvxEventOutboundTransaction : public OutboundStepTransAction {
public:
    NvxEventOutboundTransaction(ScheddStep* ss, RkDaemon& d);
    ~NvxEventOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempt) override;

protected:
    RkDaemon& daemon;

private:
    ScheddJob* job = nullptr;
    int nvx_retry_count = 0;
    int nvx_retry_max = 2;
};

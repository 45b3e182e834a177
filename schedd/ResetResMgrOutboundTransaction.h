#pragma once
// ScheddReset (22) to the resource manager: an empty record; the answer is
// one int, the base of the schedd's job key range. Retried by the queue.
#include "fwork/OutboundTransAction.h"

class JobKeys;

class ResetResMgrOutboundTransaction : public OutboundTransAction {
public:
    explicit ResetResMgrOutboundTransaction(JobKeys* keys);
    ~ResetResMgrOutboundTransaction() override;
    void do_command() override;

private:
    JobKeys* job_keys;
};

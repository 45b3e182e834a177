#pragma once
// ScheddReset (22) to the resource manager: an empty record; the answer is
// one int, the base of the schedd's job key range.
#include "fwork/OutboundTransAction.h"

class JobKeys;

class ResetResMgrOutboundTransaction : public OutboundTransAction {
public:
    explicit ResetResMgrOutboundTransaction(JobKeys* keys);
    ~ResetResMgrOutboundTransaction() override;
    void do_command() override;
    // The wait for the answer holds no global control token: a resource
    // manager that is slow to answer must not hold up the schedd's other work.
    void set_thread_control() override;
    // Retried, except once the schedd shuts down: the shutdown notice queued
    // behind it must not wait for a resource manager that is not there.
    int reInit(int attempt) override;

private:
    JobKeys* job_keys;
};

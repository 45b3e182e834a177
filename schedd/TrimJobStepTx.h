#pragma once
// The thread's current transaction while a job is routed into a start
// order's job buffer: of the job's steps only the started one goes along.
#include "fwork/TransAction.h"
#include "util/String.h"

class TrimJobStepTx : public TransAction {
public:
    explicit TrimJobStepTx(const string& stepId) : TransAction(1), _step_id(stepId) {}
    int enableRoute(Element* e) override;
    void do_command() override {}

private:
    string _step_id;
};

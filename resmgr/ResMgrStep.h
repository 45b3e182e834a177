#pragma once
// Every step of the resource manager, linked to its job.
#include "job/Step.h"

class Context;
class Job;

class ResMgrStep : public Step {
public:
    ResMgrStep() = default;
    ~ResMgrStep() override;
    ResMgrStep(const ResMgrStep&) = delete;
    ResMgrStep& operator=(const ResMgrStep&) = delete;

    // The step creation function of this process.
    static Context* createResMgrStep();

protected:
    // A counted reference on the step's job; null when the step belongs to
    // no indexed job.
    Job* resmgr_job = nullptr;
};

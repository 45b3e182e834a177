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

    // The step's job with a reference for the caller, or null.
    Job* resMgrJob();
    // Links the step to job (null: to none), holding a reference on it.
    void resMgrJob(Job* job);
    // The linked job without a reference or the step's lock: only while the
    // step tree's lock is held, which every change of the link takes.
    Job* linkedJob() const { return resmgr_job; }

    // A query that sends some steps of a job says which.
    int enableRoute() override { return Context::transactionEnablesRoute(this); }

    // Traced as "+REF(STEP)" and "-REF(STEP)" with the object under
    // D_REFCOUNT. A release below zero aborts (RefCount).
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

protected:
    // A counted reference on the step's job; null when the step belongs to
    // no indexed job.
    Job* resmgr_job = nullptr;
};

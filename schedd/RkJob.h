#pragma once
// The job class the schedd installs: every job it receives or reads is one.
#include "schedd/RkJobStructure.h"

class RkJob : public RkJobStructure {
public:
    RkJob() = default;
    ~RkJob() override = default;

    static Context* createRkJob() { return new RkJob(); }
    static void installCreator();

    // The steps that run together: those whose variables ask for it.
    Step* getFirstCoscheduleStep(JobStep::cursor_t& c) override;
    Step* getNextCoscheduleStep(JobStep::cursor_t& c) override;
    // 1 when any step wants notification mail beyond errors; else 0.
    int jobNotification();
};

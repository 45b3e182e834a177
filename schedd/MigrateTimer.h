#pragma once
// Watches a ready migration of a step: once a minute, while the step's
// checkpoint/restart state is running, the master on the step's parallel
// master host is asked to verify it.
#include "thread/IntervalTimer.h"

class OutboundTransAction;
class QvMachine;
class ScheddStep;

class MigrateTimer : public IntervalTimer {
public:
    static constexpr int PeriodMs = 60000;
    // migrateZdcrState of a running checkpoint/restart.
    static constexpr int ZDCR_RUNNING = 1;

    // Holds one reference on the record.
    explicit MigrateTimer(ScheddStep* ss);
    ~MigrateTimer() override;

    void IntervalAction() override;
    // Stops the timer, waits for its action and deletes it.
    void destroy();
    QvMachine* master() const { return rk; }

protected:
    // Hands the verify to the master of rk; nonzero when queued.
    virtual int queueToMaster(OutboundTransAction* t);

private:
    ScheddStep* schedd_step;
    QvMachine* rk;
};

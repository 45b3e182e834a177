#pragma once
// The startd's periodic timers. Each runs its work on the one startd object.
#include "thread/IntervalTimer.h"

// Orphan check, then the context update.
class ContextTimer : public IntervalTimer {
public:
    ~ContextTimer() override;
    void IntervalAction() override;
};

// Accounting totals of the running steps.
class AcctTimer : public IntervalTimer {
public:
    ~AcctTimer() override;
    void IntervalAction() override;
};

// Job limit check of the running steps.
class LimitTimer : public IntervalTimer {
public:
    ~LimitTimer() override;
    void IntervalAction() override;
};

// Limits and accounting on one timer, when their intervals allow it.
class JobAcctLimitTimer : public IntervalTimer {
public:
    ~JobAcctLimitTimer() override;
    void IntervalAction() override;
};

// Terminated steps and steps that lost their starter, hourly.
class TerminatedJobTimer : public IntervalTimer {
public:
    ~TerminatedJobTimer() override;
    void IntervalAction() override;
};

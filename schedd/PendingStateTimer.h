#pragma once
// Watches a step staying in one state: when a whole period passes and the
// step is still in the state the period began with, its startds are asked to
// verify it.
#include <ctime>

#include "job/Step.h"
#include "thread/IntervalTimer.h"

class PendingStateTimer : public IntervalTimer {
public:
    typedef time_t (*Clock)();

    explicit PendingStateTimer(const string& stepId);
    ~PendingStateTimer() override;

    // Restarts the measurement for state; a changed period restarts the
    // timer (0 stops it).
    void update_interval(int ms, Step::state_code state);
    void IntervalAction() override;
    // Stops the timer, waits for its action and deletes it.
    void destroy();

    Step::state_code monitoredState();
    int currentInterval();

    // The time source (tests move it).
    static Clock clock;

protected:
    // Puts the new period in force; the caller holds timer_lock.
    virtual void arm(int ms);

private:
    string step_to_be_monitored;
    time_t interval_start = 0;
    Step::state_code state_to_monitor = Step::STATE_UNEXPANDED;
};

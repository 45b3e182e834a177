#pragma once
// The pending-transaction timer of one step: while children of the step have
// not reported, or have not all terminated it, each tick sends what the step
// collected straight to the schedd, or lets a terminated step go.
#include <atomic>

#include "thread/IntervalTimer.h"
#include "util/String.h"

class PendingTxTimer : public IntervalTimer {
public:
    enum waitType { NONE = 0, HIER_STATUS = 1, NTBL_RETRY = 2, TERMINATING = 3 };

    PendingTxTimer() = default;
    ~PendingTxTimer() override;

    waitType waitingOn() const { return waitingOn_.load(); }
    const string& stepToBeMonitored() const { return step_to_be_monitored_; }
    void stepToBeMonitored(const string& id) { step_to_be_monitored_ = id; }
    // Sets what the timer waits for and (re)starts it (ms above 0) or stops
    // it (0). An unchanged interval changes only what it waits for.
    void update_interval(int ms, waitType wait);
    using IntervalTimer::update_interval;
    // Whether the timer runs (its interval is 1 or more).
    bool running() { return get_interval() >= 1; }
    // Stops the timer, waits for a running action and deletes it.
    void destroy();
    void IntervalAction() override;

private:
    std::atomic<waitType> waitingOn_{NONE};
    string step_to_be_monitored_;
};

#pragma once
// The pending-transaction timer of one step. It is built idle, waiting on
// nothing; what it watches for comes with the hierarchical status work.
#include "thread/IntervalTimer.h"
#include "util/String.h"

class PendingTxTimer : public IntervalTimer {
public:
    enum waitType { NONE = 0, HIER_STATUS = 1, NTBL_RETRY = 2, TERMINATING = 3 };

    PendingTxTimer() = default;
    ~PendingTxTimer() override;

    waitType waitingOn() const { return waitingOn_; }
    const string& stepToBeMonitored() const { return step_to_be_monitored_; }
    void stepToBeMonitored(const string& id) { step_to_be_monitored_ = id; }
    // Stops the timer, waits for a running action and deletes it.
    void destroy();
    void IntervalAction() override {}

private:
    waitType waitingOn_ = NONE;
    string step_to_be_monitored_;
};

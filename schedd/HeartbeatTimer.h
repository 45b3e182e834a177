#pragma once
// Checks that an interactive job's API process still answers: once a minute
// at first, less often as the job lives on. A process that does not answer
// three tries gets its job completed.
#include <ctime>

#include "thread/IntervalTimer.h"
#include "util/String.h"

class QvMachine;
class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
public:
    explicit HeartbeatTimer(ScheddJob* job);
    ~HeartbeatTimer() override;

    void IntervalAction() override;
    // Three tries, 1 s and 2 s apart; after the third failure the job's
    // completion is forced.
    void connectToAPI();
    int heartbeatCount() const { return heartbeat_count; }

protected:
    // One connection attempt to the job's API port; nonzero on success.
    virtual int attemptConnection();
    virtual void delay(int ms);
    // Starts the completion of the job on a thread of its own.
    virtual void forceComplete(const string& jobId, time_t queueTime);

    string jid;
    time_t q_date = 0;
    int port = -1;
    QvMachine* rk = nullptr;
    int heartbeat_count = 1;
};

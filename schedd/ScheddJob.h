#pragma once
// The schedd's working record of a job: its step count and how many of its
// steps have completed, with a reference count of its own so that threads and
// transactions can hold a job while the job tree changes.
#include <mutex>

#include "job/StepVars.h"
#include "util/RefCount.h"
#include "util/String.h"

class HeartbeatTimer;
class RkJob;

class ScheddJob : public RefCount {
public:
    // StepVars::checkpoint of a step that is not checkpointed.
    static constexpr int CheckpointNo = StepVars::CHECKPOINT_NO;

    explicit ScheddJob(RkJob* job);
    ~ScheddJob() override;
    ScheddJob(const ScheddJob&) = delete;
    ScheddJob& operator=(const ScheddJob&) = delete;

    RkJob* job() const { return _job; }
    HeartbeatTimer* heartbeatTimer() const { return heartbeat_timer; }
    // As strcmp of the job's id with key.
    int jobId_compare(const char* key) const;

    int stepCount() const { return _stepCount; }
    int activeCount();
    // Returns the steps still active after this one.
    int incrementCompletedCount();
    int receivedComplete() const { return _receivedComplete; }
    void completeWasReceived();
    void resetHeartBeatTimer();
    void restoreJobToIdle();

    void Lock(const char* caller);
    void ShareLock(const char* caller);
    void UnLock(const char* caller);

    int get_jobRef(const char* label);
    int rel_jobRef(const char* label);

private:
    RkJob* _job;
    int _stepCount = 0;
    int completedStepCount = 0;
    int _receivedComplete = 0;
    HeartbeatTimer* heartbeat_timer = nullptr;
    std::mutex completedStepCount_lock;
};

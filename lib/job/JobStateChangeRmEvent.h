#pragma once
// A step changed state: what an outside scheduler learns of it.
#include <ctime>

#include "job/Rusage.h"
#include "job/RmEvent.h"
#include "job/Step.h"
#include "util/String.h"

// The programming interface's step states, in their own order.
enum qvr_step_state : int {
    QVR_STATE_CANCELED = 0,
    QVR_STATE_COMPLETED,
    QVR_STATE_COMPLETE_PENDING,
    QVR_STATE_DEFERRED,
    QVR_STATE_HOLD,
    QVR_STATE_IDLE,
    QVR_STATE_NOTQUEUED,
    QVR_STATE_NOTRUN,
    QVR_STATE_PENDING,
    QVR_STATE_PREEMPTED,
    QVR_STATE_PREEMPT_PENDING,
    QVR_STATE_REJECTED,
    QVR_STATE_REJECT_PENDING,
    QVR_STATE_REMOVED,
    QVR_STATE_REMOVE_PENDING,
    QVR_STATE_RESUME_PENDING,
    QVR_STATE_RUNNING,
    QVR_STATE_STARTING,
    QVR_STATE_SUBMISSION_ERR,
    QVR_STATE_TERMINATED,
    QVR_STATE_UNEXPANDED,
    QVR_STATE_VACATED,
    QVR_STATE_VACATE_PENDING,
};

enum qvr_job_step_state_flags : unsigned int { QVR_JOB_STEP_REJECTED = 1 };

typedef qvr_step_state qvr_step_state_t;

// By name, never by number; the migration states are running ones to an
// outside scheduler.
qvr_step_state state_to_qvr_step_state(Step::state_code s);
// The inverse, by name; a value outside the interface's list is idle.
Step::state_code state_to_rm_step_state(qvr_step_state s);

// A step state report of the programming interface, as an outside scheduler
// hands it over. The strings and the usage belong to the caller.
struct qvr_state_change_event_data {
    qvr_step_state_t job_step_state;
    unsigned int job_step_state_flags;
    char* job_step_id;
    char* rejecting_machine;
    rusage64* job_step_usage;  // may be null
    time_t completion_date;
    int completion_code;
};
typedef qvr_state_change_event_data qvr_state_change_event_data_t;

class JobStateChangeRmEvent : public RmEvent {
public:
    JobStateChangeRmEvent() : RmEvent(QVR_JOB_STEP_STATE_CHANGE_EVENT) {}
    ~JobStateChangeRmEvent() override;

    static Context* createNew();

    qvr_step_state job_step_state = QVR_STATE_IDLE;
    unsigned int job_step_state_flags = 0;
    string job_step_id;
    string rejecting_machine;
    bool has_usage = false;
    rusage64 job_step_usage{};
    time_t completion_date = 0;
    int completion_code = 0;
protected:
    int routeFields(QvStream& s) override;
};

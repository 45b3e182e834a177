#include "job/JobStateChangeRmEvent.h"

JobStateChangeRmEvent::~JobStateChangeRmEvent() = default;

qvr_step_state state_to_qvr_step_state(Step::state_code s) {
    switch (s) {
        case Step::STATE_IDLE: return QVR_STATE_IDLE;
        case Step::STATE_PENDING: return QVR_STATE_PENDING;
        case Step::STATE_STARTING: return QVR_STATE_STARTING;
        case Step::STATE_RUNNING: return QVR_STATE_RUNNING;
        case Step::STATE_COMPLETE_PENDING: return QVR_STATE_COMPLETE_PENDING;
        case Step::STATE_REJECT_PENDING: return QVR_STATE_REJECT_PENDING;
        case Step::STATE_REMOVE_PENDING: return QVR_STATE_REMOVE_PENDING;
        case Step::STATE_VACATE_PENDING: return QVR_STATE_VACATE_PENDING;
        case Step::STATE_COMPLETED: return QVR_STATE_COMPLETED;
        case Step::STATE_REJECTED: return QVR_STATE_REJECTED;
        case Step::STATE_REMOVED: return QVR_STATE_REMOVED;
        case Step::STATE_VACATED: return QVR_STATE_VACATED;
        case Step::STATE_CANCELED: return QVR_STATE_CANCELED;
        case Step::STATE_NOTRUN: return QVR_STATE_NOTRUN;
        case Step::STATE_TERMINATED: return QVR_STATE_TERMINATED;
        case Step::STATE_UNEXPANDED: return QVR_STATE_UNEXPANDED;
        case Step::STATE_SUBMISSION_ERR: return QVR_STATE_SUBMISSION_ERR;
        case Step::STATE_HOLD: return QVR_STATE_HOLD;
        case Step::STATE_DEFERRED: return QVR_STATE_DEFERRED;
        case Step::STATE_NOTQUEUED: return QVR_STATE_NOTQUEUED;
        case Step::STATE_PREEMPTED: return QVR_STATE_PREEMPTED;
        case Step::STATE_PREEMPT_PENDING: return QVR_STATE_PREEMPT_PENDING;
        case Step::STATE_RESUME_PENDING: return QVR_STATE_RESUME_PENDING;
        case Step::STATE_MIGRATE_PENDING:
        case Step::STATE_MIGRATE_RUNNING:
        case Step::STATE_MIGRATE_PAUSED:
        case Step::STATE_MIGRATE_TERMINATING: return QVR_STATE_RUNNING;
    }
    return QVR_STATE_IDLE;
}

Context* JobStateChangeRmEvent::createNew() { return new JobStateChangeRmEvent(); }

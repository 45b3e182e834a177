/*
 * Translates step states between the daemons' Step codes and the programming interface's list, and
 * carries one state change over a stream. The translators go name by name because the two lists
 * need not share their numbering. One routeFields serves both directions, so sender and receiver
 * follow the same field order. The public members are filled in before encoding; on decoding, the
 * state, the usage flag and the date are stored only after the state has passed its range check.
 */
#include "job/JobStateChangeRmEvent.h"

JobStateChangeRmEvent::~JobStateChangeRmEvent() = default;

// The four migration states fold into running, so a round trip does not restore them:
// STATE_MIGRATE_PAUSED gives QVR_STATE_RUNNING, which state_to_rm_step_state turns into
// STATE_RUNNING. The switch has no default label, so a compiler that warns about unhandled
// enumerators can point out a newly added state.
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
    // Reached only by a value that has no case above; it is reported as idle rather than refused.
    return QVR_STATE_IDLE;
}

// Each of the interface's 23 states has its own case, so the idle fallback serves only integers
// cast from outside the list.
Step::state_code state_to_rm_step_state(qvr_step_state s) {
    switch (s) {
        case QVR_STATE_CANCELED: return Step::STATE_CANCELED;
        case QVR_STATE_COMPLETED: return Step::STATE_COMPLETED;
        case QVR_STATE_COMPLETE_PENDING: return Step::STATE_COMPLETE_PENDING;
        case QVR_STATE_DEFERRED: return Step::STATE_DEFERRED;
        case QVR_STATE_HOLD: return Step::STATE_HOLD;
        case QVR_STATE_IDLE: return Step::STATE_IDLE;
        case QVR_STATE_NOTQUEUED: return Step::STATE_NOTQUEUED;
        case QVR_STATE_NOTRUN: return Step::STATE_NOTRUN;
        case QVR_STATE_PENDING: return Step::STATE_PENDING;
        case QVR_STATE_PREEMPTED: return Step::STATE_PREEMPTED;
        case QVR_STATE_PREEMPT_PENDING: return Step::STATE_PREEMPT_PENDING;
        case QVR_STATE_REJECTED: return Step::STATE_REJECTED;
        case QVR_STATE_REJECT_PENDING: return Step::STATE_REJECT_PENDING;
        case QVR_STATE_REMOVED: return Step::STATE_REMOVED;
        case QVR_STATE_REMOVE_PENDING: return Step::STATE_REMOVE_PENDING;
        case QVR_STATE_RESUME_PENDING: return Step::STATE_RESUME_PENDING;
        case QVR_STATE_RUNNING: return Step::STATE_RUNNING;
        case QVR_STATE_STARTING: return Step::STATE_STARTING;
        case QVR_STATE_SUBMISSION_ERR: return Step::STATE_SUBMISSION_ERR;
        case QVR_STATE_TERMINATED: return Step::STATE_TERMINATED;
        case QVR_STATE_UNEXPANDED: return Step::STATE_UNEXPANDED;
        case QVR_STATE_VACATED: return Step::STATE_VACATED;
        case QVR_STATE_VACATE_PENDING: return Step::STATE_VACATE_PENDING;
    }
    return Step::STATE_IDLE;
}

Context* JobStateChangeRmEvent::createNew() { return new JobStateChangeRmEvent(); }

// Step id, new state, rejecting machine, state flags, usage (a presence int,
// then its eighteen values), completion date and code.
int JobStateChangeRmEvent::routeFields(QvStream& s) {
    // The enum, the bool and the time_t travel as plain integers through these locals. When
    // encoding they hold the members' values; when decoding, route overwrites them and the members
    // are set at the end.
    int state = static_cast<int>(job_step_state);
    int usage = has_usage ? 1 : 0;
    int64_t date = static_cast<int64_t>(completion_date);
    if (!s.route(job_step_id) || !s.route(state) || !s.route(rejecting_machine) || !s.route(job_step_state_flags) ||
        !s.route(usage))
        return 0;
    // When decoding, the flag has just been read, so the sender decides whether the values follow.
    // With 0 none are on the stream and job_step_usage keeps what it held, so look at has_usage
    // before using it.
    if (usage) {
        rusage64& u = job_step_usage;
        // The order of this array is the order on the stream; moving, adding or dropping an entry
        // shifts every later field for a peer.
        int64_t* v[] = {&u.ru_utime.tv_sec, &u.ru_utime.tv_usec, &u.ru_stime.tv_sec, &u.ru_stime.tv_usec,
                        &u.ru_maxrss,       &u.ru_ixrss,         &u.ru_idrss,        &u.ru_isrss,
                        &u.ru_minflt,       &u.ru_majflt,        &u.ru_nswap,        &u.ru_inblock,
                        &u.ru_oublock,      &u.ru_msgsnd,        &u.ru_msgrcv,       &u.ru_nsignals,
                        &u.ru_nvcsw,        &u.ru_nivcsw};
        for (int64_t* f : v)
            if (!s.route(*f)) return 0;
    }
    if (!s.route(date) || !s.route(completion_code)) return 0;
    if (s.direction() == XDR_DECODE) {
        // The bounds are the first and last enumerators, 0 and 22, so -1 or 23 fails the decode
        // before the cast. The strings, flags, usage values and completion code are already
        // overwritten by then, so an event whose decode returned 0 is only partly filled.
        if (state < QVR_STATE_CANCELED || state > QVR_STATE_VACATE_PENDING) return 0;
        job_step_state = static_cast<qvr_step_state>(state);
        has_usage = usage != 0;
        completion_date = static_cast<time_t>(date);
    }
    return 1;
}

/*
 * Keeps the schedd's count of completed steps for a job and guards the job's lifetime. The record
 * holds one reference on the RkJob from construction to destruction and has its own count through
 * get_jobRef and rel_jobRef. The completed count has its own mutex, while Lock, ShareLock and
 * UnLock work on the job's lock. For some interactive jobs a heartbeat timer runs until completion
 * is received or the record goes.
 */
#include "schedd/ScheddJob.h"

#include <cstring>
#include <ctime>

#include "schedd/HeartbeatTimer.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddMachine.h"
#include "util/dprintf.h"

ScheddJob::ScheddJob(RkJob* job) : _job(job) {
    if (_job != nullptr) {
        _job->get_ref("ScheddJob::ScheddJob(RkJob*)");
        _stepCount = _job->stepCount();
        // An interactive job's API process is watched unless the job can be
        // checkpointed.
        JobStep::cursor_t c = nullptr;
        Step* first = _job->getFirstJobStep(c);
        if (_job->isInteractive() && first != nullptr && first->getStepVars().checkpoint == CheckpointNo) {
            heartbeat_timer = new HeartbeatTimer(this);
            heartbeat_timer->update_interval(60000);
        }
    }
}

ScheddJob::~ScheddJob() {
    // The timer was given this record, so it must be idle before anything is torn down.
    resetHeartBeatTimer();
    delete heartbeat_timer;
    heartbeat_timer = nullptr;
    // The queue to the API process of an interactive job goes with it.
    if (_job != nullptr && _job->isInteractive()) {
        // Host and port are read from the job, so this comes before the job's reference is
        // released.
        QvMachine* m = QvMachine::find_machine(_job->submitHost().c_str());
        if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) sm->deleteQueue("API", _job->apiPort(), SockStream);
        // The reference from the lookup is returned even when the machine is not a ScheddMachine.
        if (m != nullptr) m->rel_ref("ScheddJob::~ScheddJob()");
    }
    if (_job != nullptr) _job->rel_ref("ScheddJob::~ScheddJob()");
    _job = nullptr;
}

int ScheddJob::jobId_compare(const char* key) const {
    const char* id = _job != nullptr ? _job->id().c_str() : "";
    return std::strcmp(id, key != nullptr ? key : "");
}

int ScheddJob::activeCount() {
    std::lock_guard<std::mutex> g(completedStepCount_lock);
    return _stepCount - completedStepCount;
}

int ScheddJob::incrementCompletedCount() {
    std::lock_guard<std::mutex> g(completedStepCount_lock);
    ++completedStepCount;
    // Computed under the same lock as the increment: with 3 steps, successive calls return 2, 1
    // and 0, and just one caller sees 0.
    return _stepCount - completedStepCount;
}

void ScheddJob::completeWasReceived() {
    _receivedComplete = 1;
    resetHeartBeatTimer();
}

void ScheddJob::resetHeartBeatTimer() {
    if (heartbeat_timer == nullptr) return;
    // Interval 0 stops further rounds, then the wait lets a running one finish. The timer object
    // stays until the destructor.
    heartbeat_timer->update_interval(0);
    heartbeat_timer->wait_till_inactive();
}

void ScheddJob::restoreJobToIdle() {
    {
        std::lock_guard<std::mutex> g(completedStepCount_lock);
        completedStepCount = 0;
    }
    if (_job != nullptr) {
        _job->queued(time(nullptr));
        _job->completionDate(0);
    }
}

void ScheddJob::Lock(const char*) {
    // Without a job nothing is locked, and UnLock likewise does nothing, so the pair stays
    // balanced.
    if (_job == nullptr) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Job exclusive at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _job->lock();
}

void ScheddJob::ShareLock(const char*) {
    if (_job == nullptr) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Job shared at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _job->lockRead();
}

void ScheddJob::UnLock(const char*) {
    if (_job == nullptr) {
        dprintfx(D_LOCK, "%s: Attempt to release lock on null Job at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _job->unlock();
}

int ScheddJob::get_jobRef(const char* label) {
    const int n = get_ref(label);
    dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n", label,
             _job != nullptr ? _job->id().c_str() : "", n);
    return n;
}

int ScheddJob::rel_jobRef(const char* label) {
    // The record may be gone once the count reaches 0, so the id is kept
    // first: on the stack, as this runs once per job of every query.
    char kept[128];
    string longId;
    const char* id = "";
    if (_job != nullptr) {
        const string& j = _job->id();
        // Strictly less leaves room for the closing null: 127 characters fit in kept, 128 go to
        // longId.
        if (j.length() < static_cast<int>(sizeof kept)) {
            std::memcpy(kept, j.c_str(), static_cast<size_t>(j.length()) + 1);
            id = kept;
        } else {
            longId = j;
            id = longId.c_str();
        }
    }
    // From here on no member may be touched, only the locals.
    const int n = rel_ref(label);
    if (n > 0)
        dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count decremented to %d.\n", label, id, n);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label, id, 0);
    return n;
}

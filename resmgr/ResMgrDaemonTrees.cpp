// The job and step trees that outside schedulers and the schedds feed.
#include "resmgr/ResMgrDaemon.h"

#include "job/Job.h"
#include "job/Step.h"
#include "resmgr/ResMgrMachine.h"
#include "util/String.h"

namespace {
// Exactly -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }
}  // namespace

int machine_prio_compare(void* element, void* key) {
    return strcmpx(static_cast<ResMgrMachine*>(element)->name().data(),
                   static_cast<ResMgrMachine*>(key)->name().data());
}

int step_id_compare(void* element, void* key) {
    return sign(strcmpx(static_cast<Step*>(element)->id().data(), static_cast<string*>(key)->data()));
}

int job_id_compare(void* element, void* key) {
    return sign(strcmpx(static_cast<Job*>(element)->id().data(), static_cast<string*>(key)->data()));
}

int ResMgrDaemon::addJob(Job* /*job*/) { return 0; }

int ResMgrDaemon::updateJob(Job* /*job*/) { return 0; }

int ResMgrDaemon::updateStep(ResMgrStep* /*step*/) { return 0; }

int ResMgrDaemon::deleteJob(string& /*job_id*/) { return 0; }

int ResMgrDaemon::changeStepState(qvr_state_change_event_data_t* /*data*/) { return 0; }

int ResMgrDaemon::changeJobMgr(string& /*job_id*/, string& /*job_manager*/) { return 0; }

void ResMgrDaemon::jobEligibleCommand(QvStream& /*s*/) {}

void ResMgrDaemon::scan_steps(Vector<Step*>* /*out*/, string* /*job_id*/, UserCommand* /*command*/) {}

// Startd verification, job key sets, scheduler
// registrations and the job and step trees (stubs until that work is built).
#include "resmgr/ResMgrDaemon.h"

#include "resmgr/ResMgrMachine.h"
#include "util/String.h"

// Index comparisons: the step and job indexes come with the trees' work.
int machine_prio_compare(void* element, void* key) {
    return strcmpx(static_cast<ResMgrMachine*>(element)->name().data(),
                   static_cast<ResMgrMachine*>(key)->name().data());
}

int step_id_compare(void* /*element*/, void* /*key*/) { return 0; }

int job_id_compare(void* /*element*/, void* /*key*/) { return 0; }

void ResMgrDaemon::addStartdToVerify(string& /*host*/) {}

int ResMgrDaemon::addStartdListToVerify(RefcountedHashtable* /*hosts*/, string& /*region*/) { return 0; }

void ResMgrDaemon::forwardStartdVerificationRequests() {}

void ResMgrDaemon::processVerifyStartds(void* /*hosts*/) {}

void ResMgrDaemon::processConfirmDrainStartds(void* /*hosts*/) {}

int ResMgrDaemon::addJob(Job* /*job*/) { return 0; }

int ResMgrDaemon::updateJob(Job* /*job*/) { return 0; }

int ResMgrDaemon::updateStep(ResMgrStep* /*step*/) { return 0; }

int ResMgrDaemon::deleteJob(string& /*job_id*/) { return 0; }

int ResMgrDaemon::changeStepState(qvr_state_change_event_data_t* /*data*/) { return 0; }

int ResMgrDaemon::changeJobMgr(string& /*job_id*/, string& /*job_manager*/) { return 0; }

void ResMgrDaemon::jobEligibleCommand(QvStream& /*s*/) {}

void ResMgrDaemon::scan_steps(Vector<Step*>* /*out*/, string* /*job_id*/, UserCommand* /*command*/) {}

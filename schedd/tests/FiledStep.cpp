#include "FiledStep.h"

#include "Fixtures.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"

namespace scheddtest {

FiledStep::FiledStep(RkDaemon& d, const std::string& jobId, const std::vector<std::string>& machines,
                     Status::state_code st, Step::state_code state, time_t dispatched, int version)
    : job(makeJob(900, 0)) {
    job->id(string(jobId.c_str()));
    job->schedulerId(string(RkDaemon::OwnSchedulerId));
    step = new RkStep();
    step->id(string((jobId + ".0").c_str()));
    job->addStep(step);
    // Each machine goes in front: the last named first.
    for (auto it = machines.rbegin(); it != machines.rend(); ++it) {
        ScheddMachine* m = addMachine(step, it->c_str(), st);
        if (version > 0) m->setVersion(version);
    }
    step->insertState(state);
    step->dispatched(dispatched);
    d.insertJob(job, 0);
    ss = d.findStep(step->id(), "test");
}

FiledStep::~FiledStep() {
    if (ss != nullptr) ss->rel_stepRef("test");
    job->rel_ref("test");
}

Status* FiledStep::status(const char* machine) const {
    return step->machineStatus(*QvMachine::get_machine(machine));
}

}  // namespace scheddtest

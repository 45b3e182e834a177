#pragma once
// What the query interface's test and the daemon it asks (the program
// resmgr_query_daemon) share: the node names, the machines of the
// configuration and which of them reported, and the jobs of each scenario.
#include <string>
#include <vector>

#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrStep.h"

namespace qikit {

constexpr const char* DaemonAddress = "127.0.0.71";
constexpr const char* DaemonNode = "rmqi71";
// The interface connects from 127.0.0.1: the node its credentials name.
constexpr const char* ClientNode = "qiclient";

constexpr uint32_t Reported = ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_REPORTED | ResMgrMachine::STARTD_UP |
                              ResMgrMachine::SCHEDD_UP;

// A group of our own and a generated one; qi-a3 never reports.
inline const char* admin() {
    return "qi-g1: type = machine_group\n"
           "+qi-gen: type = machine_group\n"
           "qi-a1: type = machine\n  machine_group = qi-g1\n  schedd_runs_here = true\n"
           "qi-a2: type = machine\n  machine_group = qi-g1\n"
           "qi-a3: type = machine\n  machine_group = qi-g1\n"
           "qi-o1: type = machine\n  machine_group = +qi-gen\n"
           "zr: type = region\n  region_mgr_list = qi-a1\n"
           "ar: type = region\n  region_mgr_list = qi-a2\n";
}
inline std::vector<const char*> reported() { return {"qi-a1", "qi-a2", "qi-o1"}; }

struct StepSpec {
    const char* id;
    Step::state_code state;
    const char* job_class;
};
struct JobSpec {
    const char* id;
    const char* schedd;
    const char* user;
    std::vector<StepSpec> steps;
};

// Scenario "jobs".
inline std::vector<JobSpec> jobs() {
    return {
        {"qia.1", "qia", "alice", {{"qia.1.0", Step::STATE_RUNNING, "c1"}, {"qia.1.1", Step::STATE_IDLE, "c2"}}},
        {"qib.2", "qib", "bob", {{"qib.2.0", Step::STATE_IDLE, "c1"}}},
    };
}

inline Job* makeJob(const JobSpec& spec) {
    auto* job = new Job();
    job->id(spec.id);
    job->scheddHost(spec.schedd);
    auto* c = new Credential();
    c->userName(spec.user);
    job->credential(*c);
    for (const StepSpec& s : spec.steps) {
        auto* step = new ResMgrStep();
        step->id(s.id);
        step->insertState(s.state);
        step->getStepVars().jobClass = s.job_class;
        job->addStep(step);
    }
    return job;
}

}  // namespace qikit

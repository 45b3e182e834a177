#pragma once
// What the query interface's test and the daemon it asks (the program
// resmgr_query_daemon) share: the node names, the machines of the
// configuration and which of them reported, and the jobs of each scenario.
#include <string>
#include <vector>

#include "config/QvCluster.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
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

// Scenario "tasks": one job whose step has a node with two tasks, a master
// task of one instance and a task of three instances on two machines, one
// instance not yet placed.
struct InstanceSpec {
    int id;
    int state;
    const char* machine;
    std::vector<int> cpus;
    int mcm;
};
struct TaskSpec {
    Task::_task_type kind;
    const char* executable;
    const char* arguments;
    std::vector<std::pair<const char*, int64_t>> resources;
    std::vector<InstanceSpec> instances;
};
inline std::vector<TaskSpec> twoTasks() {
    return {
        {Task::MASTER, "/bin/qimaster", "-m 1", {{"ConsumableCpus", 1}}, {{0, 2, "qi-a1", {0, 1}, 0}}},
        {Task::OTHER,
         "/usr/bin/qiwork",
         "--size 3 \"quoted arg\"",
         {{"ConsumableMemory", int64_t{6} << 32}, {"ConsumableCpus", 4}},
         {{1, 3, "qi-a1", {2}, 0}, {2, 3, "qi-a2", {7, 8, 9}, 1}, {3, 0, "", {}, -1}}},
    };
}
inline Task* makeTask(const TaskSpec& spec) {
    auto* t = new Task(spec.kind);
    t->executable = spec.executable;
    t->arguments = spec.arguments;
    for (const auto& r : spec.resources) t->addResourceReq(string(r.first), r.second);
    for (const InstanceSpec& i : spec.instances) {
        auto* ti = new TaskInstance(i.id);
        ti->state(i.state);
        ti->machineName(string(i.machine));
        for (int c : i.cpus) ti->cpuUsage().addCpu(c);
        ti->cpuUsage().mcm(i.mcm);
        t->addInstance(ti);
    }
    return t;
}
inline Job* tasksJob() {
    Job* job = makeJob({"qit.3", "qit", "carol", {{"qit.3.0", Step::STATE_RUNNING, "c1"}}});
    JobStep::cursor_t link = nullptr;
    Step* step = job->getFirstJobStep(link);
    auto* n = new Node();
    n->name(string("qi node"));
    n->index(0);
    for (const TaskSpec& t : twoTasks()) n->addTask(makeTask(t));
    step->addNode(n);
    return job;
}

// Scenario "energy": energy awareness and capping on, two coefficient
// records, and these capping figures (the capping queue is empty).
inline std::vector<std::string> energyCoefficients() { return {"coefficients of qi-a1", "qi-a2"}; }
inline QvEngCappingStats cappingStats() {
    QvEngCappingStats c;
    c.ac_energy = 11.5;
    c.ac_energy_accu = 40.25;
    c.reserved1 = 0.5;
    c.reserved2 = -1.0;
    c.non_comp_ac_energy = 3.125;
    c.non_comp_ac_energy_accu = 1e6;
    c.capping_kwh = 3.0;
    c.first_update_time = 1000;
    c.reset_time = 77;
    return c;
}

// Scenario "machines": fixed startd values of the reported machines.
struct MachineSpec {
    const char* name;
    const char* arch;
    const char* opsys;
    const char* startd_state;
    int running;
    double load;
    int idle;
    int super_node;
    int sector;
};
inline std::vector<MachineSpec> machineValues() {
    return {
        {"qi-a1", "x86_64", "Linux", "Idle", 0, 1.5, 12345, 3, -1},
        {"qi-a2", "ppc64", "AIX", "Running", 2, 123.456, 30, 3, 2},
        {"qi-o1", "x86_64", "Linux", "Drain", 0, 0.25, 0, 7, -1},
    };
}
inline void applyMachineValues(QvMachine& m, const MachineSpec& v) {
    m.set_architecture(string(v.arch));
    m.set_opsys(string(v.opsys));
    m.set_startd_state(string(v.startd_state));
    m.set_startd_running(v.running);
    m.set_load_average(v.load);
    m.set_keyboard_idle(v.idle);
    m.set_super_node(v.super_node);
    m.set_sector(v.sector);
}

}  // namespace qikit

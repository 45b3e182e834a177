#pragma once
// A startd step with the real status processing whose calls into later work
// are recorded, in a job of its own with this machine's status of it; the
// fixture's step is what the status tests drive.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/QvMachine.h"
#include "job/Job.h"
#include "startd/StartdStep.h"

class StatusStep : public StartdStep {
public:
    StatusStep() = default;

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        out.swap(calls_);
        return out;
    }
    void rec(const std::string& c) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(c);
    }

    // false: processStatusAlways is only recorded.
    bool real_always = true;
    int tables_loaded = 1;
    int network_usages = 0;

    int processStatusAlways() override {
        rec("always");
        return real_always ? StartdStep::processStatusAlways() : 0;
    }
    int areNetworkTablesLoaded() override { return tables_loaded; }
    int networkUsageCount() override { return network_usages; }
    void sendMigrateFailed() override { rec("sendMigrateFailed"); }
    void sendMigrateReady() override { rec("sendMigrateReady"); }
    void updateHierarchicalAcct(Status&) override { rec("updateHierarchicalAcct"); }
    void updateHierarchicalStatus(Status&) override { rec("updateHierarchicalStatus"); }
    void stopStepProcesses() override { rec("stopStepProcesses"); }
    int ignoreWallClock() override {
        rec("ignoreWallClock");
        return 0;
    }
    void startCkptInterval() override { rec("startCkptInterval"); }
    void set_energy_data() override { rec("set_energy_data"); }
    bool preempt() override {
        rec("preempt");
        return true;
    }
    void queueCompleteJob() override { rec("queueCompleteJob"); }
    // true: the real 60 is queued after the record.
    bool real_acct_update = false;
    void queueAcctUpdate(QvMachine* m) override {
        rec("queueAcctUpdate");
        if (real_acct_update) StartdStep::queueAcctUpdate(m);
    }
    void queueBarrier(QvMachine*) override { rec("queueBarrier"); }
    int sendHierarchicalStatus(int f) override {
        rec("sendHierarchicalStatus(" + std::to_string(f) + ")");
        return 0;
    }
    void cleanup_dir(unsigned) override { rec("cleanup_dir"); }
    void set_best_usage() override {}
    void last_acct_event() override {}
    void stopCkptInterval() override {}

private:
    std::mutex m_;
    std::vector<std::string> calls_;
};

// The step in its job, the caller's reference on the job, and this
// machine's status of the step as the step's _status.
struct HeldStatusStep {
    HeldStatusStep(const char* id, const char* local, const char* schedd) {
        job = new Job;
        job->get_ref("test");
        step = new StatusStep;
        step->id(string(id));
        step->dispatched(1700000000);
        job->addStep(step);
        job->scheddHost(string(schedd));
        QvMachine* m = QvMachine::get_machine(local);
        UiLink<QvMachine>* cursor = nullptr;
        step->machineStatus().insert_last(*m, cursor);
        step->status(step->machineStatus(*m));
    }
    ~HeldStatusStep() { release(); }
    void release() {
        if (job != nullptr) job->rel_ref("test");
        job = nullptr;
    }
    Status& st() { return *step->status(); }
    // Sets the state with old as its previous state.
    void states(Status::state_code old, Status::state_code now) {
        st().state(old);
        st().state(now);
    }
    Job* job;
    StatusStep* step;
};

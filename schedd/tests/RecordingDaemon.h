#pragma once
// A daemon that records what its state machine hands on, and a step that
// records the migration calls, for the state machine tests.
#include <mutex>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "job/JobStateChangeRmEvent.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"

namespace scheddtest {

struct Calls {
    std::mutex m;
    std::vector<std::string> list;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        list.push_back(s);
    }
    std::string joined() {
        std::lock_guard<std::mutex> g(m);
        std::string out;
        for (auto& s : list) out += (out.empty() ? "" : " ") + s;
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        list.clear();
    }
};

struct RecordingStep : RkStep {
    Calls* calls = nullptr;
    int abortResult = 0;
    void rec(const std::string& s) {
        if (calls) calls->add(s);
    }
    void handleZdcrMigrateComplete(ScheddStep*) override { rec("mZdcr"); }
    int abortMigration() override {
        rec("mAbort");
        return abortResult;
    }
    void sendMigrateEnd(QV_RouteDaemon d) override { rec("mEnd:" + std::to_string(d)); }
    void removeMigrateData() override { rec("mRemove"); }
    void sendMigrateCompleteJobCmd() override { rec("mCompleteCmd"); }
    void handleMigrateResume(ScheddStep*) override { rec("mHandleResume"); }
    void sendMigrateResume() override { rec("mSendResume"); }
    int handleMigrateTerminate(ScheddStep*) override {
        rec("mTerminate");
        return 0;
    }
    void markClusterStates(Step::state_code s) override { rec("clusters:" + std::to_string(s)); }
};

struct EventRec {
    int state;
    unsigned flags;
    std::string id, rejecting, scheduler;
    bool has_usage;
    long utime;
    time_t date;
    int code;
};

struct RecordingDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~RecordingDaemon() override { stopBackgroundWork(); }
    Calls calls;
    std::mutex ev_m;
    std::vector<EventRec> events;
    Calls removed, vacated;  // step ids
    void removeStep(ScheddStep* ss, int*) override {
        calls.add("remove");
        removed.add(ss->ssid().c_str());
    }
    void vacateStep(ScheddStep* ss, int*) override {
        calls.add("vacate");
        vacated.add(ss->ssid().c_str());
    }
    void rejectStep(ScheddStep*, int index) override { calls.add("reject:" + std::to_string(index)); }
    void sendCompleteOrders(ScheddStep*) override { calls.add("complete"); }
    void storeCompleteStepStatus(Step*, Step::state_code) override { calls.add("store"); }
    void tellCM(ScheddStep*, Step::state_code s, QvMCluster*) override { calls.add("cm:" + std::to_string(s)); }
    void tellCM(ScheddStep*, Step::state_code s, int rc, QvMCluster*) override {
        calls.add("cm:" + std::to_string(s) + "/" + std::to_string(rc));
    }
    void tellCM(ScheddStep*, Step::state_code s, Step::state_code prev) override {
        calls.add("cmResume:" + std::to_string(s) + "<" + std::to_string(prev));
    }
    void tellAPI(ScheddStep*) override { calls.add("api"); }
    void notifyUser(ScheddStep*, MailId id, Step::state_code) override { calls.add("mail:" + std::to_string(id)); }
    int updateJobQueue(Step*) override {
        calls.add("spool");
        return 1;
    }
    int queueInitiateExec(ScheddStep*, QvMachine* m) override {
        calls.add(std::string("exec:") + m->name().c_str());
        return 1;
    }
    void sendCommands(ScheddStep*, RkStep*, int command, int*) override {
        calls.add("cmd:" + std::to_string(command));
    }
    void wakeContextTimer() override { calls.add("wake"); }
    void startStepsTerminatedThread(ScheddJob*) override { calls.add("terminated"); }
    // State changes are recorded; any other event goes on as the daemon
    // hands it over.
    void queueSchedulerEvent(RmEvent* e) override {
        auto* j = dynamic_cast<JobStateChangeRmEvent*>(e);
        if (j == nullptr) {
            doQueueSchedulerEvent(e);
            return;
        }
        {
            std::lock_guard<std::mutex> g(ev_m);
            events.push_back({j->job_step_state, j->job_step_state_flags, j->job_step_id.c_str(),
                              j->rejecting_machine.c_str(), j->schedulerId().c_str(), j->has_usage,
                              static_cast<long>(j->job_step_usage.ru_utime.tv_sec), j->completion_date,
                              j->completion_code});
        }
        e->rel_ref("test");
    }
    size_t eventCount() {
        std::lock_guard<std::mutex> g(ev_m);
        return events.size();
    }
};

// A job of one step of RecordingSteps over the named machines, each at
// machine state st, with its wrapper; released by the destructor.
struct StepRig {
    RkJob* job;
    RecordingStep* step;
    ScheddStep* ss;
    StepRig(RecordingDaemon& d, int number, Job::step_type type, std::vector<std::string> machines,
            Status::state_code st, Step::state_code state) {
        job = new RkJob();
        job->get_ref("test");
        job->id(string(("rig." + std::to_string(number)).c_str()));
        job->stepType(type);
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = new RecordingStep();
        step->id(string(("rig." + std::to_string(number) + ".0").c_str()));
        step->calls = &d.calls;
        job->addStep(step);
        // The machine list follows the status table's order; insert_first
        // puts the last named first.
        for (auto it = machines.rbegin(); it != machines.rend(); ++it) addMachine(step, it->c_str(), st);
        step->insertState(state);
        ss = new ScheddStep(step);
        ss->get_stepRef("test");
    }
    ~StepRig() {
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
    Status* status(int i) { return step->machineStatus(*ss->getQvMachine(i)); }
};

}  // namespace scheddtest

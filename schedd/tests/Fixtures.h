#pragma once
// Small builders for the schedd model tests: jobs of schedd steps, machines
// with a status of a step, and a transaction that records its purge.
#include <string>

#include "fwork/OutboundTransAction.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddMachine.h"

namespace scheddtest {

struct CountingTx : OutboundTransAction {
    int* purged;
    explicit CountingTx(int* p) : OutboundTransAction(55, SockStream), purged(p) {}
    void do_command() override {}
    void purge() override { ++*purged; }
};

// A job "host.N" with n steps "host.N.0" ...; the caller holds one reference.
inline RkJob* makeJob(int number, int n, Job::step_type type = Job::BATCH) {
    RkJob* j = new RkJob();
    j->get_ref("test");
    j->id(string(("host." + std::to_string(number)).c_str()));
    j->stepType(type);
    for (int i = 0; i < n; ++i) {
        RkStep* s = new RkStep();
        s->id(string(("host." + std::to_string(number) + "." + std::to_string(i)).c_str()));
        j->addStep(s);
    }
    return j;
}

inline RkStep* stepOf(RkJob* j, int i) {
    JobStep::cursor_t c = nullptr;
    Step* s = j->getFirstJobStep(c);
    while (s != nullptr && i-- > 0) s = j->getNextJobStep(c);
    return static_cast<RkStep*>(s);
}

// Gives the step a status on the named machine (made as a ScheddMachine).
inline ScheddMachine* addMachine(RkStep* step, const char* name, Status::state_code state) {
    ScheddMachine::installCreator();
    QvMachine* m = QvMachine::get_machine(name);
    Status* st = new Status();
    st->state(state);
    UiLink<QvMachine>* c = nullptr;
    step->machineStatus().insert_first(*m, st, c);
    return dynamic_cast<ScheddMachine*>(m);
}

}  // namespace scheddtest

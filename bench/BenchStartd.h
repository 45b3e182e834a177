// A startd and its local machine, frame1.1, over files under root, for the
// benches that run a machine's ticks in process.
#pragma once

#include <string>

#include "config/QvMachineGroupInstance.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"

// Made with the startd shutting down, so nothing it starts outlives a bench.
inline StartdMachine* openBenchMachine(const std::string& root, Startd*& startd) {
    startd = new Startd(1);
    startd->shutting_down = 1;
    auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("bench-node"));
    m->get_ref("bench");
    StartdMachine::setLocal(m);
    auto* gi = new QvMachineGroupInstance;
    gi->set_name(string("frame1.1"));
    m->set_machine_group_instance(gi);
    m->setCurrentRunpolicy(new QvRunpolicy);
    m->settings().execute_dir = root.c_str();
    m->reset();
    return m;
}

inline void closeBenchMachine(StartdMachine* m, Startd* startd) {
    StartdMachine::setLocal(nullptr);
    m->set_machine_group_instance(nullptr);
    m->rel_ref("bench");
    delete startd;
}

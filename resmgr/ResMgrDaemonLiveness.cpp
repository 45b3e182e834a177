// Marking a machine's schedd or startd down: the record, the event for the
// registered schedulers and the RAS event. The liveness timer's pass and the
// region managers come with the liveness work.
#include <cstdio>
#include <ctime>
#include <memory>

#include "fwork/HostResolver.h"
#include "fwork/RASModule.h"
#include "fwork/RASMsg.h"
#include "job/JobMgrDownRmEvent.h"
#include "job/MachineDownRmEvent.h"
#include "job/RmEvent.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The registration manager takes over the one reference the event is handed
// with, under its "scheduler_registrations" lock held for writing.
void queueEvent(RmEvent* e) {
    rmdSchedulerRegistrationManager& regs = ResMgrDaemon::theResMgr->getSchedulerRegistrations();
    e->get_ref(__PRETTY_FUNCTION__);
    WRITE_LOCK(regs.lock(), "scheduler_registrations");
    regs.queueEvent(e);
    RELEASE_LOCK(regs.lock(), "scheduler_registrations");
}

void postRas(const char* event_id, const char* format, const char* subject, const string& machine) {
    std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnvEnabled()) return;
    auto* msg = new RASMsg(RAS_INFO, nullptr, nullptr, nullptr, nullptr);
    msg->setType(RAS_ERROR);
    msg->setEventID(event_id);
    char text[1024];
    std::snprintf(text, sizeof text, format, machine.data());
    msg->setMessage(text);
    msg->setSubject(subject);
    msg->setNode(machine.data());
    msg->setReporter("%s:%s", HostResolver::localName().data(), "Quarv_resource_mgr");
    ras->printVARDMsg(msg);
    delete msg;
}

}  // namespace

void ResMgrDaemon::schedd_down(ResMgrMachine* m) {
    if (m == nullptr || !m->isSet(ResMgrMachine::SCHEDD_UP)) return;
    dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", m->name().c_str());
    m->clearFlag(ResMgrMachine::SCHEDD_UP);
    m->set_connected(0);
    m->set_schedd_state(scheddDown);
    m->set_time_stamp(static_cast<int>(time(nullptr)));

    dprintfx(D_FULLDEBUG, "Send QVR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
    auto* e = new JobMgrDownRmEvent();
    e->machineName(m->name());
    queueEvent(e);
    postRas("QV001000", "Quarv_schedd on machine %s is down.\n", "Quarv_schedd", m->name());
}

void ResMgrDaemon::startd_down(ResMgrMachine* m) {
    if (m == nullptr || !m->isSet(ResMgrMachine::STARTD_UP)) return;
    m->clearFlag(ResMgrMachine::STARTD_UP);
    m->set_startd_state("Down");

    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", m->name().c_str());
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    auto* e = new MachineDownRmEvent();
    e->machineName(m->name());
    queueEvent(e);
    postRas("QV001001", "Quarv_startd on machine %s is down.\n", "Quarv_startd", m->name());
}

void ResMgrDaemon::monitor_machines(int /*interval*/) {}

void ResMgrDaemon::region_manager_update(ResMgrMachine* /*m*/) {}

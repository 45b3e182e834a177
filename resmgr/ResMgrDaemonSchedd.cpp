// The daemon's side of the schedds' road: its own scheduler registration and
// the port its transactions to the schedds go to.
#include "config/QvMachine.h"
#include "config/SchedulerRegistration.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/MachineStreamQueue.h"
#include "resmgr/ResMgrDaemon.h"

SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration() {
    auto* r = new SchedulerRegistration();
    r->scheduler_id = "";
    r->scheduler_hostname = HostResolver::localName();
    r->scheduler_port = resdCollectorStreamListenInfo != nullptr ? resdCollectorStreamListenInfo->port() : 0;
    r->registration_time = 0;
    r->queue_enabled = 1;
    r->get_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
    return r;
}

void ResMgrDaemon::init_queues() {
    const CentralRoles roles = centralRoles();
    // 210 and the startd versions (228) go to each schedd's stream port.
    QvMachine::schedd_stream_port = roles.schedd_stream_port;
    // The verification acknowledgements and orders (264, 50, 268) go to each
    // startd's stream port.
    QvMachine::startd_stream_port = roles.startd_stream_port;
    // The machine data (228) go to the collector, the power state codes
    // (259) to the negotiator: without these queues neither ever leaves.
    initCentralManagerQueues(roles);
}

void ResMgrDaemon::initSelfQueue() {
    std::lock_guard<std::mutex> g(self_queue_lock);
    if (resourceManagerMachine() != nullptr) return;
    const CentralRoles roles = centralRoles();
    if (Machine* self = Machine::get_machine(HostResolver::localName().data()))
        setResourceManagerQueue(new MachineStreamQueue("resd", roles.resd_stream_port, AfInet, MachineQueue::QV_TOL),
                                self);
}

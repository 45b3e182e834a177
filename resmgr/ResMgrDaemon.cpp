#include "resmgr/ResMgrDaemon.h"

#include <cstdio>

#include "config/QvCluster.h"
#include "config/JobKeySet.h"
#include "config/QvConfig.h"
#include "config/SchedulerRegistration.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "job/AddJobRmEvent.h"
#include "job/AllJobsRmEvent.h"
#include "job/AllMachinesRmEvent.h"
#include "job/DeleteJobRmEvent.h"
#include "job/JobIdChangeRmEvent.h"
#include "job/JobMgrDownRmEvent.h"
#include "job/JobMgrUpRmEvent.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/MachineConfigRmEvent.h"
#include "job/MachineDownRmEvent.h"
#include "job/MachineUpdateAdapterRmEvent.h"
#include "job/MachineUpdateRmEvent.h"
#include "job/ResourceManagerDownRmEvent.h"
#include "job/ResourceManagerUpRmEvent.h"
#include "job/UpdateStepRmEvent.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrStep.h"
#include "sdo/TypeRegistry.h"
#include "thread/LockTrace.h"
#include "util/RefcountedHashtable.h"

ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;

namespace {
Context* newResMgrMachine() { return new ResMgrMachine(); }
}  // namespace

ResMgrDaemon::ResMgrDaemon() {
    theResMgr = this;
    _scheduler_registrations.eventOrigin(QV_XactResd);

    // Every machine and step this process makes or decodes is the daemon's own.
    QvMachine::setCreateFunction(&ResMgrDaemon::allocResMgrMachine);
    TypeRegistry::install(QV_MachineType, &newResMgrMachine);
    TypeRegistry::install(QV_StepType, &ResMgrStep::createResMgrStep);

    // The context types only the resource manager decodes, in this order.
    TypeRegistry::install<SchedulerRegistration>(QV_SchedulerRegistrationType);
    TypeRegistry::install(QV_JobKeySetType, &JobKeySet::createNew);
    TypeRegistry::install<AddJobRmEvent>(QV_ResourceManagerAddJobEventType);
    TypeRegistry::install(QV_ResourceManagerDeleteJobEventType, &DeleteJobRmEvent::createNew);
    TypeRegistry::install<JobStateChangeRmEvent>(QV_ResourceManagerJobStateChangeEventType);
    TypeRegistry::install(QV_ResourceManagerMachineConfigEventType, &MachineConfigRmEvent::createNew);
    TypeRegistry::install(QV_ResourceManagerMachineUpdateEventType, &MachineUpdateRmEvent::createNew);
    TypeRegistry::install(QV_ResourceManagerMachineDownEventType, &MachineDownRmEvent::createNew);
    TypeRegistry::install(QV_ResourceManagerUpEventType, &ResourceManagerUpRmEvent::createNew);
    TypeRegistry::install(QV_ResourceManagerDownEventType, &ResourceManagerDownRmEvent::createNew);
    TypeRegistry::install(QV_ResourceManagerJobMgrUpEventType, &JobMgrUpRmEvent::createNew);
    TypeRegistry::install(QV_ResourceManagerJobMgrDownEventType, &JobMgrDownRmEvent::createNew);
    TypeRegistry::install<AllJobsRmEvent>(QV_ResourceManagerAllJobsEventType);
    TypeRegistry::install(QV_ResourceManagerAllMachinesEventType, &AllMachinesRmEvent::createNew);
    TypeRegistry::install<UpdateStepRmEvent>(QV_ResourceManagerUpdateStepEventType);
    TypeRegistry::install<JobIdChangeRmEvent>(QV_ResourceManagerJobIdChangeEventType);
    TypeRegistry::install(QV_ResourceManagerUpdateAdapterEventType, &MachineUpdateAdapterRmEvent::createNew);

    _ras_timer.update_interval(10000);
    _s3_support = false;
    resd_start_time = time(nullptr);
    capping_queue.reset();
    queue_header = nullptr;
}

void ResMgrDaemon::stopTimers() {
    // The timers' actions work on the members, and the liveness pass wakes
    // the forwarding: neither runs from here on.
    monitor_thread.update_interval(0);
    monitor_thread.wait_till_inactive();
    forward_startd_update_thread.update_interval(0);
    forward_startd_update_thread.wait_till_inactive();
    // The capping monitor and its writers use the node energy table.
    _eng_mon_timer.update_interval(0);
    _eng_mon_timer.wait_till_inactive();
    _eng_timer.update_interval(0);
    _eng_timer.wait_till_inactive();
    waitForCappingThreads();
}

// The pointer members and the hash tables' values belong to the work that
// made them.
ResMgrDaemon::~ResMgrDaemon() {
    stopTimers();
    // No connection thread calls into a half-destroyed daemon.
    stopServing();
    // Nor a power switch a deleted job started, nor a node handed back to
    // the policy check.
    waitForPowerSwitches();
    endPowerChkLists();
    dropPeerQueues();
    cleanUpCappingData();
    if (config_ != nullptr) config_->rel_ref(nullptr);
    // The startds that asked since the last forwarding: the daemon's reference.
    if (startd_hosts_to_verify != nullptr) startd_hosts_to_verify->rel_ref(__PRETTY_FUNCTION__);
    // The topology trees are the daemon's own; the machines stay in the
    // global table.
    for (auto* table : {&globalSuperNodePath, &globalSuperSegmentPath, &globalShuffleSegmentPath, &globalSectorPath}) {
        for (auto& node : *table) delete node._value;
        table->clear();
    }
}

int ResMgrDaemon::netprocessStreamPort() {
    if (QvConfig::this_cluster == nullptr) return DefaultStreamPort;
    return QvConfig::this_cluster->get_resd_stream_port();
}

// Built once: later changes of the communication directory leave it alone.
const char* ResMgrDaemon::netprocessUnixPath() {
    if (resource_manager_unix_stream_path.empty())
        resource_manager_unix_stream_path = commDirectory() + "/" + ResourceManagerUnixStreamFileName;
    return resource_manager_unix_stream_path.data();
}

int ResMgrDaemon::init_resd() {
    QvMachine* own = QvMachine::find_machine(HostResolver::localName().data());
    if (own == nullptr) return 0;
    if (auto* m = dynamic_cast<ResMgrMachine*>(own)) m->setFlag(ResMgrMachine::ACTIVE);
    own->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}

unsigned ResMgrDaemon::transactionOrigin() { return QV_XactResd; }

QvConfig* ResMgrDaemon::allocateConfig() { return new QvConfig(); }

QvMachine* ResMgrDaemon::allocResMgrMachine(const char* name) { return new ResMgrMachine(name); }

void ResMgrDaemon::lockQueues(const char* who) {
    char name[QV_LOCK_NAME_SIZE];
    std::snprintf(name, sizeof name, "Queues lock in %s", who);
    WRITE_LOCK(Queues, name);
}

void ResMgrDaemon::unlockQueues(const char* who) {
    char name[QV_LOCK_NAME_SIZE];
    std::snprintf(name, sizeof name, "Queues lock in %s", who);
    RELEASE_LOCK(Queues, name);
}

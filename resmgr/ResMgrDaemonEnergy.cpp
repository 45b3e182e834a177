// Power, S3, energy awareness, energy tags and energy capping (stubs until
// that work is built).
#include "resmgr/EnergyCappingQueue.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/PowerPolicyManagerList.h"
#include "resmgr/PowerPolicyQueue.h"
#include "resmgr/ResMgrDaemon.h"
#include "sdo/stream/Datum.h"

void powerInitThread() {}

void switchPowerState(void* /*nodes*/) {}

int ResMgrDaemon::check_voltnode() { return 0; }

void ResMgrDaemon::loopMachineGroups() {}

int ResMgrDaemon::powerReconfig() { return 0; }

bool ResMgrDaemon::S3Capable(string /*node*/, QvMachine* /*machine*/) { return false; }

int ResMgrDaemon::checkNodeState(int /*operation*/, int /*power_state*/) { return 0; }

void ResMgrDaemon::getReason(int /*code*/, string& /*text*/) {}

int ResMgrDaemon::hasRunningJob(QvMachine* /*machine*/) { return 0; }

void ResMgrDaemon::stripNodeName(const SimpleVector<string>& /*nodes*/, string& /*out*/) {}

void ResMgrDaemon::composeCmdStr(PowerOperation /*operation*/, string& /*nodes*/, string& /*cmd*/) {}

int ResMgrDaemon::ChangePowerState(const string& /*cmd*/, PowerOperation /*operation*/,
                                   std::map<string, string>& /*failure_map*/) {
    return 0;
}

void ResMgrDaemon::chg_power_state(const Vector<string>& /*nodes*/, PowerStates /*state*/) {}

Vector<string>* ResMgrDaemon::chk_wakeup_timeout(Vector<string>& /*nodes*/) { return new Vector<string>(0, 5); }

void ResMgrDaemon::fill_node_ps_list(const string& /*region*/, Vector<string>& /*names*/, Vector<int>& /*states*/) {}

void ResMgrDaemon::addNodePolicyChkList(const string& /*node*/) {}

void ResMgrDaemon::SetPowerStates(const std::map<string, string>& /*states*/) {}

Vector<datum>* ResMgrDaemon::readCoeffsFromDB(int /*cluster_id*/) { return nullptr; }

void ResMgrDaemon::clear_coefficients(Vector<datum>& /*records*/) {}

void ResMgrDaemon::set_machines_energy_aware(int /*on*/) {}

void ResMgrDaemon::handle_mach_energy_aware(QvMachine* /*machine*/, int /*on*/) {}

void ResMgrDaemon::forwardEnergyAwareInfo() {}

Vector<QvEnergyTag*> ResMgrDaemon::readETagsFromDB(const Vector<string>& /*users*/, const Vector<string>& /*tags*/,
                                                   const Vector<string>& /*ids*/) {
    return Vector<QvEnergyTag*>(0, 5);
}

Vector<QvEnergyTag*> ResMgrDaemon::readAllETagsFromDB() { return Vector<QvEnergyTag*>(0, 5); }

int ResMgrDaemon::removeETagsFromDB(const string& /*user*/, const string& /*tag*/, const string& /*id*/,
                                    int /*deadline*/) {
    return -1;
}

bool ResMgrDaemon::EnergyCappingOn() { return false; }

int ResMgrDaemon::capping_monitor() { return 0; }

void ResMgrDaemon::cleanUpCappingData() {}

NodeEnergyData* ResMgrDaemon::findNodeEnergy(string /*node*/) { return nullptr; }

NodeEnergyData* ResMgrDaemon::getNodeEnergy(string /*name*/, bool /*locked*/) { return nullptr; }

NodeEnergyData* ResMgrDaemon::updateNodeEnergy(string /*node*/, double /*ac*/, double /*dc*/, int /*flag*/) {
    return nullptr;
}

void ResMgrDaemon::addNodeToUpdateList(string /*node*/) {}

void ResMgrDaemon::resetEngHeader(bool /*clear_accumulated*/) {}

void ResMgrDaemon::updateEngHeader(double /*ac*/, double /*dc*/) {}

void ResMgrDaemon::displayHeader(host_energy* /*header*/) {}

int ResMgrDaemon::removeFromS3List(string /*node*/) { return -1; }

void PowerPolicyManagerList::printPolicyManagerList() {}

int PowerPolicyQueue::PowerPolicyStartTimeCompare(void* /*a*/, void* /*b*/) { return 0; }

EnergyCappingQueue::EnergyCappingQueue(const char* /*path*/, int /*flags*/, int /*mode*/) {}

int EnergyCappingQueue::readEnergyQueue() { return 0; }

void NodeEnergyData::printNodeData() {}

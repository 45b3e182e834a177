#include "config/QvConfigBuffers.h"

unsigned QvConfigBuffers::routeWord(int command) { return 0xDA000000u | (static_cast<unsigned>(command) & 0xFFFFFFu); }

QV_Type QvConfigBuffers::shmType(int index) {
    static const QV_Type types[ShmBufferCount] = {QV_ClassType,  QV_UserType,         QV_GroupType,
                                                  QV_MClusterType, QV_MachineGroupType, QV_ClusterType};
    return index >= 0 && index < ShmBufferCount ? types[index] : QV_MaxType;
}

int QvConfigBuffers::prepareShmBuffers(const ConfigTree&, const std::vector<QvMCluster*>&, int, SimpleVector<datum>&,
                                       string& err, const char*) {
    err = "not built yet";
    return -1;
}

int QvConfigBuffers::prepareRawConfigBuffers(const ConfigTree&, const std::vector<QvMCluster*>&, SimpleVector<datum>&,
                                             string& err, const char*) {
    err = "not built yet";
    return -1;
}

std::shared_ptr<ConfigTree> QvConfigBuffers::decodeShmBuffers(const SimpleVector<datum>&, string& err) {
    err = "not built yet";
    return nullptr;
}

std::shared_ptr<ConfigTree> QvConfigBuffers::decodeRawBuffers(const SimpleVector<datum>&, string& err) {
    err = "not built yet";
    return nullptr;
}

#include "resmgr/EnergyTransactions.h"

#include "config/MachineRegions.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "config/QvRegion.h"
#include "fwork/Machine.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

bool isRegionManager(const char* name) {
    QvCluster* cl = QvConfig::this_cluster;
    if (cl == nullptr || name == nullptr) return false;
    const string region = configuredRegion(name);
    if (region.empty()) return false;
    QvRegion* r = cl->getRegion(region);
    if (r == nullptr) return false;
    Vector<string> managers(0, 5);
    r->get_region_mgr_list(managers);
    r->rel_ref(__PRETTY_FUNCTION__);
    for (int i = 0; i < managers.size(); ++i)
        if (Machine::nameCompare(managers[i].data(), name) == 0) return true;
    return false;
}

void QueryEnergyTags::set_thread_control() { Thread::loseControl(); }

void QueryEnergyTags::do_command() {
    StubRequests::logCommand("QueryEnergyTag", machine);
    status_ = StubRequests::endingIntegerOnly(*this, *stream);
}

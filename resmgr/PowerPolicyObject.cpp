/*
 * Ties a timer queue entry to its policy: the constructor takes a counted reference and the
 * destructor gives it back, so the manager stays alive as long as the entry.
 */
#include "resmgr/PowerPolicyObject.h"

#include "resmgr/PowerPolicyManager.h"

PowerPolicyObject::PowerPolicyObject(PowerPolicyManager* pm, time_t st_time, int phase)
    : power_mgm(pm), power_management_start_time(st_time), power_management_phase(phase) {
    if (power_mgm != nullptr) power_mgm->get_ref(__PRETTY_FUNCTION__);
}

PowerPolicyObject::~PowerPolicyObject() {
    if (power_mgm != nullptr) power_mgm->rel_ref(__PRETTY_FUNCTION__);
}

// Read from the manager at each call rather than kept in the entry; 0 without a manager.
int PowerPolicyObject::getPowerManagementDuration() const {
    return power_mgm != nullptr ? power_mgm->getPowerManagementDuration() : 0;
}

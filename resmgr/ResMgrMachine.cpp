#include "resmgr/ResMgrMachine.h"

#include "util/DebugFlags.h"
#include "util/dprintf.h"

ResMgrMachine::ResMgrMachine() { construct(); }

ResMgrMachine::ResMgrMachine(const char* name) : QvMachine(name) { construct(); }

void ResMgrMachine::construct() {
    status_flags = 0;
    set_schedd_state(scheddDown);
    set_startd_state("Down");
    dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
}

// The list holds no references: its links go, the machines stay.
ResMgrMachine::~ResMgrMachine() { machine_list_of_this_region.destroy(); }

void ResMgrMachine::init(const string& /*name*/) {
    // The framework's machine has no configuration-side init of its own yet.
    saveAdminValueOfEnforcedResource();
}

void ResMgrMachine::resdInit(string name) {
    // The framework's machine keeps no adapter list yet: none to list.
    const int adapters = 0;
    dprintfx(D_FULLDEBUG, "Machine adapter list size is %d\n", adapters);
    (void)name;
    saveAdminValueOfEnforcedResource();
}

void ResMgrMachine::saveAdminValueOfEnforcedResource() {
    // The framework's machine carries no consumable resource list yet, so
    // every one of ConsumableCpus, ConsumableMemory, ConsumableVirtualMemory
    // and ConsumableLargePageMemory is absent and stores 0.
    admin_consumable_cpu = 0;
    admin_consumable_memory = 0;
    admin_consumable_virtual_memory = 0;
    admin_consumable_large_page_memory = 0;
}

void ResMgrMachine::set_connected(int on) {
    if (on)
        setFlag(CONNECTED);
    else
        clearFlag(CONNECTED);
}

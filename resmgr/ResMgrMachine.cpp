/*
 * Builds the machine record and saves the administrator's resource values. Both init paths end in
 * that save, and applyStartdResources later uses the saved values as upper limits for what a
 * startd reports.
 */
#include "resmgr/ResMgrMachine.h"

#include "util/DebugFlags.h"
#include "util/dprintf.h"

ResMgrMachine::ResMgrMachine() { construct(); }

ResMgrMachine::ResMgrMachine(const char* name) : QvMachine(name) { construct(); }

void ResMgrMachine::construct() {
    // With no bit set, the first startd report takes the first-report path of startdInfo.
    status_flags = 0;
    set_schedd_state(scheddDown);
    set_startd_state("Down");
    dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
}

// The list holds no references: its links go, the machines stay.
ResMgrMachine::~ResMgrMachine() { machine_list_of_this_region.destroy(); }

void ResMgrMachine::init(const string& name) {
    QvMachine::init(name.data());
    saveAdminValueOfEnforcedResource();
}

void ResMgrMachine::resdInit(string name) {
    dprintfx(D_FULLDEBUG, "Machine adapter list size is %d\n", adapterList().size());
    QvAdapterList::cursor_t c = nullptr;
    for (QvAdapter* a = getFirstAdapter(c); a != nullptr; a = getNextAdapter(c))
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().data(), name.data(), a->networkType().data(), a->isCurrent() ? 1 : 0);
    saveAdminValueOfEnforcedResource();
}

namespace {
// The configured value of the resource, 0 when the machine has none.
uint64_t adminValue(const QvMachine& m, const char* resource) {
    const QvResource* r = m.getResource(resource, 0);
    return r != nullptr ? r->initial() : 0;
}
}  // namespace

// The values are kept apart from the resources because a startd report may reset a resource's
// initial value. With 8 configured, a report of 4 lowers the resource to 4, and a later report of
// 16 can bring it back to 8 only because 8 was saved here.
void ResMgrMachine::saveAdminValueOfEnforcedResource() {
    admin_consumable_cpu = static_cast<int32_t>(adminValue(*this, "ConsumableCpus"));
    admin_consumable_memory = static_cast<int64_t>(adminValue(*this, "ConsumableMemory"));
    admin_consumable_virtual_memory = static_cast<int64_t>(adminValue(*this, "ConsumableVirtualMemory"));
    admin_consumable_large_page_memory = static_cast<int64_t>(adminValue(*this, "ConsumableLargePageMemory"));
}

void ResMgrMachine::set_connected(int on) {
    if (on)
        setFlag(CONNECTED);
    else
        clearFlag(CONNECTED);
}

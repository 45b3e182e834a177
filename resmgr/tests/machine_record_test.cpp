// The resource manager's machine record: what a new record holds, the
// administrator's values of the enforced resources taken from the machine's
// resource list, the adapter lines of the parameter pass, and the region
// list left alone by the removal of a machine it does not hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/QvAdapter.h"
#include "config/QvMachine.h"
#include "resmgr/ResMgrMachine.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

TEST(MachineRecord, ANewRecordHasNoDaemonUpAndAStartdThatIsDown) {
    LogCapture log(D_ALWAYS);
    ResMgrMachine m("mr-new.example");
    EXPECT_EQ(m.status_flags, 0u);
    EXPECT_EQ(m.get_schedd_state(), scheddDown);
    EXPECT_EQ(static_cast<int>(m.get_schedd_state()), 7);
    EXPECT_EQ(std::string(m.startd_state().data()), "Down");
    EXPECT_TRUE(m.changeBitIsSet(QV_VarStartdState)) << "the state's text changed from empty";
    EXPECT_EQ(m.start_time_stamp, 0);
    EXPECT_EQ(m.my_region_manager, nullptr);
    EXPECT_EQ(m.machine_list_of_this_region.count(), 0);
    EXPECT_NE(log.text().find("ResMgrMachine constructor \n"), std::string::npos);
}

TEST(MachineRecord, AdministratorValuesComeFromTheResourceListAndAbsentOnesAreZero) {
    const struct {
        const char* resources;  // null: the machine has no resource list
        int32_t cpu;
        int64_t memory, virtual_memory, large_page_memory;
    } cases[] = {
        {nullptr, 0, 0, 0, 0},
        {"Licenses(3)", 0, 0, 0, 0},
        {"ConsumableCpus(8) ConsumableMemory(2048) ConsumableVirtualMemory(4096) ConsumableLargePageMemory(64)", 8,
         2048, 4096, 64},
        // ALL takes the startd's value later: nothing configured yet.
        {"ConsumableCpus(ALL) ConsumableMemory(512)", 0, 512, 0, 0},
        // The CPU value is kept in 32 bits.
        {"ConsumableCpus(4294967301)", 5, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resources ? c.resources : "none");
        for (bool through_init : {true, false}) {
            ResMgrMachine m("mr-admin.example");
            // Values of an earlier reading do not survive.
            m.admin_consumable_cpu = 99;
            m.admin_consumable_memory = m.admin_consumable_virtual_memory = m.admin_consumable_large_page_memory = 99;
            if (c.resources) m.resourceList().parse(c.resources);
            if (through_init)
                m.init("mr-admin.example");
            else
                m.resdInit("mr-admin.example");
            EXPECT_EQ(m.admin_consumable_cpu, c.cpu);
            EXPECT_EQ(m.admin_consumable_memory, c.memory);
            EXPECT_EQ(m.admin_consumable_virtual_memory, c.virtual_memory);
            EXPECT_EQ(m.admin_consumable_large_page_memory, c.large_page_memory);
        }
    }
}

TEST(MachineRecord, TheParameterPassListsTheMachinesAdapters) {
    ResMgrMachine m("mr-adapters.example");
    for (const char* name : {"en0", "ib0"}) {
        auto* a = new QvAdapter(name);
        a->setNetworkType(name[0] == 'e' ? "ethernet" : "infiniband");
        m.addAdapter(a);
    }
    LogCapture log(D_FULLDEBUG);
    m.resdInit("mr-adapters.example");
    EXPECT_EQ(log.text(), "Machine adapter list size is 2\n"
                          "The adapter \"en0\" is in machine mr-adapters.example with type ethernet and isCurrent = 1\n"
                          "The adapter \"ib0\" is in machine mr-adapters.example with type infiniband and isCurrent = 1\n");
}

std::vector<ResMgrMachine*> members(ResMgrMachine& r) {
    std::vector<ResMgrMachine*> out;
    UiLink<ResMgrMachine>* c = nullptr;
    for (ResMgrMachine* m = r.machine_list_of_this_region.next(c); m != nullptr;
         m = r.machine_list_of_this_region.next(c))
        out.push_back(m);
    return out;
}

TEST(MachineRecord, RemovingAMachineTheRegionListDoesNotHoldChangesNothing) {
    ResMgrMachine regmgr("mr-regmgr.example"), served("mr-served.example"), stranger("mr-stranger.example");
    regmgr.add_to_machine_list_of_this_region(&served);
    const std::vector<ResMgrMachine*> before = members(regmgr);
    regmgr.remove_from_machine_list_of_this_region(&stranger);
    EXPECT_EQ(members(regmgr), before);
}

}  // namespace

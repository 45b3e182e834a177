#pragma once
// The resource manager's record of one machine: which of its daemons are up
// (QvMachine::status_flags), the administrator's values of the enforced
// consumable resources, the startd's start time and the links between
// region manager machines and the machines they serve.
#include <cstdint>

#include "config/QvMachine.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/UiList.h"

class QvStream;

class ResMgrMachine : public QvMachine {
public:
    // Bits of status_flags.
    static constexpr uint32_t CONNECTED = 0x1;
    static constexpr uint32_t SCHEDD_UP = 0x2;
    static constexpr uint32_t STARTD_UP = 0x4;
    static constexpr uint32_t REGMGR_UP = 0x10;
    static constexpr uint32_t SEND_ALL = 0x20;
    static constexpr uint32_t ACTIVE = 0x200;
    static constexpr uint32_t STARTD_REPORTED = 0x1000;

    ResMgrMachine();
    explicit ResMgrMachine(const char* name);
    ~ResMgrMachine() override;
    ResMgrMachine(const ResMgrMachine&) = delete;
    ResMgrMachine& operator=(const ResMgrMachine&) = delete;

    // The configuration side: then the administrator's resource values.
    virtual void init(const string& name);
    // For each current machine while the parameters are read (machine lock held).
    void resdInit(string name);
    void saveAdminValueOfEnforcedResource();
    void set_connected(int on);
    bool isSet(uint32_t bit) const { return (status_flags & bit) != 0; }
    void setFlag(uint32_t bit) { status_flags |= bit; }
    void clearFlag(uint32_t bit) { status_flags &= ~bit; }

    // Reports and liveness (their own files).
    void schedd_reset(int reason);
    int enableRoute() override;
    void add_to_machine_list_of_this_region(ResMgrMachine* m);
    void remove_from_machine_list_of_this_region(ResMgrMachine* m);
    int scheddInfo(QvStream& s);
    int startdInfo(QvStream& s);
    int receive_machine_group_instance(QvStream& s);
    int verify_content() override;
    void schedd_down();
    void startd_down();
    void this_region_manager_down();

    // Schedd reports and the schedd's reset (ResMgrMachineSchedd.cpp).
    // The machine lock for writing and its release, traced under D_LOCK with
    // the caller's name and in the lock log as "lock for machine <name>".
    void writeLock(const char* fn);
    void releaseLock(const char* fn);
    // (end of schedd reports)

    // Startd reports, resources, power state and the region lists
    // (ResMgrMachineStartd.cpp).
    // Steps of an applied startd report, under the machine lock: the energy
    // readings while capping is on, and the consumable resources.
    void applyCappingReadings(PowerStates ps);
    void applyStartdResources();
    // (end of startd reports)

    // Region managers (RegionManagerTransactions.cpp).
    // (end of region managers)

    // Liveness (ResMgrMachineLiveness.cpp).
    // (end of liveness)

    int32_t start_time_stamp = 0;
    int32_t admin_consumable_cpu = 0;
    int64_t admin_consumable_memory = 0;
    int64_t admin_consumable_virtual_memory = 0;
    int64_t admin_consumable_large_page_memory = 0;
    UiList<ResMgrMachine> machine_list_of_this_region;
    Semaphore machine_list_of_this_region_lock{1, 0, Semaphore::SEM_DEFAULT};
    ResMgrMachine* my_region_manager = nullptr;

private:
    void construct();
};

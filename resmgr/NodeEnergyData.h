#pragma once
// One record of the node energy table: a node's energy, or one of the
// pseudo records "_queue_header" and "_non_comp_nodes".
#include <ctime>

#include "resmgr/host_energy.h"
#include "sdo/stream/Datum.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class NodeEnergyData {
public:
    // A new record: the name, created now, every other value 0.
    explicit NodeEnergyData(const string& name);
    NodeEnergyData(const NodeEnergyData&) = delete;
    NodeEnergyData& operator=(const NodeEnergyData&) = delete;

    // The caller holds the record's lock for writing for the changes.
    void setValue(const host_energy& v);
    // Adds the energies (joules) at time t with the machine state (1 suspended).
    void setValue(double ac, double dc, time_t t, int mach_state);
    void resetValue(time_t t);
    void updated(int flag) { update_flag = flag; }
    void setMachState(int state) { mach_flag = state; }
    // The name's bytes without a NUL, and the 64 value bytes.
    datum& getKey();
    datum& getData();
    // The record dump (energy traces).
    void printNodeData();
    void lock();
    void lockRead();
    void unlock();

    datum key;
    datum edata;
    Semaphore _lock{1, 0, Semaphore::SEM_DEFAULT};
    string nodename;
    int64_t s3_st_time = 0;
    host_energy _energy;
    // 0 created, 1 restored or reset, 2 energy added, 3 written.
    int update_flag = 0;
    int mach_flag = 0;
};

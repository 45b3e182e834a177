/*
 * Keeps one node's energy figures and exposes its name and values as key and data bytes for
 * storage. The methods that change or read the figures take no lock themselves, so callers bracket
 * them with lock or lockRead and unlock.
 */
#include "resmgr/NodeEnergyData.h"

#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

NodeEnergyData::NodeEnergyData(const string& name) : nodename(name) {
    _energy.first_update_time = PowerClock::now();
}

void NodeEnergyData::setValue(const host_energy& v) {
    // This replaces the creation time set by the constructor as well. mach_flag and s3_st_time are
    // left as they were.
    _energy = v;
    _energy.reserved = 0;
}

void NodeEnergyData::setValue(double ac, double dc, time_t t, int mach_state) {
    // Each amount goes into a resettable sum and a lasting one. Adding 100, resetting and adding
    // 100 again leaves ac_eng at 100 and ac_eng_accu at 200.
    _energy.ac_eng += ac;
    _energy.ac_eng_accu += ac;
    _energy.dc_eng += dc;
    _energy.dc_eng_accu += dc;
    _energy.last_update_time = t;
    _energy.m_flag = mach_state;
    mach_flag = mach_state;
    // Stamped on every call with state 1, from the clock and not from t.
    if (mach_state == 1) s3_st_time = PowerClock::now();
}

void NodeEnergyData::resetValue(time_t t) {
    _energy.ac_eng = 0.0;
    _energy.dc_eng = 0.0;
    _energy.reset_time = t;
}

datum& NodeEnergyData::getKey() {
    // The key points into nodename itself, so it is valid only while the record lives and its name
    // is unchanged.
    key.dptr = const_cast<char*>(nodename.data());
    key.dsize = nodename.length();
    return key;
}

datum& NodeEnergyData::getData() {
    // These are the live values, not a copy, so the lock must be held until the bytes have been
    // used.
    edata.dptr = reinterpret_cast<char*>(&_energy);
    edata.dsize = static_cast<int>(sizeof(_energy));
    return edata;
}

void NodeEnergyData::printNodeData() {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    const host_energy& e = _energy;
    dprintfx(D_FULLDEBUG, "CAP: Dump the node energy data for node:(%s,%p)\n", nodename.data(),
             static_cast<void*>(this));
    dprintfx(D_FULLDEBUG, "CAP: Time to S3: %d update Flag: %d m_flag: %d\n", static_cast<int>(s3_st_time),
             update_flag, e.m_flag);
    // One kWh is 3,600,000 joules, so 7,200,000 prints as 2 kWh.
    dprintfx(D_FULLDEBUG, "CAP: AC: %f, %f kWh DC: %f\n", e.ac_eng, e.ac_eng / 3600000.0, e.dc_eng);
    dprintfx(D_FULLDEBUG, "CAP: AC ACCU: %f, %f kWh DC ACCU: %f\n", e.ac_eng_accu, e.ac_eng_accu / 3600000.0,
             e.dc_eng_accu);
    dprintfx(D_FULLDEBUG, "CAP: First: %d Last: %d Reset: %d\n", static_cast<int>(e.first_update_time),
             static_cast<int>(e.last_update_time), static_cast<int>(e.reset_time));
    dprintfx(D_FULLDEBUG, "CAP: End Dump(%p)\n", static_cast<void*>(this));
}

void NodeEnergyData::lock() { WRITE_LOCK(_lock, nodename.data()); }

void NodeEnergyData::lockRead() { READ_LOCK(_lock, nodename.data()); }

void NodeEnergyData::unlock() { RELEASE_LOCK(_lock, nodename.data()); }

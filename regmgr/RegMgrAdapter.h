#pragma once
// The region manager's entry for one watched interface of a region machine:
// a copy of the machine's adapter with the heartbeat fields. The daemon's
// adapter status path holds every entry once, by its address text for the
// cluster's internal family.
//
// Lock order: a machine's lock, then the path lock, then an entry's lock,
// then the subnet lock.
#include <atomic>
#include <ctime>
#include <vector>

#include "config/QvAdapter.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class QvMachine;

class RegMgrAdapter : public QvAdapter {
public:
    // A copy of a: missed count 0, last heartbeat now.
    RegMgrAdapter(const QvAdapter& a, time_t now);
    ~RegMgrAdapter() override;

    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

    // Files the entry and counts it on its subnet as unknown: 1, or 0 when
    // the address is taken (the entry is then neither counted nor filed,
    // the caller still owns it, and holder gets the name of the machine
    // the address is watched for).
    int addAdapterToStatusPath(string* holder = nullptr);
    // The caller holds the path lock for write. 1 when removed.
    static int removeAdapterFromStatusPath(const char* address, SocketFamily f);
    static void removeAllAdaptersOfMachine(QvMachine* m);
    // The machine's name when the entry came up (its machine updated),
    // else null.
    static const char* setAdapterHeartbeatReceived(const char* address, time_t t, string& machineName);
    static void resetAllAdaptersHeartbeatStatus();
    static void dumpAdapterStatusPath();
    // The entry of the address with a reference for the caller, or null.
    // The caller holds the path lock.
    static RegMgrAdapter* locate(const char* address);

    // The subnet text of the entry ("" when none).
    string subnet(SocketFamily f);

    Semaphore* lock;
    time_t _lastHeartbeatTime;
    int _missedCount = 0;

    // Entries alive in the process, for the leak checks.
    static int liveEntries() { return live_.load(); }

private:
    static std::atomic<int> live_;
};

// The heartbeat code's clock: the daemon's (tests move it), else the
// system's seconds.
time_t hbClock();

// Every adapter of m with that address for f gets status s; an aggregate
// passes it to its managed adapters instead. The caller holds m's lock.
void setMachineAdapterStatus(QvMachine* m, const string& address, SocketFamily f, HeartbeatStatus_t s);
// The interfaces an adapter list stands for, in order: an aggregate by its
// managed adapters, never itself.
std::vector<QvAdapter*> heartbeatInterfaces(QvMachine* m);
// Address and netmask neither empty nor "0.0.0.0".
bool usableInterface(QvAdapter* a, SocketFamily f);

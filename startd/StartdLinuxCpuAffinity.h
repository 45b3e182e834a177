#pragma once
// The node's CPU affinity table: one row per CPU (logical mode) or per
// processor package (physical mode), each bound to at most one process.
// Built on the first reservation; the mode is the cluster's affinity
// setting ("PHYSICAL", "LOGICAL", anything else switches it off).
#include <sched.h>
#include <sys/types.h>

#include <list>

#include "thread/Semaphore.h"
#include "util/String.h"

class StartdLinuxCpuAffinity {
public:
    // A 512-byte kernel mask (4096 CPUs).
    struct Mask {
        __cpu_mask bits[4096 / __NCPUBITS]{};
        cpu_set_t* set() { return reinterpret_cast<cpu_set_t*>(bits); }
        const cpu_set_t* set() const { return reinterpret_cast<const cpu_set_t*>(bits); }
    };
    static constexpr size_t MaskSize = sizeof(Mask);

    struct _cpu_map {
        int logical_cpu_id = 0;
        int physical_cpu_id = 0;
        pid_t running_pid = 0;
        Mask current_mask;
    };

    StartdLinuxCpuAffinity();
    ~StartdLinuxCpuAffinity();
    StartdLinuxCpuAffinity(const StartdLinuxCpuAffinity&) = delete;
    StartdLinuxCpuAffinity& operator=(const StartdLinuxCpuAffinity&) = delete;

    int reserveCpu(const char* step);
    int releaseCpu(const char* step);
    int setAffinity(const char* step, pid_t pid);
    int clearAffinity(const char* step, pid_t pid);
    int recoverCpu(const char* step, pid_t pid);
    int getCpuCount() const { return _cpu_count; }
    int getAvailableCpuCount() const { return _available_cpu_count; }
    // The rows, for looking at (under no lock: tests and displays).
    const std::list<_cpu_map*>& rows() const { return *_affinity_table; }
    // The mask's text: CPU _cpu_count down to 0, "1" for a set bit.
    string printCpuMask(const Mask& mask) const;

    // Where the mode comes from (the cluster's setting by default).
    static string (*affinityMode)();
    // Where the process ends when its own mask cannot be read.
    static void (*exitProcess)(int code);

private:
    void initialize();
    int initAffinityTable();
    int discoverPhysicalCpu();
    int getAPIC(int* nlogical);
    Mask getAffinity(const char* step, pid_t pid);
    Mask findNextAvailableCpu(pid_t pid);
    void showAffinityTable(const char* caller);
    static bool modeOn();
    void clearRows();

    void lock(const char* fn);
    void lockRead(const char* fn);
    void unlock(const char* fn);
    int lockValue() { return _lock.getValue(); }

    Semaphore _lock{1, 0};
    int _cpu_count = -1;
    int _available_cpu_count = -1;
    std::list<_cpu_map*>* _affinity_table;
};

#pragma once
// Hardware counter readings of a process tree.
//
// gethwrusage(pid, hru) reads the counters of pid and of every process pid
// starts after the first call: the first call for a pid opens the counters
// (inherited by its children, summed over them as they end), later calls read
// them, and a call with a null record ends the counting of that pid.
//
// On a real node the counters are the kernel's perf events, user-space work
// only: cycles, instructions, branch instructions and misses, cache
// references and misses, bus cycles, the bytes read from memory (last-level
// cache read misses of 64 bytes each) and the L1 data cache read references.
// The fields without a generic event (flops, network bytes, temperature, L2
// transactions, the energies, tstamp) stay 0. Multiplexed counters are scaled
// by the time they ran.
//
// In test mode (the energy test input file of QvEnergyUtil) every reading
// comes from that file instead, one key per field named after it with the
// prefix "hw_" ("hw_cycles 1200", "hw_instructions 3400", ...; a missing key
// is 0).
#include <sys/types.h>

struct hwrusage {
    unsigned long long cycles;
    unsigned long long instructions;
    unsigned long long branch_instructions;
    unsigned long long branch_misses;
    unsigned long long cache_references;
    unsigned long long cache_misses;
    unsigned long long bus_cycles;
    unsigned long long membytes_xferred;
    unsigned long long netbytes_xferred;
    unsigned long long flops;
    unsigned long long inlet_temperature;
    unsigned long long l2_transactions;
    unsigned long long l1d_all_ref;
    unsigned long long dram_energy;
    unsigned long long packages_energy;
    unsigned long long cores_energy;
    unsigned long long tstamp;
};

// The record is zeroed and then filled with what could be read. 0 when the
// counters were read (or, with a null record, ended); -1 when they could not
// be opened or one could not be read (errno tells why), or a test-mode value
// is not a number: the record then holds the readings that succeeded.
int gethwrusage(pid_t pid, hwrusage* hru);

// The number of processes whose counters are open (tests).
int hwrusageOpenCount();

#pragma once
// The node's memory and paging figures from /proc (through the system
// prefix), kept as two snapshots: the current one and the one before it.
// A new snapshot is taken at most every 0.5 s. Callers hold the local
// machine's lock: the snapshots are process-wide and unguarded otherwise.
#include <sys/time.h>

#include <cstdint>

struct MemSnapshot {
    long long total_real_mem = 0;  // KB
    long long free_real_mem = 0;   // KB
    long long total_virt_mem = 0;  // KB
    long long free_virt_mem = 0;   // KB
    long long large_page_size = 0; // KB
    long long large_page_count = 0;
    long long large_page_free = 0;
    long long pages_in = 0;   // pages swapped in since boot
    long long pages_out = 0;  // pages swapped out since boot
    int tv_sec = 0;
    int tv_usec = 0;
    int state = 0;  // -1 while reading or after a failed read
};

// 0 on success or when the current snapshot is younger than 0.5 s; -1 when
// a file could not be read (logged).
int read_proc_fs();

long long calc_total_regular_real_mem();
long long calc_total_nonpinned_real_mem();
long long calc_total_config_real_mem();
long long calc_free_real_mem();
long long calc_total_virt_mem();
long long calc_free_virt_mem();
long long calc_large_page_size();
long long calc_large_page_count();
long long calc_large_page_free();
long long calc_total_large_page_real_mem();
// Pages per second between the two snapshots; the first call of the
// process gives 0. A clock that went back or a counter that went down
// gives 0.
unsigned long long calc_pages_paged_in();
unsigned long long calc_pages_paged_out();
long long calc_pages_freed();
long long calc_pages_scanned();

// For tests and the benchmark: the clock the snapshots are stamped with,
// the number of snapshots actually read, and a clean start.
extern void (*virt_mem_clock)(struct timeval*);
int virt_mem_read_count();
void virt_mem_reset();
const MemSnapshot& virt_mem_current();

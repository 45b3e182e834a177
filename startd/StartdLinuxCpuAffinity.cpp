/*
 * Builds a table of cpus or processor packages and binds step processes to its rows. The first
 * reservation probes the cpus; a reservation lowers the available count, and setAffinity later
 * claims a free row for the pid and applies its mask. clearAffinity frees the row and raises the
 * count again, while recoverCpu finds a running process's row from its current mask. The table and
 * the count are changed under one write lock, which the internal helpers expect their caller to
 * hold.
 */
#include "startd/StartdLinuxCpuAffinity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/QvConfigReader.h"
#include "startd/lx_cpuid_fn.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
constexpr uint64_t D_AFNT = D_AFFINITY | D_FULLDEBUG;
constexpr uint64_t D_AFNT_ROWS = D_AFFINITY | D_DISPLAY;
constexpr const char* kLockName = "Lock for cpu affinity table";
// The mask size is in bytes and cpu numbers are bits: 512 * 8 = 4096, so the highest cpu a mask
// can hold is 4095.
constexpr int kMaskBits = 4096;
using Mask = StartdLinuxCpuAffinity::Mask;
constexpr size_t kSize = StartdLinuxCpuAffinity::MaskSize;
static_assert(kSize == 512, "512-byte masks");
void maskSet(int cpu, Mask& m) { CPU_SET_S(static_cast<size_t>(cpu), kSize, m.set()); }
bool maskIsSet(int cpu, const Mask& m) { return CPU_ISSET_S(static_cast<size_t>(cpu), kSize, m.set()); }
int maskCount(const Mask& m) { return CPU_COUNT_S(kSize, m.set()); }
}  // namespace

string (*StartdLinuxCpuAffinity::affinityMode)() = [] { return QvConfigReader::getString("CPU_AFFINITY_MODE"); };
void (*StartdLinuxCpuAffinity::exitProcess)(int) = [](int code) { std::exit(code); };

// The table starts empty; probing the cpus waits for the first reserveCpu.
StartdLinuxCpuAffinity::StartdLinuxCpuAffinity() : _affinity_table(new std::list<_cpu_map*>) {}

StartdLinuxCpuAffinity::~StartdLinuxCpuAffinity() {
    clearRows();
    delete _affinity_table;
}

// The table owns its rows, so they are deleted before the list forgets them. The list itself stays
// usable.
void StartdLinuxCpuAffinity::clearRows() {
    for (_cpu_map* r : *_affinity_table) delete r;
    _affinity_table->clear();
}

// The match is exact and case-sensitive; an empty or different value turns binding off.
bool StartdLinuxCpuAffinity::modeOn() {
    const string mode = affinityMode();
    return mode == "PHYSICAL" || mode == "LOGICAL";
}

void StartdLinuxCpuAffinity::lock(const char* fn) {
    dprintfx(D_LOCK, "%s: Attempting to lock cpu affinity table for write, value = %d\n", fn, lockValue());
    loglock(&_lock, LOCK_REQUEST, LOCKLOG_WRITE, fn, __LINE__, kLockName);
    _lock.p();
    dprintfx(D_LOCK, "%s: Got cpu affinity table write lock, value = %d\n", fn, lockValue());
    loglock(&_lock, LOCK_HOLD, LOCKLOG_WRITE, fn, __LINE__, kLockName);
}

// showAffinityTable takes this lock itself, so callers give up their write lock before they call
// it.
void StartdLinuxCpuAffinity::lockRead(const char* fn) {
    dprintfx(D_LOCK, "%s: Attempting to lock cpu affinity  table for read, value = %d\n", fn, lockValue());
    loglock(&_lock, LOCK_REQUEST, LOCKLOG_READ, fn, __LINE__, kLockName);
    _lock.pr();
    dprintfx(D_LOCK, "%s: Got cpu affinity table read lock, value = %d\n", fn, lockValue());
    loglock(&_lock, LOCK_HOLD, LOCKLOG_READ, fn, __LINE__, kLockName);
}

void StartdLinuxCpuAffinity::unlock(const char* fn) {
    dprintfx(D_LOCK, "%s: Releasing lock on cpu affinity table, value = %d\n", fn, lockValue());
    loglock(&_lock, LOCK_RELEASE, LOCKLOG_RELEASE, fn, __LINE__, kLockName);
    _lock.v();
}

// CPUID answers for the cpu the thread is running on, so the caller must be pinned to the cpu it
// asks about.
int StartdLinuxCpuAffinity::getAPIC(int* nlogical) {
    const char* fn = __PRETTY_FUNCTION__;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    GETCPUID(0, &eax, &ebx, &ecx, &edx);
    unsigned amd = 0, intel = 0;
    // Leaf 0 returns the first four vendor letters in EBX, so four bytes are enough to compare:
    // "Genu" reads as 0x756e6547 in little-endian order.
    std::memcpy(&amd, "AuthenticAMD", 4);
    std::memcpy(&intel, "GenuineIntel", 4);
    if (ebx == amd) {
        dprintfx(D_AFNT, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, ebx, eax);
    } else if (ebx == intel) {
        std::printf("This is a GenuineIntel Processor\n");
        std::fflush(stdout);
        dprintfx(D_AFNT, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, ebx, eax);
    } else {
        dprintfx(D_ALWAYS, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n", fn, ebx,
                 eax);
        // *nlogical is left untouched here. discoverPhysicalCpu starts it at 0, so no shift is
        // applied and the -1 reaches the table row as the physical id.
        return -1;
    }
    GETCPUID(1, &eax, &ebx, &ecx, &edx);
    *nlogical = static_cast<int>((ebx >> 16) & 0xFF);
    const int apic = static_cast<int>((ebx >> 24) & 0xFF);
    dprintfx(D_AFNT, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", fn, *nlogical, apic);
    return apic;
}

int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
    const char* fn = __PRETTY_FUNCTION__;
    int n = 0;
    const int apic = getAPIC(&n);
    unsigned mask = 0xFF;
    int shift = 0;
    dprintfx(D_AFNT, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n", fn,
             n, apic, mask, shift);
    // The shift is the number of bits needed to count n logical cpus, rounded up to a power of
    // two. With n = 4 and APIC id 6 the shift is 2 and the mask 0xFC, giving package 1 and logical
    // id 2; n = 6 needs a shift of 3.
    if (n > 1) {
        while (shift < 8 && (1 << shift) < n) ++shift;
        mask = (0xFFu << shift) & 0xFFu;
    }
    dprintfx(D_AFNT, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n", fn,
             n, apic, mask, shift);
    const int physical = apic >> shift;
    dprintfx(D_AFNT, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", fn,
             static_cast<unsigned>(apic) & ~mask, physical);
    return physical;
}

// Needs _cpu_count set to the number of cpus to probe, and returns the number of rows, or -1. The
// calling thread moves itself to each cpu in turn so that discoverPhysicalCpu reads that cpu's own
// id.
int StartdLinuxCpuAffinity::initAffinityTable() {
    const char* fn = __PRETTY_FUNCTION__;
    clearRows();
    // The thread's own mask is kept so that it can be put back after the probing.
    Mask saved;
    if (sched_getaffinity(0, kSize, saved.set()) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", fn, errno);
        exitProcess(-1);
        // Reached only when exitProcess has been replaced by a function that returns.
        return -1;
    }
    for (int i = 0; i < _cpu_count; ++i) {
        Mask one;
        // A cpu number beyond the mask leaves it empty, and the kernel refuses an empty mask, so
        // the probe ends with -1 instead of writing out of bounds.
        if (i < kMaskBits) maskSet(i, one);
        if (sched_setaffinity(0, kSize, one.set()) != 0) {
            dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
            return -1;
        }
        auto* row = new _cpu_map;
        row->logical_cpu_id = i;
        row->physical_cpu_id = discoverPhysicalCpu();
        row->running_pid = 0;
        row->current_mask = one;
        _affinity_table->push_back(row);
        dprintfx(D_AFNT, "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n", fn, i,
                 row->physical_cpu_id, 0, printCpuMask(one).data());
    }
    if (sched_setaffinity(0, kSize, saved.set()) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
        return -1;
    }
    // PHYSICAL mode folds the rows into one per package, with the masks joined. Logical cpus 0 to
    // 3 on packages 0, 0, 1, 1 become two rows with masks {0,1} and {2,3}, and the count drops
    // from 4 to 2.
    if (affinityMode() == "PHYSICAL") {
        _cpu_count = 0;
        auto* packages = new std::list<_cpu_map*>;
        bool aborted = false;
        for (_cpu_map* row : *_affinity_table) {
            // One cpu without a known package voids the whole table, since its package could not
            // be counted correctly.
            if (row->physical_cpu_id < 0) {
                aborted = true;
                break;
            }
            bool found = false;
            for (_cpu_map* p : *packages) {
                if (p->physical_cpu_id != row->physical_cpu_id) continue;
                found = true;
                if (row->logical_cpu_id < kMaskBits) maskSet(row->logical_cpu_id, p->current_mask);
            }
            if (!found) {
                // The package list holds copies, so the original rows can be deleted below without
                // touching it.
                auto* copy = new _cpu_map(*row);
                copy->running_pid = 0;
                packages->push_back(copy);
            }
        }
        clearRows();
        delete _affinity_table;
        if (aborted) {
            for (_cpu_map* p : *packages) delete p;
            packages->clear();
            _affinity_table = packages;
            _cpu_count = -1;
            _available_cpu_count = -1;
        } else {
            _affinity_table = packages;
            _cpu_count = static_cast<int>(packages->size());
        }
    }
    return _cpu_count;
}

void StartdLinuxCpuAffinity::initialize() {
    const char* fn = __PRETTY_FUNCTION__;
    _cpu_count = static_cast<int>(lx_cpuid::onlineCpus());
    // _cpu_count goes in as the number of online cpus and comes back as the number of rows, which
    // is smaller when packages are folded.
    _cpu_count = initAffinityTable();
    dprintfx(D_AFNT, "%s: Total Cpu Count is %d.\n", fn, _cpu_count);
    // -1 means that nothing can be reserved, and it makes the next reserveCpu probe again.
    _available_cpu_count = modeOn() ? _cpu_count : -1;
    dprintfx(D_AFFINITY, "%s: Available Cpu Count is %d.\n", fn, _available_cpu_count);
}

int StartdLinuxCpuAffinity::reserveCpu(const char* step) {
    const char* fn = __PRETTY_FUNCTION__;
    if (_available_cpu_count < 0) {
        lock(fn);
        initialize();
        unlock(fn);
        showAffinityTable(fn);
    }
    lock(fn);
    // Covers both a failed or switched-off setup (-1) and a table with no cpu left (0).
    if (_available_cpu_count < 1) {
        unlock(fn);
        return -1;
    }
    // Only the count changes here; the row is chosen in setAffinity, once the pid is known. Taking
    // the last cpu returns 0, which is a success, unlike -1.
    const int left = --_available_cpu_count;
    unlock(fn);
    dprintfx(D_AFFINITY, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n", fn, step, left);
    return left;
}

// Gives back a reservation without touching a row. clearAffinity raises the count itself, so using
// both for one cpu would count it twice.
int StartdLinuxCpuAffinity::releaseCpu(const char* step) {
    const char* fn = __PRETTY_FUNCTION__;
    lock(fn);
    const int now = ++_available_cpu_count;
    unlock(fn);
    dprintfx(D_AFFINITY,
             "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n", fn, step,
             now);
    return now;
}

// Claims the first free row, so the caller must hold the write lock or two processes could get the
// same one. A running_pid of 0 marks a free row; an empty mask means there was none.
Mask StartdLinuxCpuAffinity::findNextAvailableCpu(pid_t pid) {
    Mask mask;
    for (_cpu_map* row : *_affinity_table) {
        if (row->running_pid != 0) continue;
        row->running_pid = pid;
        return row->current_mask;
    }
    return mask;
}

Mask StartdLinuxCpuAffinity::getAffinity(const char* step, pid_t pid) {
    Mask mask;
    if (sched_getaffinity(pid, kSize, mask.set()) != 0) {
        dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n", __PRETTY_FUNCTION__, errno,
                 step, pid);
        mask = Mask();
    }
    return mask;
}

int StartdLinuxCpuAffinity::setAffinity(const char* step, pid_t pid) {
    const char* fn = __PRETTY_FUNCTION__;
    if (_available_cpu_count < 0) {
        dprintfx(D_AFFINITY,
                 "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n", fn, step,
                 pid, _available_cpu_count);
        lock(fn);
        ++_available_cpu_count;
        unlock(fn);
        return -2;
    }
    if (!modeOn()) return -1;
    lock(fn);
    Mask mask = findNextAvailableCpu(pid);
    unlock(fn);
    dprintfx(D_AFNT, "%s: Setting affinity using the mask %s\n", fn, printCpuMask(mask).data());
    if (maskCount(mask) == 0 || sched_setaffinity(pid, kSize, mask.set()) != 0) {
        // With an empty mask sched_setaffinity is not called, so errno is set by hand to give the
        // log a meaningful value.
        if (maskCount(mask) == 0) errno = EINVAL;
        dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", fn, errno, step, pid);
        lock(fn);
        ++_available_cpu_count;
        unlock(fn);
        return -1;
    }
    // The mask is read back because the kernel may narrow it to the cpus the process is allowed to
    // use.
    Mask now = getAffinity(step, pid);
    dprintfx(D_AFFINITY, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", fn, step, pid,
             printCpuMask(now).data());
    showAffinityTable(fn);
    return 0;
}

// The pid must not be 0, which marks free rows. An unknown pid returns -1 and leaves the count
// alone, so clearing twice does not raise it twice. The process keeps its kernel mask.
int StartdLinuxCpuAffinity::clearAffinity(const char* step, pid_t pid) {
    const char* fn = __PRETTY_FUNCTION__;
    lock(fn);
    _cpu_map* held = nullptr;
    for (_cpu_map* row : *_affinity_table)
        if (row->running_pid == pid) {
            held = row;
            break;
        }
    if (held == nullptr) {
        unlock(fn);
        return -1;
    }
    held->running_pid = 0;
    const int now = ++_available_cpu_count;
    dprintfx(D_AFFINITY, "%s: CPU affinity cleared for %s, pid %d\n", fn, step, pid);
    unlock(fn);
    showAffinityTable(fn);
    return now;
}

int StartdLinuxCpuAffinity::recoverCpu(const char* step, pid_t pid) {
    const char* fn = __PRETTY_FUNCTION__;
    Mask mask = getAffinity(step, pid);
    lock(fn);
    // The whole mask must be equal, not just overlap: a process allowed on cpus 0 and 1 does not
    // match a row for cpu 0 alone. Without a match no row changes.
    for (_cpu_map* row : *_affinity_table)
        if (std::memcmp(row->current_mask.bits, mask.bits, kSize) == 0) {
            row->running_pid = pid;
            break;
        }
    unlock(fn);
    showAffinityTable(fn);
    return _available_cpu_count;
}

void StartdLinuxCpuAffinity::showAffinityTable(const char* caller) {
    dprintfx(D_AFFINITY, "%s: Current Linux Cpu Affinity Table:\n", caller);
    dprintfx(D_AFNT_ROWS, " LCPU      PCPU      PID       MASK\n");
    dprintfx(D_AFNT_ROWS, "======    ======    ======    ======\n");
    lockRead(__PRETTY_FUNCTION__);
    for (_cpu_map* row : *_affinity_table)
        dprintfx(D_AFNT_ROWS, "%6d    %6d    %6d    %s\n", row->logical_cpu_id, row->physical_cpu_id, row->running_pid,
                 printCpuMask(row->current_mask).data());
    unlock(__PRETTY_FUNCTION__);
}

string StartdLinuxCpuAffinity::printCpuMask(const Mask& mask) const {
    string out;
    // Cpu 0 is the rightmost digit, as in a binary number. The range test keeps the lookup inside
    // the mask.
    for (int i = _cpu_count; i >= 0; --i) out += (i < kMaskBits && maskIsSet(i, mask)) ? '1' : '0';
    return out;
}

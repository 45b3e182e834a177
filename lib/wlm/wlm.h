#pragma once
// Workload-management (WLM) classes over Linux control groups.
//
// A class is the directory "QUARV/<name>" in every control-group hierarchy
// the layer uses; its bounds are the kernel's own limit files, so the kernel
// applies them to every process put into the class.
//
// Hierarchies. wlm_initialize reads "<prefix>/proc/mounts" (prefix:
// QV_SYSROOT, through SysRoot; "/" on a real node) and takes every mount
// point under the prefix as well. A controller is served by the unified
// hierarchy (type cgroup2) when its root "cgroup.controllers" holds the
// controller, otherwise by the separate version 1 hierarchy whose mount
// options name it (cpu, cpuacct, memory, hugetlb). With neither a cpu nor a
// memory controller initialization fails (WLM_NOCGROUP, ENOENT).
//
// State. WLM is "active" when the "QUARV" directory exists in every
// hierarchy used, "off" otherwise. wlm_load makes those roots (and, in the
// unified hierarchy, enables the controllers for the roots' children); the
// configuration path it is given is kept (wlm_config_path) and not parsed.
// wlm_set with WLM_OFF removes every empty class directory and then the
// roots that are empty.
//
// Bounds (class_definition.res, slot by slot; a value of 0 or less, and a
// percentage of 100 or more, sets nothing):
//   slot 0 CPU       shares  -> cpu.shares (v2 cpu.weight = shares*100/1024,
//                                1..10000)
//                    softmax -> percent of the node's online CPUs:
//                               cpu.cfs_quota_us over cpu.cfs_period_us
//                               100000 (v2 cpu.max "quota 100000")
//   slot 1 memory    shares  -> shares/65536 of the node's memory, and
//                    softmax -> percent of it (softmax wins over shares):
//                               memory.soft_limit_in_bytes (v2 memory.high)
//                    hardmax -> percent of the node's memory:
//                               memory.limit_in_bytes (v2 memory.max)
//   slot 3 virtual   hardmax -> MB: memory.memsw.limit_in_bytes where it
//                               exists (v2 memory.swap.max, the excess over
//                               the memory limit); the memory limit is
//                               lowered to it when larger or unset
//   slot 4 large pg  hardmax -> MB: hugetlb.<size>.limit_in_bytes (v2
//                               hugetlb.<size>.max) of every page size; with
//                               no hugetlb controller the class is made with
//                               the other bounds and the layer logs that the
//                               large-page bound cannot be applied
//   slot 5 absolute  hardmax -> MB: the memory limit (the smaller of slot 1's
//                               and slot 5's when both are set)
//   mem_chg_move nonzero     -> memory.move_charge_at_immigrate "1" (v1)
// The node's memory is MemTotal of "<prefix>/proc/meminfo"; its CPUs the
// list in "<prefix>/sys/devices/system/cpu/online" (the process's online
// count when that cannot be read).
//
// Information (wlm_get_info, one record per class asked for): CPU time in
// microseconds (cpuacct.usage, v2 cpu.stat usage_usec) and in whole seconds;
// memory now and its high water in MB (memory.usage_in_bytes and
// memory.max_usage_in_bytes, v2 memory.current and memory.peak); memory with
// swap now in pages and its high water in MB (memory.memsw.*, v2 memory plus
// memory.swap.current); large pages now in MB (hugetlb.*.usage_in_bytes, v2
// hugetlb.*.current). A missing file reads 0; a missing class gives a count
// of 0.
//
// Results: 0 on success, otherwise a code of `errors` with errno set.
// wlm_initialize answers WLM_INITIALIZED (3) when called again.
#include <sys/types.h>

#include <string>

enum errors : int {
    WLM_OK = 0,
    WLM_BADVERS = 1,
    WLM_BADARG = 2,
    WLM_INITIALIZED = 3,
    WLM_NOTINIT = 4,
    WLM_NOCGROUP = 5,
    WLM_NOCLASS = 6,
    WLM_SYSERR = 7,
    WLM_EXISTS = 14,
};

// The version bits every record and state word carries.
constexpr int WLM_VERSION = 0x10000000;
// State word bits of wlm_set.
constexpr int WLM_ACTIVE = 0x1;
constexpr int WLM_PASSIVE = 0x2;
constexpr int WLM_OFF = 0x10;
constexpr int WLM_QUERY = 0x20;

// The class directories' common root in every hierarchy.
constexpr const char* WLM_ROOT = "QUARV";

struct wlm_bounds {
    int min;
    int shares;
    int softmax;
    int hardmax;
};

// Resource slots of class_definition.res.
enum wlm_slot : int { WLM_CPU = 0, WLM_MEM = 1, WLM_VMEM = 3, WLM_LPMEM = 4, WLM_ABSMEM = 5 };

struct class_definition {
    wlm_bounds res[6];
    int tier;
    int inheritance;
    int localshm;
    uid_t assign_uid;
    gid_t assign_gid;
    uid_t admin_uid;
    gid_t admin_gid;
    int mem_chg_move;
    char name[4096];
};

struct wlm_args {
    int versflags;
    char confdir[4096];
    class_definition wlm_class;
    char* rset_name;
    char* descr_field;
};

struct wlm_assign_args {
    int versflags;
    // Process ids, ended by a 0 entry; at most pid_count are read.
    int* pid_list;
    int pid_count;
    int reserved1;
    int reserved2;
    char* class_name;
};

struct wlm_info {
    long long cpu_total_usec;
    int cpu_snapshot_sec;
    int memory_snapshot_mb;
    long long memory_high_water_mb;
    long long vmemory_snapshot_pages;
    long long vmemory_high_water_mb;
    int largepage_snapshot_mb;
};

int wlm_initialize(int versflags);
// *state with WLM_QUERY: answered in *state (WLM_VERSION | WLM_ACTIVE or
// WLM_VERSION | WLM_OFF); with WLM_OFF: switches WLM off.
int wlm_set(int* state);
int wlm_load(wlm_args* args);
// Defaults: shares -1, softmax and hardmax 100 (hardmax -1 in the slots
// counted in MB), min 0, mem_chg_move 0.
int wlm_init_class_definition(wlm_args* args);
// Makes args->wlm_class.name with its bounds; WLM_EXISTS when it exists.
int wlm_create_class(wlm_args* args);
int wlm_assign(wlm_assign_args* args);
// args->wlm_class.name names the class; *count is the room in info on entry
// and the number of records filled on return.
int wlm_get_info(wlm_args* args, wlm_info* info, int* count);
// Removes the class (WLM_NOCLASS when it does not exist).
int wlm_delete_class(wlm_args* args);

// The configuration path wlm_load was given last.
std::string wlm_config_path();
// The directory of the class in the hierarchy of controller ("cpu",
// "cpuacct", "memory", "hugetlb"), "" when no hierarchy serves it.
std::string wlm_class_dir(const char* controller, const char* class_name);

// Test hook: every later call of the named function ("wlm_set", ...) returns
// rc with errno err, until wlm_clear_faults.
void wlm_inject_fault(const char* call, int rc, int err);
// Test hook: the count wlm_get_info reports for a class it finds (-1: its
// own); cleared by wlm_clear_faults.
void wlm_inject_info_count(int count);
void wlm_clear_faults();
// Forgets the hierarchies found (the next wlm_initialize looks again).
void wlm_reset();

/*
 * Connects the qvrstatus sources, from the options typed to the lines printed. Two passes over the
 * command line fill a settings object that QvrstatusRun works from; Create functions turn resource
 * manager objects into records, and Display functions turn records into lines. The column table
 * and the format flags are global: sizing calls and the Set functions adjust them from the
 * records, and later header and row calls read them. The order of calls therefore matters: fill
 * the records, then size the columns and set the flags, then print.
 */
#pragma once
// qvrstatus: the column table, the status records built from the objects the
// resource manager returns, their listings, the machine summary and the
// listing flow. Records own their texts (malloc'd C strings; null prints as
// empty); a builder frees what a field held before it stores a new text.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"
#include "util/String.h"
#include "util/Vector.h"

// Forward declarations are enough because the declarations below use these classes only through
// pointers. A source that looks inside one of them has to include its own header, as the group
// listings do with config/QvMachine.h.
class QvMachine;
class QvMachineGroup;
class QvCluster;
class QvRegion;

// ---- Column table and helpers ----

enum DispSpecs {
    // The values index dispRecs, so an entry that is added, removed or moved shifts the slots
    // after it and the table has to follow. DSP_LAST_SPEC must stay last, because it gives the
    // size of the array.
    DSP_STD_MACHINE_NAME, DSP_STD_SCHEDD_AVAIL, DSP_STD_JOBS_INQ, DSP_STD_JOBS_DISPATCH, DSP_STD_STARTD_STATE,
    DSP_STD_LOAD_AVERAGE, DSP_STD_KBDD_IDLE, DSP_STD_ARCHITECTURE, DSP_STD_OP_SYS, DSP_STD_SUPER_NODE,
    DSP_CR_MACHINE_NAME, DSP_CR_CONSUMABLE_RES, DSP_CAT_MACHINE_NAME, DSP_CAT_SCHEDD_AVAIL, DSP_CAT_STARTD_AVAIL,
    DSP_CAT_SCHEDD_STATE, DSP_CAT_STARTD_STATE, DSP_CAT_JOBS_INQ, DSP_CAT_JOBS_DISPATCH, DSP_CAT_JOBS_RUNNING,
    DSP_CAT_LOAD_AVERAGE, DSP_CAT_KBDD_IDLE, DSP_CAT_OP_SYS, DSP_CAT_ARCHITECTURE, DSP_CAT_VIRT_MEMORY,
    DSP_CAT_REAL_MEMORY, DSP_CAT_AVAIL_DISK, DSP_CAT_NO_OF_CPUS, DSP_CAT_CUSTOM_METRIC, DSP_CLUSTER_STATE_DOWN,
    DSP_CLUSTER_STATE_DRAINED, DSP_CLUSTER_STATE_DRAINING, DSP_CLUSTER_STATE_FLUSH, DSP_CLUSTER_STATE_SUSPEND,
    DSP_CLUSTER_STATE_ALTERNATE, DSP_CLUSTER_COL1, DSP_CLUSTER_COL2, DSP_CLUSTER_MACHINE_NAME,
    DSP_CLUSTER_SCHEDD_STATE, DSP_CLUSTER_STARTD_STATE, DSP_CLUSTER_REGION_MANAGER_STATE, DSP_MACHINE_GROUP_NAME,
    DSP_MACHINE_GROUP_SCHEDD, DSP_MACHINE_GROUP_INQ, DSP_MACHINE_GROUP_ACT, DSP_MACHINE_GROUP_STARTD,
    // COL1 and COL2 are the two halves of a cell under the SCHEDD title, COL3 and COL4 those under
    // STARTD. A row prints a slash between the halves, so a pair lines up with its title when both
    // widths plus one equal the width of the title.
    DSP_MACHINE_GROUP_RUN, DSP_MACHINE_GROUP_NUMBER_OF_MACHINES, DSP_MACHINE_GROUP_COL1, DSP_MACHINE_GROUP_COL2,
    DSP_MACHINE_GROUP_COL3, DSP_MACHINE_GROUP_COL4, DSP_SUPER_NODE_NAME, DSP_SUPER_SEGMENT_NAME,
    DSP_SUPER_SHUFFLE_NAME, DSP_SUPER_SECTOR_NAME, DSP_SUPER_NUMBER_OF_MACHINES, DSP_SUPER_IDLE, DSP_LAST_SPEC
};

// The values are separate bits, yet the group and -f displays compare them for equality, so pass
// one at a time: SHOW_HEADER | SHOW_INFO is 5, which matches no branch there and prints nothing.
enum ShowTypes { SHOW_HEADER = 1, SHOW_SEPARATOR = 2, SHOW_INFO = 4, SHOW_SIZING = 8 };

enum DisplayFormat {
    STATUS_SHORT_FORMAT = 0, STATUS_LONG_FORMAT = 1, STATUS_USER_F_FORMAT = 2, STATUS_USER_R_FORMAT = 3,
    STATUS_ADAPTER_LONG_FORMAT = 4, STATUS_MACH_RES_FORMAT = 5, STATUS_MACH_MCM_FORMAT = 6,
    STATUS_REGION_MGR_FORMAT = 7, STATUS_SUPER_FORMAT = 8
};

enum UserFormatFlags {
    // Each value is a bit of its own, so a set of categories fits in one int: machine name with
    // jobs in queue is 1 | 32 = 33. A format list holds one bit per entry instead, because the
    // order of the columns has to be kept. A new value needs the next free bit.
    STATUS_MACHINE_NAME = 1, STATUS_SCHEDD_AVAIL = 2, STATUS_STARTD_AVAIL = 4, STATUS_SCHEDD_STATE = 8,
    STATUS_STARTD_STATE = 16, STATUS_JOBS_INQ = 32, STATUS_JOBS_DISPATCH = 64, STATUS_LOAD_AVERAGE = 128,
    STATUS_KBDD_IDLE = 256, STATUS_OP_SYS = 512, STATUS_ARCHITECTURE = 1024, STATUS_FREE_WINDOWS = 2048,
    STATUS_VIRT_MEMORY = 4096, STATUS_REAL_MEMORY = 8192, STATUS_AVAIL_DISK = 16384, STATUS_NO_OF_CPUS = 32768,
    STATUS_CUSTOM_METRIC = 65536
};

// One record per DispSpecs value, shared by titles and cells. resize_disp_rec works on a slot in
// place, so widths have to be settled before the first line of a listing is printed.
extern DISPLAY_RECORD dispRecs[DSP_LAST_SPEC];
extern int W_option;
extern int T_option;
extern int ShortFormat_wide;
// This flag and the next two choose between a 32-bit and a 64-bit number for a whole -f column:
// one value above 2147483647 in the list switches the column for all its rows. They have to be set
// before fCell runs.
extern int F_FORMAT_virt_mem_64;
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;
// Raised by a load average above 999.99 or below -999.99. Unlike the memory flags it only permits
// the exponent form; fCell still tests each value.
extern int F_FORMAT_load_avg_large;
extern int resources_from_startd;
extern int resource_generated;
// The first configured resource manager.
extern string ResourceManager;

void init_default_disp_recs();
void init_default_cluster_disp_recs();
void init_default_machine_group_disp_recs();
void init_default_across_supernode_disp_recs();
void init_default_supernode_disp_recs();

int p_imax(int a, int b);
int z_imax(int a, int b);
long z_imax64(long a, long b);
double p_dmax(double a, double b);
const char* p_ndec(double v);
void NewLine();
// One table line (set 17 number 6).
void PrintLine(const std::string& line);
// This program's join: the strings in order into at most 8190 characters;
// with sep nonzero each after the first on a new line indented by 22 blanks.
char* VectorStringToChar3(Vector<string>* v, int sep);
// The attribute promises that control does not come back, so callers may leave out a return after
// the call. A body that did return would be undefined behaviour.
[[noreturn]] void OutOfMemory();
[[noreturn]] void InternalErrors();
void set_rc(int rc);
int get_rc();
int init_params();

// Helpers the listings share.
char* dupText(const char* s);
// The pointer is passed by reference because the field itself is replaced. It has to be null or a
// malloc'd text beforehand, so a record must not reach its builder with uninitialised pointers.
void setText(char*& field, const char* s);
// Put this around a record text before it becomes a std::string or goes to a C string function, as
// neither takes null.
const char* orEmpty(const char* s);
// The catalog title of a slot, the slot widened to it.
std::string headerCell(DispSpecs i, int adjType = 0);
// Gives the cell alone. Blanks and slashes between cells are added by the callers, so a change of
// separator belongs in the display functions.
std::string cellOf(DispSpecs i, const std::string& value, int adjType = 0);
// Ends the process through the frame.
[[noreturn]] void finish(int rc);

// ---- Machine status records ----

struct MACH_STATUS_SHORT {
    // The values are kept here as they were read; shortening, bounding and the choice of number
    // form happen when a cell is printed. This lets -f and -r show the same record in different
    // ways.
    char* name;
    int schedd_avail;
    int startd_avail;
    // Holds the full state word, as startd_state does: -r prints it unchanged, while -f passes it
    // through ShortenState.
    char* schedd_state;
    int schedd_jobq;
    int jobs_scheduled;
    char* startd_state;
    int startd_jobs_running;
    // Printed with two decimals, or in exponent form above 999.99; for -f the exponent form also
    // needs F_FORMAT_load_avg_large.
    double load_avg;
    int kbd_idle;
    char* arch;
    char* op_sys;
    // The three sizes are 64 bits wide because they can pass 2147483647. With -f a negative size
    // prints as -1 whatever its value, while -r prints the number itself: -5 gives -1 in one and
    // -5 in the other.
    int64_t virt_mem;
    int64_t real_mem;
    int64_t exe_disk;
    int cpus;
    int custom_metric;
    char* consumable_res;
    char* mcms;
    int supernode;
};

struct MACH_STATUS_LONG {
    // Shares many field names with the short record but in another order, so neither can be cast
    // to the other or copied over it as a block.
    char* name;
    int startd_jobs_running;
    int schedd_avail;
    int startd_avail;
    char* startd_state;
    char* op_sys;
    char* arch;
    char* full_name;
    char* start_expr;
    char* suspend_expr;
    char* continue_expr;
    char* vacate_expr;
    char* kill_expr;
    char* machine_mode;
    int64_t virt_mem;
    int entered_cur_state;
    int64_t exe_disk;
    int kbd_idle;
    int64_t tmp;
    double load_avg;
    int64_t free_real_memory;
    int64_t pages_freed;
    int64_t pages_scanned;
    int64_t pages_paged_in;
    int64_t pages_paged_out;
    int64_t large_page_size;
    int64_t large_page_count;
    int64_t large_page_free;
    int64_t total_real_mem;
    char* config_classes;
    char* pool_list;
    char* switchConnectivity;
    char* adapter_list;
    char* feature_list;
    char* consumable_res;
    char* mcms;
    char* rset_sup_type;
    int64_t real_mem;
    int max_tasks;
    int max_dstg_tasks;
    int prestarted_starters;
    int config_time_stamp;
    int cpus;
    double speed;
    char* subnet;
    double master_mach_prio;
    int custom_metric;
    int schedd_running;
    int schedd_pending;
    int schedd_starting;
    int schedd_idle;
    int schedd_unexpanded;
    int schedd_held;
    int schedd_removed;
    int schedd_removed_pending;
    int schedd_completed;
    int schedd_jobq;
    char* schedd_state;
    int time_stamp;
    char* step_ids;
    char* smt_state;
    int adapter_heartbeat_interval;
    int adapter_heartbeat_retries;
    char* region;
    char* machine_group;
    char* island;
    char* supported_power_frequency;
    int current_power_frequency;
    int energy_aware_enabled;
    char* power_state;
    char* power_policy;
    double ac_accu;
    double dc_accu;
};

void CreateMachStatusShort(QvMachine* qv_machine, MACH_STATUS_SHORT* status, string cluster_name);
void CreateMachStatusLong(QvMachine* qv_machine, MACH_STATUS_LONG* status, string cluster_name, QvCluster* cluster,
                          QvRegion* region, void* rm_handle);
// fCell builds a std::string straight from the result, so it must not be null, whatever state
// comes in.
const char* ShortenState(const char* state);
// The schedd state word of a ScheddState.
const char* ScheddStateWord(int state);
// Has the shape of a qsort comparison, and qsort passes the addresses of the elements: for an
// array of record pointers each argument is a pointer to a pointer.
int Name_Comp(const void* p1, const void* p2);
int isMachineHasIBswitchAdapters(QvMachine* qv_machine);

// ---- Machine listings ----

void Set_ShortFormat_Flags(MACH_STATUS_SHORT** mss_ptr, int size);
void DisplayShortFormat(int showType, MACH_STATUS_SHORT* status);
void DisplayMachineResourceFormat(int showType, MACH_STATUS_SHORT* status);
void DisplayMCMFormat(MACH_STATUS_SHORT* status);
void DisplayLongFormat(MACH_STATUS_LONG* status);
// The -R and -M name text: "#" for a down startd, cut without -W.
std::string MachineNameText(const MACH_STATUS_SHORT* status);

// ---- User-chosen formats ----

int GetUserFormatList(char*** argv, int* format_list, int* format_list_size);
int CheckUserFormat(char* new_f, int* specified_codes, int spc_size, int* new_code);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** mss_ptr, int size);
// status is needed for sizing and for a row; with null both do nothing, and the header ignores it.
void DisplayUser_F_Format(int showType, int* format_list, int format_list_size, MACH_STATUS_SHORT* status);
// Takes no showType because raw output has neither titles nor column widths; each call with a list
// and a record prints one line.
void DisplayUser_R_Format(int* format_list, int format_list_size, MACH_STATUS_SHORT* status);

// ---- Machine summary ----

struct MACH_STATUS_SUMMARY {
    char* name;
    int schedd_avail;
    int startd_avail;
    int submit_only;
    int schedd_jobq;
    int startd_jobs_running;
    int resd_present;
};

struct ARCH_OPSYS_SUMMARY {
    char* arch_opsys;
    int machine_total;
    int schedd_jobq_total;
    int startd_jobs_running_total;
};

// The configured machines in the order of the configuration's machine list.
extern std::vector<std::string> configured_machines;
// Fills configured_machines from the process's machine table.
void ReadConfiguredMachines();

MACH_STATUS_SUMMARY** CreateMachStatusSummary(QvCluster* cluster);
void UpdateMachStatusSummary(MACH_STATUS_SHORT* status, MACH_STATUS_SUMMARY** table, Vector<string>& unlisted);
// The table is passed by address so that the call can replace the caller's array. Read the
// variable again after the call and do not keep an older copy of the pointer.
int AppendToArchOpsysSummary(QvMachine* machine, ARCH_OPSYS_SUMMARY*** table);
// The same from the record's values (what AppendToArchOpsysSummary reads).
int AppendToArchOpsysSummary(const char* arch, const char* opsys, int jobq, int running, ARCH_OPSYS_SUMMARY*** table);
void DisplaySummary(MACH_STATUS_SUMMARY** table, ARCH_OPSYS_SUMMARY** archs, Vector<string>& unlisted, string& s,
                    QvCluster* cluster);
void FreeSummaries(MACH_STATUS_SUMMARY** table, ARCH_OPSYS_SUMMARY** archs);

// ---- Machine groups ----

struct MACHINE_GROUP_STATUS_SHORT {
    // One layout serves real groups and the row for machines of no group, so a new counter has to
    // be filled in both overloads of CreateMachineGroupStatusShort.
    char* machine_group_name;
    int schedd_avail;
    int schedd_total;
    int schedd_total_job_steps;
    int jobs_scheduled;
    int startd_avail;
    int startd_total;
    int startd_total_running_tasks;
    int number_of_machines;
};

struct MACHINE_GROUP_STATUS_LONG {
    char* name;
    char* machine_list;
    int number_of_machines;
    char* configured_classes;
    char* pool;
    char* feature;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    // A failed read leaves this value as it was, while the int fields fall to 0, so the record
    // should start zeroed.
    double speed;
    char* machine_mode;
    int reservation_permitted;
    char* region;
    char* explicitly_defined;
    int startd_avail;
    // Not a single word but a list of counts made by StateCountsText, such as "Down(2) Idle(5) ".
    // schedd_state is built in the same way from other states.
    char* state;
    int running_tasks;
    int schedd_avail;
    char* schedd_state;
    int schedd_running;
    int pending;
    int starting;
    int idle;
    int unexpanded;
    int held;
    int removed;
    int remove_pending;
    int completed;
    int total_jobs;
    // Takes the value of schedd_running, so both come from a single read and are equal after a
    // fill.
    int running_steps;
    char* island;
};

void CreateMachineGroupStatusShort(QvMachineGroup* group, MACHINE_GROUP_STATUS_SHORT* status, void* handle);
void CreateMachineGroupStatusShort(SimpleVector<QvMachine*> machines, MACHINE_GROUP_STATUS_SHORT* status, void* handle);
void CreateMachineGroupStatusLong(QvMachineGroup* group, MACHINE_GROUP_STATUS_LONG* status, void* handle);
void DisplayMachineGroupShortFormat(int mode, MACHINE_GROUP_STATUS_SHORT* status);
void DisplayMachineGroupLongFormat(MACHINE_GROUP_STATUS_LONG* status);
// The state texts of the long record: "Down(n) " and so on for counts above 0.
std::string StateCountsText(const std::vector<std::pair<const char*, int>>& counts);

// ---- Supernodes ----

struct SUPER_STATUS {
    char* group;
    int machs_num;
    int idle_machs;
};
constexpr int SuperNodeSlots = 512;
constexpr int AcrossSlots = 6;
extern SUPER_STATUS* super_table[SuperNodeSlots];
extern SUPER_STATUS* across_table[3][AcrossSlots];
void CountSuperNode(int supernode, const char* startd_state);
void CountAcrossSuper(int segment, int shuffle, int sector, const char* startd_state);
void DisplaySuperFormat(int mode, SUPER_STATUS* status);
void DisplayAcrossSuperFormat(int mode, SUPER_STATUS* status, int kind);
void FreeSuperTables();

// ---- Cluster and regions ----

struct CLUSTER_STATUS_SHORT {
    // The record holds nothing but ints, so it can be zeroed and copied as a whole and has no text
    // to free.
    int total_machine;
    int absent_machine;
    int schedd_total;
    int schedd_avail;
    int job_steps_in_queue;
    int startd_total;
    int startd_avail;
    int tasks_running;
    int region_total;
    int active_region_manager;
    int startd_down;
    int startd_suspend;
    int schedd_down;
    int schedd_drained;
    int schedd_draining;
    int region_manager_down;
    int region_manager_alternate;
    int startd_standby;
};

struct CLUSTER_STATUS_LONG {
    // The record stores no lengths for these arrays of texts, so code that walks or frees them
    // cannot learn their size from a field here.
    char** unavailable_machine_names;
    char** unavailable_machine_schedd_states;
    char** unavailable_machine_startd_states;
    char** absent_machine_names;
};

struct REGION_STATUS {
    char* name;
    char* active_region_mgr;
};

// One region as the listings read it.
struct RegionView {
    // Uses std::string and a vector, so a view owns its texts, needs no free and stays valid after
    // the QvRegion it was read from is gone.
    std::string name;
    std::string active;
    std::vector<std::string> managers;
};
std::vector<RegionView> ReadRegions(QvRegion** region_array);

void CreateClusterStatusShort(QvCluster* qv_cluster, CLUSTER_STATUS_SHORT* status, string cluster_name,
                              QvRegion** region_array, void* rm_handle);
void CreateClusterStatusLong(QvCluster* qv_cluster, CLUSTER_STATUS_LONG* status, string cluster_name, void* rm_handle);
void DisplayClusterShortFormat(int showType, CLUSTER_STATUS_SHORT* status);
void DisplayClusterLongFormat(int showType, CLUSTER_STATUS_LONG* status, QvRegion** region_array);
void DisplayClusterShortText(const CLUSTER_STATUS_SHORT& s);
// Works on plain data, without a QvRegion or a handle, so the text can be produced from views that
// were filled in any way.
void DisplayClusterLongText(const CLUSTER_STATUS_LONG& s, const std::vector<RegionView>& regions);
void CountRegions(CLUSTER_STATUS_SHORT* status, const std::vector<RegionView>& regions);
void DisplayRegionFormat(REGION_STATUS* status);
// The resource manager host the process talks to now (empty when none).
std::string CurrentResourceManager();

// ---- Adapters ----

struct ADAPTER_STATUS_LONG {
    char* name;
    char* adapter_list;
};
void CreateAdapterStatusLong(QvMachine* qv_machine, ADAPTER_STATUS_LONG* status);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* status);

// ---- Energy ----

struct ENERGY_COEFFICIENTS {
    double power_frequency;
    double power_factor_a;
    double power_factor_b;
    double power_factor_c;
    double power_factor_d;
    double power_factor_e;
    double power_factor_f;
};
struct ENERGY_COEFFS_STATUS {
    // This member has a constructor, unlike the fields of the C-style records, so the status must
    // be created as a C++ object; calloc or memset would leave the vector unconstructed or
    // overwrite it.
    SimpleVector<ENERGY_COEFFICIENTS> energy_coefficients{0, 5};
};
struct ENERGY_CAPPING_STATUS {
    double energy_ac;
    double energy_ac_accu;
    double energy_non_comp_week;
    double energy_non_comp_accu;
    double energy_capping;
    int start_time;
    int reset_time;
};
void CreateEnergyCoeffsStatusShort(QvCluster* qv_cluster, ENERGY_COEFFS_STATUS* status_vec, string cluster_name);
void CreateEnergyCappingStatusShort(QvCluster* qv_cluster, ENERGY_CAPPING_STATUS* status, string cluster_name);
void DisplayEnergyCoeffsStatusShort(int showType, ENERGY_COEFFS_STATUS* status);
void DisplayEnergyCappingStatusShort(int showType, ENERGY_CAPPING_STATUS* status);

// ---- Command line and flow ----

struct QvrstatusSettings {
    // Both defaults apply until a pass over the options changes them, so a run that names no other
    // level or format stays with the short cluster-level one.
    QueryLevel level = CLUSTER_LEVEL;
    DisplayFormat format = STATUS_SHORT_FORMAT;
    int l = 0, a = 0, f = 0, r = 0, d = 0, R = 0, M = 0, h = 0, e = 0, p = 0, L = 0;
    // A plain pointer that the struct does not free, since it has no destructor for it. A copy of
    // the settings shares the same array.
    char** hosts = nullptr;
    // GetUserFormatList writes through a bare int pointer and cannot grow a vector. To fill this
    // one directly, resize it to the largest possible number of codes first and cut it to the
    // returned size afterwards.
    std::vector<int> format_list;
    int format_mask = 0;
    std::string topology_group;
};

[[noreturn]] void usage(int status);
[[noreturn]] void extended_usage();
// The first pass; -1 to go on, else the exit code.
int QvrstatusFirstPass(int argc, char** argv, QvrstatusSettings& s);
// The second pass and the checks after it (refusals end the process).
void QvrstatusSecondPass(int argc, char** argv, QvrstatusSettings& s);
// Queries, records, listing and summary; the exit code.
int QvrstatusRun(QvrstatusSettings& s);

#pragma once
// qvrq's listing records: what the listings read of each job, copied once
// from the library's objects into plain records that own their texts. A
// step record holds a reference on its Step and a job record on its Job.
//
// Fields the model does not carry yet keep their empty form (an empty text,
// 0, or LimitUnset for a limit); the listings print those as empty values.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "commands/cmdutil/cmdutil.h"

class AdapterReq;
class CpuUsage;
class Job;
class Node;
class QvMachine;
class Step;
class StepVars;
class Task;
class TaskInstance;

// The kind of a job, from its first parallel or PVM step.
enum : int { QVQJ_SERIAL = 1, QVQJ_PARALLEL = 2, QVQJ_PVM = 4, QVQJ_NQS = 8 };

// The step flags of the listings.
enum QVQS_Flags : int {
    QVQS_USER_HOLD = 0x4,
    QVQS_SYSTEM_HOLD = 0x8,
    QVQS_CHECKPOINT_NO = 0x80,
    QVQS_CHECKPOINT_YES = 0x100,
    QVQS_CHECKPOINT_INTERVAL = 0x200,
    QVQS_SERIAL = 0x400,
    QVQS_PARALLEL = 0x800,
    QVQS_PVM = 0x1000,
    QVQS_BATCH = 0x8000,
    QVQS_INTERACTIVE = 0x10000,
    QVQS_SHARED = 0x20000,
    QVQS_SHARED_STEP = 0x40000,
    QVQS_NOT_SHARED_STEP = 0x80000,
    QVQS_NOT_SHARED = 0x100000,
    QVQS_NO_RESTART = 0x200000,
    QVQS_RESTART = 0x400000,
    QVQS_CHECKPOINTING = 0x800000,
    QVQS_SLICE_NOT_SHARED = 0x4000000,
    QVQS_MOVE_JOB_HOLD = 0x8000000,
    QVQS_STAGE_IN_STEP = 0x20000000,
    QVQS_STAGE_OUT_STEP = 0x40000000,
};

// Step variable bits the records read beyond StepVars' named ones.
namespace QvqVarBits {
constexpr int RestartFromCkpt = 0x2;
constexpr int RestartOnSameNodes = 0x4;
constexpr int ZelmarJob = 0x100;
constexpr int StageIn = 0x800;
constexpr int StageOut = 0x1000;
}  // namespace QvqVarBits

// StepVars::checkpoint_t values and the node sharing kinds.
enum : int { CHECKPOINT_NO = 2, CHECKPOINT_YES = 3, CHECKPOINT_INTERVAL = 5 };
enum : int { SHARED = 0, SHARED_STEP = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3, SLICE_NOT_SHARED = 4 };

// A limit the step variables do not carry: printed as an empty value.
constexpr int64_t LimitUnset = INT64_MIN;

struct QVQ_MACH {
    std::string name;
    std::string virtual_addr;
    std::string status;
    std::vector<std::string> task_cpu;  // the CPU usage texts
};

struct QVQ_TASK;
struct QVQ_TASK_INST {
    int id = 0;
    std::string state_name;
    std::unique_ptr<QVQ_MACH> machine;  // name only; null without a machine
    std::vector<std::string> task_cpu;  // one entry
    QVQ_TASK* p_task = nullptr;
};

struct QVQ_NODE;
struct QVQ_TASK {
    std::string name;
    int parallel_type = 0;  // 0 unspecified, 1 master, 2 parallel
    std::string executable, exec_args, exec_base, exec_path;
    std::string consumable_res_req;
    int64_t exec_size = 0;
    std::vector<std::unique_ptr<QVQ_TASK_INST>> task_inst;
    QVQ_NODE* p_node = nullptr;
    Task* task_obj = nullptr;
};

struct QVQ_STEP;
struct QVQ_NODE {
    std::string name;
    int min_instances = 0, max_instances = 0;
    std::string requirements, preferences;
    int machine_count = 0;
    std::vector<std::unique_ptr<QVQ_MACH>> machine;
    std::vector<std::unique_ptr<QVQ_TASK>> task;
    QVQ_STEP* p_step = nullptr;
    Node* node_obj = nullptr;
    std::string consumable_res_req;
};

struct QVQ_ADAPTER_REQ {
    std::string name, comm;
    int subsystem = 0, sharing = 0, comm_level = 0, instances = 0, rcxtblocks = 0;
};

struct QVQ_LIMITS {
    int64_t cpu_hard_limit = LimitUnset, cpu_soft_limit = LimitUnset;
    int64_t data_hard_limit = LimitUnset, data_soft_limit = LimitUnset;
    int64_t core_hard_limit = LimitUnset, core_soft_limit = LimitUnset;
    int64_t file_hard_limit = LimitUnset, file_soft_limit = LimitUnset;
    int64_t rss_hard_limit = LimitUnset, rss_soft_limit = LimitUnset;
    int64_t stack_hard_limit = LimitUnset, stack_soft_limit = LimitUnset;
    int64_t step_cpu_hard_limit = LimitUnset, step_cpu_soft_limit = LimitUnset;
    int64_t wall_clock_hard_limit = LimitUnset, wall_clock_soft_limit = LimitUnset;
    int ckpt_time_hard_limit = 0, ckpt_time_soft_limit = 0;
    bool ckpt_time_set = false;
    int64_t as_hard_limit = LimitUnset, as_soft_limit = LimitUnset;
    int64_t nproc_hard_limit = LimitUnset, nproc_soft_limit = LimitUnset;
    int64_t memlock_hard_limit = LimitUnset, memlock_soft_limit = LimitUnset;
    int64_t locks_hard_limit = LimitUnset, locks_soft_limit = LimitUnset;
    int64_t nofile_hard_limit = LimitUnset, nofile_soft_limit = LimitUnset;
};

struct QVQ_JOB;
struct QVQ_STEP {
    QVQ_STEP() = default;
    QVQ_STEP(const QVQ_STEP&) = delete;
    QVQ_STEP& operator=(const QVQ_STEP&) = delete;
    ~QVQ_STEP();  // releases the step's reference

    struct Id {
        int cluster = 0;
        int proc = 0;
        std::string from_host;
    } id;
    std::string name;
    int step_mode = 0;
    int mpich_job = 0;
    int step_type = 0;
    time_t dispatch_time = 0, eligible_time = 0, start_time = 0, hold_until = 0, completion_date = 0;
    int completion_code = 0;
    int flags = 0;
    int status = 0;
    int machine_count = 0;
    std::vector<std::unique_ptr<QVQ_MACH>> machine;  // left empty for a medium listing
    std::string tracker, tracker_args;
    int start_count = 0;
    std::string umask;
    int sharing = 0;
    std::string dependency, dstgDependency;
    std::string task_geometry;
    int bulkxfer = 0, userxfer = 0;
    std::vector<std::unique_ptr<QVQ_ADAPTER_REQ>> adapter_req;
    std::string account;
    std::string blocking;
    std::unique_ptr<QVQ_LIMITS> limits;
    int checkpoint = 0;
    std::string jobclass, comment, env, err, iwd, parallel_path, shell, group_name, in, out, notify_user;
    int64_t image_size = 0;
    int hold = 0;
    int notification = 0;
    int restart = 0, restart_on_same_nodes = 0, restart_from_checkpoint = 0;
    time_t start_date = 0;
    int node_count = 0;
    std::vector<std::unique_ptr<QVQ_NODE>> node;  // left empty for a medium listing
    QVQ_JOB* p_job = nullptr;
    Step* step_obj = nullptr;
    std::string ckpt_dir, ckpt_file, ckpt_execute_dir;
    int large_page = 0;
    int preemptable = 0;
    int preempt_wait_count = 0;
    std::string rset;
    std::string mcm_affinity_options;
    std::string task_affinity;
    int cpus_per_core = 0, parallel_threads = 0;
    std::string psid;
    int coschedule = 0;
    int smt_required = 0;
    int zelmar_job = 0, zelmar_jobID = -1;
    int fan_out = 0;
    std::string cluster_option;
    int trace = 0;
    std::string topology_group, topology_require;
    int island_count[2] = {0, 0};
    int ckpt_interval = 0;
    int energy_on = 0;
    std::string power_policy_tag;
    int power_cpu_freq = 0;
    double estimated_power = 0;
    int estimated_time = 0;
    double perf_degradation = 0, energy_sav_pct = 0;
};

struct QVQ_JOB {
    QVQ_JOB() = default;
    QVQ_JOB(const QVQ_JOB&) = delete;
    QVQ_JOB& operator=(const QVQ_JOB&) = delete;
    ~QVQ_JOB();  // frees the step records, then releases the job's reference

    int version = 10;
    int number = 0;
    std::string name;
    std::string schedd_host, submit_host;
    time_t q_date = 0, completion_date = 0;
    int job_type = QVQJ_SERIAL;
    std::string uname;
    uid_t uid = 0;
    std::string gname;
    gid_t gid = 0;
    int api_port = 0;
    int step_count = 0;
    std::vector<std::unique_ptr<QVQ_STEP>> step;  // null where a step could not be built
    Job* job_obj = nullptr;
    int job_queue_key = 0;
    std::string scheduler_id;
};

std::unique_ptr<QVQ_JOB> Create_QVQ_JOB(Job* job, int m_option);
std::unique_ptr<QVQ_STEP> Create_QVQ_STEP(Step* step, QVQ_JOB* qvq_job, int m_option);
std::unique_ptr<QVQ_NODE> Create_QVQ_NODE(Node* node, QVQ_STEP* qvq_step, Step* step);
std::unique_ptr<QVQ_TASK> Create_QVQ_TASK(Task* task, QVQ_NODE* qvq_node);
std::unique_ptr<QVQ_TASK_INST> Create_QVQ_TASK_INST(TaskInstance* ti, QVQ_TASK* qvq_task);
std::unique_ptr<QVQ_MACH> Create_QVQ_MACH(QvMachine* m, Step* step, Node* node);
std::unique_ptr<QVQ_LIMITS> Create_QVQ_LIMITS(StepVars* vars);

// The step flags of a step (the Step and its job's step type).
int QvqStepFlags(Step& step, int job_step_type, int sharing);

// "name(value)": the memory resources' values as AbbreviatedByteFormat3
// text, the others as unsigned decimals.
std::string QvqResourceEntry(const char* name, int64_t amount);

// The text itself when shorter than max_length, else its first max_length
// characters (never more than 4,095).
std::string trunc_string(const char* in_string, int max_length);
// -1 for a negative i1, else the smaller of i1 and i2.
int z_imax(int i1, int i2);

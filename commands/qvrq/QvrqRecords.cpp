/*
 * Turns the library's live job objects into the plain records that the listings print.
 * Create_QVQ_JOB walks down through steps, nodes, tasks and task instances: each builder makes one
 * record, has the next builder make its children and hands them its own address as a back pointer.
 * A null source object gives a null record. The job and step builders take a counted reference
 * that their record's destructor gives back, while node and task records keep bare pointers to
 * their objects. A nonzero m_option leaves a step's machine and node lists empty, though its
 * counts are still filled.
 */
#include "commands/qvrq/QvrqRecords.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/common/ListingText.h"
#include "commands/cmdutil/CmdFrame.h"
#include "config/QvMachine.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "util/dprintf.h"

namespace {

// Labels passed along with the reference calls: a Ref label goes with the take in a builder, the
// Free label with the matching release in that record's destructor.
constexpr const char* StepRefLabel = "QVQ_STEP* Create_QVQ_STEP(Step*, QVQ_JOB*, int)";
constexpr const char* StepFreeLabel = "void Free_QVQ_STEP(QVQ_STEP*)";
constexpr const char* JobRefLabel = "QVQ_JOB* Create_QVQ_JOB(Job*, int)";
constexpr const char* JobFreeLabel = "void Free_QVQ_JOB(QVQ_JOB*)";

std::string text(const string& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }

// A task's requirements as "name(value)" joined by blanks, each once.
std::string taskResources(Task& task) {
    std::vector<std::string> seen;
    std::string out;
    for (int i = 0; i < task.resourceReqCount(); ++i) {
        // Duplicates are judged on the finished text, not on the name, so one name with two
        // different values stays twice. Entries A(1), B(2), A(1), A(3) give "A(1) B(2) A(3)", in
        // order of first appearance.
        const std::string entry = QvqResourceEntry(task.resourceName(i).c_str(), task.resourceAmount(i));
        if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
        seen.push_back(entry);
        if (!out.empty()) out += ' ';
        out += entry;
    }
    return out;
}

std::string joinEnvironment(const Vector<string>& env) {
    std::string out;
    for (int i = 0; i < env.size(); ++i) {
        // The blank depends on the index and not on what was written, so an empty entry still
        // leaves its separator: "A=1", "", "B=2" become "A=1  B=2" with two blanks.
        if (i > 0) out += ' ';
        out += env[i].c_str();
    }
    return out;
}

}  // namespace

// The name must not be null, since it is both copied and compared here. The three memory names
// match in any letter case, but the entry keeps the spelling it was given.
std::string QvqResourceEntry(const char* name, int64_t amount) {
    std::string entry = name;
    entry += '(';
    if (strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
        strcasecmp(name, "ConsumableLargePageMemory") == 0) {
        entry += AbbreviatedByteFormat3(amount).c_str();
    } else {
        char buf[32];
        // The cast makes a negative amount print as a large number: -1 becomes
        // 18446744073709551615. Those 20 digits are the longest case and fit the buffer.
        snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(amount));
        entry += buf;
    }
    entry += ')';
    return entry;
}

std::string trunc_string(const char* in_string, int max_length) {
    if (in_string == nullptr) return std::string();
    const size_t len = strlen(in_string);
    // This must come before the casts below, where a negative length would turn into a huge one
    // and let the whole text through. With 0 the result is empty.
    if (max_length < 0) max_length = 0;
    if (len < static_cast<size_t>(max_length)) return std::string(in_string, len);
    // The 4,095 cap counts only for texts that have to be cut: 5,000 characters with a max_length
    // of 6,000 have already been returned whole, while 7,000 characters come out as 4,095.
    const size_t n = std::min<size_t>(static_cast<size_t>(max_length), 4095);
    return std::string(in_string, std::min(n, len));
}

// Gives the smaller value despite its name, and tests only i1 for being negative: (7, 3) gives 3,
// (-5, 3) gives -1, but (2, -4) gives -4.
int z_imax(int i1, int i2) { return i1 < 0 ? -1 : std::min(i1, i2); }

// Each switch or if chain adds at most one bit of its group, and a value it does not know adds
// none. A shared serial batch step that may restart, has checkpoint "no" and no holds gives 0x8000
// + 0x400 + 0x80 + 0x400000 + 0x20000 = 0x428480.
int QvqStepFlags(Step& step, int job_step_type, int sharing) {
    int f = 0;
    if (job_step_type == Job::BATCH) f |= QVQS_BATCH;
    else if (job_step_type == Job::INTERACTIVE) f |= QVQS_INTERACTIVE;
    switch (step.mode()) {
        case Step::SERIAL: f |= QVQS_SERIAL; break;
        case Step::PARALLEL: f |= QVQS_PARALLEL; break;
        case Step::PVM: f |= QVQS_PVM; break;
        default: break;
    }
    if (step.flagIsSet(Step::FLAG_USER_HOLD)) f |= QVQS_USER_HOLD;
    if (step.flagIsSet(Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MODIFY_HOLD))
        f |= QVQS_SYSTEM_HOLD;
    // Kept as a bit of its own so that GetStepStatus can word the hold as a move-job one.
    if (step.flagIsSet(Step::FLAG_MOVE_JOB_HOLD)) f |= QVQS_MOVE_JOB_HOLD;
    const StepVars& v = step.stepVars();
    if (v.checkpoint == CHECKPOINT_YES) f |= QVQS_CHECKPOINT_YES;
    else if (v.checkpoint == CHECKPOINT_INTERVAL) f |= QVQS_CHECKPOINT_INTERVAL;
    else if (v.checkpoint == CHECKPOINT_NO) f |= QVQS_CHECKPOINT_NO;
    if (step.checkpointing()) f |= QVQS_CHECKPOINTING;
    f |= v.restart() ? QVQS_RESTART : QVQS_NO_RESTART;
    switch (sharing) {
        case SHARED: f |= QVQS_SHARED; break;
        case SHARED_STEP: f |= QVQS_SHARED_STEP; break;
        case NOT_SHARED_STEP: f |= QVQS_NOT_SHARED_STEP; break;
        case NOT_SHARED: f |= QVQS_NOT_SHARED; break;
        case SLICE_NOT_SHARED: f |= QVQS_SLICE_NOT_SHARED; break;
        default: break;
    }
    // Stage-in wins when both variable bits are set.
    if (v.flagIsSet(QvqVarBits::StageIn)) f |= QVQS_STAGE_IN_STEP;
    else if (v.flagIsSet(QvqVarBits::StageOut)) f |= QVQS_STAGE_OUT_STEP;
    return f;
}

// A default-made record has no step, hence the test. Otherwise step_obj stands for exactly one
// reference taken in Create_QVQ_STEP.
QVQ_STEP::~QVQ_STEP() {
    if (step_obj != nullptr) step_obj->rel_ref(StepFreeLabel);
}

QVQ_JOB::~QVQ_JOB() {
    // Members are destroyed only after this body ends, so without the explicit clear the steps
    // would give up their references after the job's had gone.
    step.clear();
    if (job_obj != nullptr) job_obj->rel_ref(JobFreeLabel);
}

// How much is filled depends on the caller: with neither step nor node, as for a step's own
// machine list, only the name is set. The status needs a step, and the CPU texts need a node that
// has a usage entry for this machine.
std::unique_ptr<QVQ_MACH> Create_QVQ_MACH(QvMachine* m, Step* step, Node* node) {
    if (m == nullptr) return nullptr;
    auto r = std::make_unique<QVQ_MACH>();
    r->name = text(m->name());
    if (step != nullptr) {
        Status* st = step->machineStatus(*m);
        r->status = st != nullptr ? st->stateName() : "IDLE";
    }
    if (node != nullptr) {
        UiLink<QvMachine>* link = nullptr;
        NodeMachineUsage* u = node->machineUsage(*m, link);
        if (u != nullptr) {
            for (CpuUsage* c : u->cpuUsages())
                if (c != nullptr) r->task_cpu.push_back(cpuUsageText(*c).c_str());
            if (step != nullptr && step->stepVars().flagIsSet(QvqVarBits::ZelmarJob))
                r->virtual_addr = text(u->addressVirtual());
        }
    }
    return r;
}

std::unique_ptr<QVQ_TASK_INST> Create_QVQ_TASK_INST(TaskInstance* ti, QVQ_TASK* qvq_task) {
    if (ti == nullptr) return nullptr;
    auto r = std::make_unique<QVQ_TASK_INST>();
    r->id = ti->id();
    r->state_name = taskInstanceStateName(ti->state());
    // Only the machine's name is at hand here, not a QvMachine, so the record is made directly and
    // its other fields stay empty.
    if (ti->machineName().length() > 0) {
        r->machine = std::make_unique<QVQ_MACH>();
        r->machine->name = text(ti->machineName());
    }
    r->task_cpu.push_back(cpuUsageText(ti->cpuUsage()).c_str());
    r->p_task = qvq_task;
    return r;
}

std::unique_ptr<QVQ_TASK> Create_QVQ_TASK(Task* task, QVQ_NODE* qvq_node) {
    if (task == nullptr) return nullptr;
    auto r = std::make_unique<QVQ_TASK>();
    r->parallel_type = task->taskType() == Task::MASTER ? 1 : 0;
    r->executable = task->executable.c_str();
    r->exec_args = task->arguments.c_str();
    r->consumable_res_req = taskResources(*task);
    for (TaskInstance* ti : task->instances()) {
        // The instance stores the address of r's record. Returning r moves the owning pointer and
        // not the record, so that back pointer stays good; nodes and steps rely on the same thing.
        auto inst = Create_QVQ_TASK_INST(ti, r.get());
        if (inst) r->task_inst.push_back(std::move(inst));
    }
    r->p_node = qvq_node;
    r->task_obj = task;
    return r;
}

std::unique_ptr<QVQ_NODE> Create_QVQ_NODE(Node* node, QVQ_STEP* qvq_step, Step* step) {
    if (node == nullptr) return nullptr;
    auto r = std::make_unique<QVQ_NODE>();
    r->name = text(node->name());
    r->min_instances = node->minInstances();
    r->max_instances = node->maxInstances();
    r->machine_count = node->machineCount();
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = node->getFirstMachine(link); m != nullptr; m = node->getNextMachine(link))
        r->machine.push_back(Create_QVQ_MACH(m, step, node));
    for (Task* t : node->tasks()) {
        auto task = Create_QVQ_TASK(t, r.get());
        if (task) r->task.push_back(std::move(task));
    }
    r->p_step = qvq_step;
    r->node_obj = node;
    return r;
}

std::unique_ptr<QVQ_LIMITS> Create_QVQ_LIMITS(StepVars* vars) {
    if (vars == nullptr) return nullptr;
    auto r = std::make_unique<QVQ_LIMITS>();
    // Of the limits the step variables carry only these three.
    r->wall_clock_hard_limit = vars->wallClockLimit.hard;
    r->wall_clock_soft_limit = vars->wallClockLimit.soft;
    AdjustSoftLimit64(r->wall_clock_hard_limit, r->wall_clock_soft_limit);
    r->step_cpu_hard_limit = vars->stepCpuLimit.hard;
    r->step_cpu_soft_limit = -1;
    AdjustSoftLimit64(r->step_cpu_hard_limit, r->step_cpu_soft_limit);
    // Clamped while still 64 bits wide, because narrowing first could change the value: 5000000000
    // becomes 2147483647, and anything below -1 becomes -1.
    r->ckpt_time_hard_limit = static_cast<int>(std::clamp<int64_t>(vars->ckptTimeLimit.hard, -1, INT32_MAX));
    r->ckpt_time_soft_limit = -1;
    // These two limits are plain ints and cannot hold LimitUnset, so this flag is what tells a
    // real value from the default 0.
    r->ckpt_time_set = true;
    AdjustSoftLimit32(r->ckpt_time_hard_limit, r->ckpt_time_soft_limit);
    return r;
}

std::unique_ptr<QVQ_STEP> Create_QVQ_STEP(Step* step, QVQ_JOB* qvq_job, int m_option) {
    if (step == nullptr) return nullptr;
    auto r = std::make_unique<QVQ_STEP>();
    // Reference and pointer are set before anything is copied, so if a later copy throws, the
    // destructor still gives back what was taken.
    step->get_ref(StepRefLabel);
    r->step_obj = step;
    r->p_job = qvq_job;
    Job* job = step->job();
    StepVars& v = step->stepVars();

    r->id.cluster = job != nullptr ? job->number() : 0;
    r->id.proc = step->number();
    if (job != nullptr) {
        std::string jid = text(job->id());
        // The id is cut at its last dot, so dots within the host name survive: "hosta.dom.17"
        // gives "hosta.dom". An id without a dot is used whole.
        const size_t dot = jid.rfind('.');
        r->id.from_host = dot == std::string::npos ? jid : jid.substr(0, dot);
    }
    r->name = text(step->name());
    r->step_mode = step->mode();
    r->mpich_job = v.flagIsSet(StepVars::STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
    r->step_type = job != nullptr ? job->stepType() : 0;
    r->dispatch_time = step->dispatched();
    r->eligible_time = step->eligible();
    r->start_time = step->started();
    r->completion_date = step->completed();
    r->completion_code = step->rc();
    r->sharing = SHARED;
    // Reads step_type and sharing from the record, so both must be set before this line.
    r->flags = QvqStepFlags(*step, r->step_type, r->sharing);
    r->status = step->state();
    r->machine_count = step->machineCount();
    if (!m_option) {
        UiLink<QvMachine>* link = nullptr;
        for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link))
            r->machine.push_back(Create_QVQ_MACH(m, nullptr, nullptr));
    }
    r->tracker = text(step->trackerProgram());
    r->tracker_args = text(step->trackerArg());
    r->start_count = step->startCount();
    r->bulkxfer = step->flagIsSet(Step::FLAG_BULKXFER) ? 1 : 0;
    r->userxfer = step->flagIsSet(Step::FLAG_USERXFER) ? 1 : 0;
    r->account = text(v.account);
    r->limits = Create_QVQ_LIMITS(&v);
    r->checkpoint = v.checkpoint;
    r->jobclass = text(v.jobClass);
    r->comment = text(v.comment);
    r->env = joinEnvironment(v.environment);
    r->err = text(v.error);
    r->iwd = text(v.initialDir);
    r->group_name = text(v.group);
    r->in = text(v.input);
    r->out = text(v.output);
    r->notify_user = text(v.notifyUser);
    r->notification = v.notification;
    r->restart = v.restart() ? 1 : 0;
    r->restart_on_same_nodes = v.flagIsSet(QvqVarBits::RestartOnSameNodes) ? 1 : 0;
    r->restart_from_checkpoint = v.flagIsSet(QvqVarBits::RestartFromCkpt) ? 1 : 0;
    int nodes = 0;
    UiLink<Node>* nlink = nullptr;
    for (Node* n = step->getFirstNode(nlink); n != nullptr; n = step->getNextNode(nlink)) {
        // Counted here, outside the m_option test, so node_count is right even when the node
        // records are not built.
        ++nodes;
        if (!m_option) r->node.push_back(Create_QVQ_NODE(n, r.get(), step));
    }
    r->node_count = nodes;
    r->ckpt_dir = text(v.ckptDir);
    // Drops one trailing slash but leaves a lone "/" as it is: "/ckpt/" becomes "/ckpt".
    if (r->ckpt_dir.size() > 1 && r->ckpt_dir.back() == '/') r->ckpt_dir.pop_back();
    r->ckpt_file = text(v.ckptFile);
    r->psid = text(step->preemptingStepId());
    r->coschedule = v.flagIsSet(StepVars::STEPVARS_FLAG_COSCHEDULE) ? 1 : 0;
    r->smt_required = v.smtRequired;
    r->zelmar_job = v.flagIsSet(QvqVarBits::ZelmarJob) ? 1 : 0;
    {
        const char* zid = step->zelmarJobID().c_str();
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure. The whole text must be a number that fits 32 bits: "42" gives 42,
        // while "42x" and "3000000000" give -1.
        errno = 0;
        long n = strtol(zid, &end, 10);
        r->zelmar_jobID = (end == zid || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
                              ? -1
                              : static_cast<int>(n);
    }
    r->fan_out = step->fanout();
    r->cluster_option = text(v.clusterOption());
    r->trace = step->trace();
    r->ckpt_interval = v.ckptInterval;
    if (step->EnergyOn() && (r->flags & QVQS_NOT_SHARED)) {
        r->energy_on = 1;
        r->power_policy_tag = text(v.energyPolicyTag);
    }
    return r;
}

std::unique_ptr<QVQ_JOB> Create_QVQ_JOB(Job* job, int m_option) {
    if (job == nullptr) return nullptr;
    auto r = std::make_unique<QVQ_JOB>();
    job->get_ref(JobRefLabel);
    r->job_obj = job;
    r->number = job->number();
    r->name = text(job->name());
    r->schedd_host = text(job->scheddHost());
    r->submit_host = text(job->submitHost());
    r->q_date = job->queued();
    r->completion_date = job->completionDate();
    // Without a credential the names stay empty and both ids stay 0.
    if (Credential* c = job->credential()) {
        r->uname = text(c->userName());
        r->uid = c->uid();
        r->gname = text(c->groupName());
        r->gid = c->gid();
    }
    r->api_port = job->apiPort();
    r->job_queue_key = job->queueKey();
    r->scheduler_id = text(job->schedulerId());
    r->step_count = job->stepCount();
    JobStep::cursor_t cursor = nullptr;
    int index = 0;
    for (Step* s = job->getFirstJobStep(cursor); s != nullptr; s = job->getNextJobStep(cursor), ++index) {
        auto step = Create_QVQ_STEP(s, r.get(), m_option);
        if (!step && Cmd_Debug)
            dprintfx(D_ALWAYS | D_DISPLAY, "Warning: Cannot process step number %d of Job %s\n", index,
                     r->name.c_str());
        // Once the type has left serial it is not changed again, so steps of mode serial, PVM,
        // parallel make a PVM job.
        if (step && r->job_type == QVQJ_SERIAL) {
            if (step->step_mode == Step::PARALLEL) r->job_type = QVQJ_PARALLEL;
            else if (step->step_mode == Step::PVM) r->job_type = QVQJ_PVM;
        }
        r->step.push_back(std::move(step));
    }
    return r;
}

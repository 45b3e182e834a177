// The long and medium listing: one block of labelled lines per step, and
// the node section of running parallel and PVM steps.
#include <strings.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "api/common/ListingText.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/qvrq/QvrqListing.h"
#include "commands/qvrq/QvrqMessages.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "job/QvClusterAttribute.h"
#include "job/QvNetworkUsage.h"
#include "job/Step.h"
#include "job/Task.h"
#include "util/dprintf.h"

namespace M = QvrqMsg;

std::vector<std::unique_ptr<QVQ_MACH>> step_all_machines;
int hic_fan_out = 0;

namespace {

void sayText(const CmdMsg::Catalogued& m, const std::string& v) { QvqSay(m, v.c_str()); }

const char* yesNo(int v) { return v ? "yes" : "no"; }

// " name(value)" for each requirement of a task, the whole text trimmed.
std::string resourceText(Task* task) {
    std::string out;
    if (task == nullptr) return out;
    for (int i = 0; i < task->resourceReqCount(); ++i) {
        out += ' ';
        out += QvqResourceEntry(task->resourceName(i).c_str(), task->resourceAmount(i));
    }
    const size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

std::string timeLimit(int64_t v) { return v == LimitUnset ? std::string() : std::string(FormatTimeLimit(v).c_str()); }
std::string byteLimit(int64_t v) { return v == LimitUnset ? std::string() : std::string(FormatByteLimit(v).c_str()); }
std::string unitLimit(int64_t v) { return v == LimitUnset ? std::string() : std::string(FormatUnitLimit(v).c_str()); }

QVQ_TASK* firstTask(QVQ_STEP* s) {
    if (s->node.empty() || !s->node[0] || s->node[0]->task.empty()) return nullptr;
    return s->node[0]->task[0].get();
}

void limits(QVQ_STEP* s) {
    const QVQ_LIMITS* l = s->limits.get();
    auto pair = [](const CmdMsg::Catalogued& h, const CmdMsg::Catalogued& so, const std::string& hv,
                   const std::string& sv) {
        sayText(h, hv);
        sayText(so, sv);
    };
    if (l == nullptr) {
        const CmdMsg::Catalogued* all[] = {&M::CkptHard,    &M::CkptSoft,    &M::CpuHard,     &M::CpuSoft,
                                           &M::DataHard,    &M::DataSoft,    &M::AsHard,      &M::AsSoft,
                                           &M::NprocHard,   &M::NprocSoft,   &M::MemlockHard, &M::MemlockSoft,
                                           &M::LocksHard,   &M::LocksSoft,   &M::NofileHard,  &M::NofileSoft,
                                           &M::CoreHard,    &M::CoreSoft,    &M::FileHard,    &M::FileSoft,
                                           &M::StackHard,   &M::StackSoft,   &M::RssHard,     &M::RssSoft,
                                           &M::StepCpuHard, &M::StepCpuSoft, &M::WallClkHard, &M::WallClkSoft};
        for (const CmdMsg::Catalogued* m : all) sayText(*m, std::string());
        return;
    }
    if (l->ckpt_time_set) pair(M::CkptHard, M::CkptSoft, timeLimit(l->ckpt_time_hard_limit), timeLimit(l->ckpt_time_soft_limit));
    else pair(M::CkptHard, M::CkptSoft, std::string(), std::string());
    pair(M::CpuHard, M::CpuSoft, timeLimit(l->cpu_hard_limit), timeLimit(l->cpu_soft_limit));
    pair(M::DataHard, M::DataSoft, byteLimit(l->data_hard_limit), byteLimit(l->data_soft_limit));
    pair(M::AsHard, M::AsSoft, byteLimit(l->as_hard_limit), byteLimit(l->as_soft_limit));
    pair(M::NprocHard, M::NprocSoft, unitLimit(l->nproc_hard_limit), unitLimit(l->nproc_soft_limit));
    pair(M::MemlockHard, M::MemlockSoft, byteLimit(l->memlock_hard_limit), byteLimit(l->memlock_soft_limit));
    pair(M::LocksHard, M::LocksSoft, unitLimit(l->locks_hard_limit), unitLimit(l->locks_soft_limit));
    pair(M::NofileHard, M::NofileSoft, unitLimit(l->nofile_hard_limit), unitLimit(l->nofile_soft_limit));
    pair(M::CoreHard, M::CoreSoft, byteLimit(l->core_hard_limit), byteLimit(l->core_soft_limit));
    pair(M::FileHard, M::FileSoft, byteLimit(l->file_hard_limit), byteLimit(l->file_soft_limit));
    pair(M::StackHard, M::StackSoft, byteLimit(l->stack_hard_limit), byteLimit(l->stack_soft_limit));
    pair(M::RssHard, M::RssSoft, byteLimit(l->rss_hard_limit), byteLimit(l->rss_soft_limit));
    pair(M::StepCpuHard, M::StepCpuSoft, timeLimit(l->step_cpu_hard_limit), timeLimit(l->step_cpu_soft_limit));
    pair(M::WallClkHard, M::WallClkSoft, timeLimit(l->wall_clock_hard_limit), timeLimit(l->wall_clock_soft_limit));
}

void nodeSection(QVQ_STEP* s) {
    const bool parallel = s->step_mode == Step::PARALLEL;
    const bool blocking = !s->blocking.empty() && s->blocking != "UNSPECIFIED";
    QvqSay(M::NodeSeparator);
    for (auto& n : s->node) {
        if (!n) continue;
        QvqSay(M::NodeTitle);
        QvqSay(M::NodeUnderline);
        NewLine();
        sayText(M::NodeName, n->name);
        sayText(M::NodeRequirements, n->requirements);
        sayText(M::NodePreferences, n->preferences);
        if (blocking) {
            sayText(M::NodeBlocking, s->blocking);
            QvqSay(M::NodeTotalTasks, n->max_instances);
        } else {
            QvqSay(M::NodeMinimum, n->min_instances);
            QvqSay(M::NodeMaximum, n->max_instances);
        }
        QvqSay(M::NodeActual, n->machine_count);
        if (n->machine.empty()) {
            QvqSay(M::NoAllocatedHosts);
        } else {
            bool first = true;
            for (auto& m : n->machine) {
                if (!m) continue;
                std::string cpus;
                if (parallel) FormatCpuList(m->task_cpu, cpus);
                else cpus = "-1";
                QvqSay(first ? M::FirstAllocatedHost : M::NextAllocatedHost, m->name.c_str(), "", cpus.c_str());
                first = false;
            }
        }
        if (!parallel || (s->step_obj != nullptr && s->step_obj->stepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS)))
            continue;
        for (auto& t : n->task) {
            NewLine();
            if (t->parallel_type == 1) {
                QvqSay(M::MasterTask);
                QvqSay(M::MasterUnderline);
                NewLine();
                sayText(M::Executable, t->executable);
                sayText(M::ExecArgs, t->exec_args);
            } else {
                QvqSay(M::TaskTitle);
                QvqSay(M::TaskUnderline);
                NewLine();
            }
            sayText(M::NumTaskInst, std::to_string(t->task_inst.size()));
            if (t->task_inst.empty()) {
                sayText(M::TaskInstanceLine, std::string());
                continue;
            }
            for (auto& ti : t->task_inst) {
                std::string v = FormatTaskInstance(ti.get());
                if (t->parallel_type == 1 && s->zelmar_job) v += ',';
                sayText(M::TaskInstanceLine, v);
            }
        }
    }
    if (parallel) {
        const bool scale = s->step_obj != nullptr && s->step_obj->stepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
        if (scale && query_main) DisplayStepHierarchy(s, {});
        else QvqSay(M::NodeSeparator);
    }
}

}  // namespace

void FormatCpuList(const std::vector<std::string>& cpu_list, std::string& cpu_usage_string) {
    for (const std::string& c : cpu_list) {
        cpu_usage_string += ',';
        cpu_usage_string += c;
    }
}

std::string FormatTaskInstance(QVQ_TASK_INST* ti) {
    std::string out;
    if (ti->machine) {
        std::string name = ti->machine->name.substr(0, ti->machine->name.find('.'));
        if (name.size() > 48) {
            name.resize(47);
            name += '-';
        }
        out = name;
    } else {
        out = "null";
    }
    out += ':';
    out += std::to_string(ti->id);
    out += ':';
    FormatCpuList(ti->task_cpu, out);
    return out;
}

std::string FormatAdapterReqList(const std::vector<std::unique_ptr<QVQ_ADAPTER_REQ>>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        const QVQ_ADAPTER_REQ& r = *list[i];
        if (i > 0) out += ',';
        out += formatAdapterReq(r.name.c_str(), r.comm.c_str(), r.subsystem, r.sharing, r.comm_level, r.instances)
                   .c_str();
        if (out.size() >= 1019) break;
    }
    if (out.size() >= 1019) {
        out.resize(1019);
        out += "...)";
    }
    return out;
}

void FormatNetworkUsage(Step* step, std::string& result) {
    result.clear();
    if (step == nullptr) return;
    bool first = true;
    for (QvNetworkUsage* u : step->networkUsages()) {
        if (u == nullptr) continue;
        if (!first) result.append(21, ' ');
        first = false;
        char buf[256];
        // End points are not carried by the model: their place stays empty.
        snprintf(buf, sizeof buf, "%" PRIu64 "(%d,%s,%s,%d,%d,%d,%d,),\n", u->networkId(), u->instances(),
                 u->protocols().c_str(), u->subsystem() == QvNetworkUsage::US ? "US" : "IP", u->numberOfWindows(),
                 u->adapterMemory(), u->immediateSendBuffers(), u->collectiveGroups());
        result += buf;
    }
}

void display_step_etag_info(QVQ_STEP* s) {
    sayText(M::EnergyTag, s->power_policy_tag);
    // The requested variation, degradation and savings are not carried yet:
    // none of their lines is printed.
    const double ghz = s->power_cpu_freq / 1000000.0;
    if (ghz >= 1) QvqSay(M::CpuFrequency, ghz);
    else dprintfx(CmdMsg::PlainFlags, M::NoCpuFrequency);
    const double kwh = s->estimated_power / 3600000.0;
    if (kwh >= 0.000001) QvqSay(M::PowerConsumed, kwh);
    else dprintfx(CmdMsg::PlainFlags, M::NoPowerConsumed);
    if (s->estimated_time < 1) {
        dprintfx(CmdMsg::PlainFlags, M::NoExecutionTime);
    } else {
        char hms[64];
        snprintf(hms, sizeof hms, "%02d:%02d:%02d", s->estimated_time / 3600, s->estimated_time / 60 % 60,
                 s->estimated_time % 60);
        QvqSay(M::ExecutionTime, hms, s->estimated_time);
    }
}

void DisplayStepHTreePreorder(int sub_root, int level, int level_size, const char* cluster_name) {
    if (sub_root < 0 || sub_root >= static_cast<int>(step_all_machines.size())) return;
    if (sub_root == 0) {
        if (cluster_name != nullptr && *cluster_name != '\0') {
            QvqSay(M::HostsFromCluster, cluster_name);
        } else {
            QvqSay(M::HostsTitle);
            QvqSay(M::HostsUnderline);
        }
    }
    const QVQ_MACH& m = *step_all_machines[static_cast<size_t>(sub_root)];
    QvqSay(M::HostStatus, m.name.c_str(), m.status == "SOME_RUNNING" ? "RUNNING" : m.status.c_str());
    const int fan = hic_fan_out > 0 ? hic_fan_out : 1;
    for (int k = 1; k <= fan; ++k) {
        const long child = sub_root + static_cast<long>(k) * level_size;
        if (child >= static_cast<long>(step_all_machines.size())) break;
        DisplayStepHTreePreorder(static_cast<int>(child), level + 1, level_size * fan, cluster_name);
    }
}

void DisplayStepHierarchy(QVQ_STEP* s, const std::vector<std::pair<std::string, QvClusterAttribute*>>& clusters) {
    QvqSay(M::NodeSeparator);
    hic_fan_out = s->fan_out != 0 ? s->fan_out : HierarchicalCommunique::global_fanout.load();
    std::string without;
    for (const auto& [name, attr] : clusters) {
        if (attr == nullptr || attr->machines().count() == 0) {
            if (!without.empty()) without += ", ";
            without += name;
            continue;
        }
        QvClusterAttribute::MachineSet::cursor_t c = nullptr;
        for (QvMachine* m = attr->machines().next(c); m != nullptr; m = attr->machines().next(c)) {
            auto r = std::make_unique<QVQ_MACH>();
            r->name = m->name().c_str();
            ::Status* st = attr->machines().attribute(c);
            r->status = st != nullptr ? st->stateName() : "IDLE";
            step_all_machines.push_back(std::move(r));
        }
        DisplayStepHTreePreorder(0, 0, 1, name.c_str());
        step_all_machines.clear();
    }
    if (!without.empty()) QvqSay(M::NoHostsFrom, without.c_str());
}

void DisplayStepLong(int showType, QVQ_STEP* s, int /*minor_opt*/, Job* /*qvjob*/) {
    if (showType != SHOW_INFO || s == nullptr || s->p_job == nullptr) return;
    QVQ_JOB* job = s->p_job;
    const char* host = s->id.from_host.c_str();
    dprintfx(CmdMsg::PlainFlags, M::StepBanner, host, s->id.cluster, s->id.proc, job->schedd_host.c_str());
    dprintfx(CmdMsg::PlainFlags, M::StepIdLine, host, s->id.cluster, s->id.proc, job->schedd_host.c_str());
    sayText(M::JobName, job->name);
    sayText(M::StepName, s->name);
    QvqSay(M::StructVersion, job->version);
    sayText(M::Owner, job->uname);
    sayText(M::QueueDate, NLS_Time_r(job->q_date).c_str());
    int running = 0, idle = 0;
    sayText(M::StatusLine, GetStepStatus(s->status, s->flags, 1, &running, &idle, s->psid));
    sayText(M::Eligibility, NLS_Time_r(s->eligible_time).c_str());
    sayText(M::DispatchTime, NLS_Time_r(s->dispatch_time).c_str());
    if ((s->flags & (QVQS_STAGE_IN_STEP | QVQS_STAGE_OUT_STEP)) && firstTask(s) != nullptr)
        sayText(M::DstgScript, firstTask(s)->executable);
    sayText(M::CompletionDate, QvqStateEnded(s->status) ? std::string(NLS_Time_r(s->completion_date).c_str()) : std::string());
    sayText(M::CompletionCode, QvqStateHasCode(s->status) ? std::to_string(s->completion_code) : std::string());
    static const char* const Notify[] = {"Always", "Error", "Start", "Never", "Complete"};
    const char* notify = s->notification >= 0 && s->notification <= 4 ? Notify[s->notification]
                         : s->notification == 6                       ? "Energy_data_error"
                                                                      : "";
    QvqSay(M::Notifications, notify);
    sayText(M::ImageSize, AbbreviatedByteFormat2(s->image_size * 1024).c_str());
    QvqSay(M::LargePage, s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    QvqSay(M::Trace, yesNo(s->trace));
    QvqSay(M::Coschedule, yesNo(s->coschedule));
    QvqSay(M::SmtRequired, s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
    QvqSay(M::ZelmarJob, yesNo(s->zelmar_job));
    if (s->zelmar_job) QvqSay(M::ZelmarJobId, s->zelmar_jobID);
    std::string ckpt = "no";
    if (s->checkpoint == CHECKPOINT_YES) ckpt = "yes";
    else if (s->checkpoint == CHECKPOINT_INTERVAL) {
        ckpt = "interval";
        if (s->ckpt_interval > 0) ckpt += "(" + std::to_string(s->ckpt_interval) + ")";
    }
    sayText(M::Checkpointable, ckpt);
    std::string dir;
    if (!s->ckpt_dir.empty() && (s->ckpt_file.empty() || s->ckpt_file[0] != '/')) {
        dir = s->ckpt_dir;
        if (dir.back() != '/') dir += '/';
    }
    QvqSay(s->zelmar_job ? M::CkptSubDir : M::CkptFile, dir.c_str(), s->ckpt_file.c_str());
    sayText(M::CkptExecDir, s->ckpt_execute_dir);
    QvqSay(M::RestartFromCkpt, yesNo(s->restart_from_checkpoint));
    QvqSay(M::RestartSameNodes, yesNo(s->restart_on_same_nodes));
    QvqSay(M::Restart, yesNo(s->restart));
    QvqSay(M::Preemptable, yesNo(s->preemptable));
    QvqSay(M::PreemptWaitCount, s->preempt_wait_count);
    sayText(M::HoldUntil, NLS_Time_r(s->start_date).c_str());
    sayText(M::RSet, s->rset);
    sayText(M::McmAffinity, s->mcm_affinity_options);
    sayText(M::TaskAffinity, s->task_affinity);
    QvqSay(M::CpusPerCore, s->cpus_per_core);
    QvqSay(M::ParallelThreads, s->parallel_threads);
    const bool serial = s->step_mode == Step::SERIAL;
    QVQ_TASK* first = firstTask(s);
    if (serial && !s->node.empty()) {
        sayText(M::Cmd, first != nullptr ? first->executable : std::string());
        sayText(M::Args, first != nullptr ? first->exec_args : std::string());
    }
    sayText(M::Env, std::string());
    sayText(M::In, s->in);
    sayText(M::Out, s->out);
    sayText(M::Err, s->err);
    sayText(M::Iwd, s->iwd);
    sayText(M::Dependency, s->dependency);
    sayText(M::DstgDependency, s->dstgDependency);
    if (!s->task_geometry.empty()) sayText(M::TaskGeometry, s->task_geometry);
    // The step's own requirement list is not carried: its text is empty.
    sayText(M::Resources, std::string());
    sayText(M::NodeResources, !s->node.empty() && s->node[0] ? s->node[0]->consumable_res_req : std::string());
    Task* stepTask = nullptr;
    if (Step* st = s->step_obj) {
        UiLink<Node>* link = nullptr;
        for (Node* n = st->getFirstNode(link); n != nullptr && stepTask == nullptr; n = st->getNextNode(link)) {
            if (s->step_mode == Step::PARALLEL) {
                stepTask = n->getAnyNonMasterTask();
            } else {
                for (Task* t : n->tasks())
                    if (t != nullptr && t->taskType() == Task::MASTER) {
                        stepTask = t;
                        break;
                    }
            }
        }
    }
    sayText(M::StepResources, resourceText(stepTask));
    if (serial && !s->node.empty()) {
        sayText(M::Requirements, s->node[0] ? s->node[0]->requirements : std::string());
        sayText(M::Preferences, s->node[0] ? s->node[0]->preferences : std::string());
    }
    std::string type;
    switch (s->step_mode) {
        case Step::SERIAL: type = "Serial"; break;
        case Step::PARALLEL: type = s->mpich_job ? "MPICH Parallel" : "General Parallel"; break;
        case Step::PVM: type = "PVM3"; break;
        default: break;
    }
    if (s->flags & QVQS_INTERACTIVE) type += " (Interactive)";
    sayText(M::StepType, type);
    if (serial) {
        sayText(M::MinProcessors, std::string());
        sayText(M::MaxProcessors, std::string());
        const bool scale = strcasecmp(s->cluster_option.c_str(), "scale_across") == 0;
        if (!(scale && query_main)) {
            const bool hasHost = running && !s->machine.empty() && s->machine[0];
            sayText(M::AllocatedHost, hasHost ? s->machine[0]->name : std::string());
        }
    }
    QvqSay(M::NodeUsage, (s->flags & QVQS_SLICE_NOT_SHARED) ? "slice_not_shared"
                      : (s->flags & QVQS_NOT_SHARED)     ? "not_shared"
                                                         : "shared");
    sayText(M::SubmittingHost, job->submit_host);
    sayText(M::ScheddHost, job->schedd_host);
    sayText(M::JobQueueKey, std::string());
    sayText(M::NotifyUser, s->notify_user);
    sayText(M::Shell, s->shell);
    sayText(M::QuarvelGroup, s->group_name);
    sayText(M::Class, s->jobclass);
    limits(s);
    sayText(M::Comment, s->comment);
    sayText(M::Account, s->account);
    sayText(M::UnixGroup, job->gname);
    QvqSay(M::BulkTransfer, s->bulkxfer ? "Yes" : "No");
    sayText(M::AdapterRequirement, FormatAdapterReqList(s->adapter_req));
    // The accounting totals of consumable resources are not carried yet.
    QvqSay(M::StepCpus, 0);
    sayText(M::StepVirtualMemory, AbbreviatedByteFormat3(0).c_str());
    sayText(M::StepRealMemory, AbbreviatedByteFormat3(0).c_str());
    sayText(M::StepLargePage, AbbreviatedByteFormat3(0).c_str());
    sayText(M::TopologyRequirement, s->topology_require == "island"
                                        ? std::string(formatIslandTopology(s->island_count[0], s->island_count[1]).c_str())
                                        : s->topology_require);
    std::string net;
    FormatNetworkUsage(s->step_obj, net);
    sayText(M::NetworkUsages, net);
    dprintfx(CmdMsg::PlainFlags, M::SchedulerIdLine, job->scheduler_id.c_str());
    sayText(M::MonitorProgram, s->tracker);
    if (s->energy_on) display_step_etag_info(s);
    if ((s->step_mode == Step::PARALLEL || s->step_mode == Step::PVM) && running && !s->node.empty())
        nodeSection(s);
}

/*
 * Starts an idle step on the machines, tasks and networks a request names. do_command decodes the
 * request, refuses it while the schedd is fenced or the step is not idle, and under the record's
 * lock has assign_resources rebuild the step's nodes before the daemon begins the start. The
 * request is checked by fits before anything on the step is cleared, so one that fails there
 * leaves the step as it was. A decoded request is answered with a number, negative for the
 * refusals made here.
 */
#include "schedd/RmStartJobStepInboundTransaction.h"

#include <cerrno>
#include <ctime>

#include "api/common/RmStartJobStepParms.h"
#include "config/QvMachine.h"
#include "job/Node.h"
#include "job/SerialAssignment.h"
#include "job/Task.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr const char* FindLabel = "RmStartJobStepCommand->findStep";
constexpr const char* LockLabel = "virtual void RmStartJobStepInboundTransaction::do_command()";

// Only asks whether the name is known, so the reference from find_machine is given back at once.
// An empty name is never looked up.
bool knownMachine(const std::string& name) {
    if (name.empty()) return false;
    QvMachine* m = QvMachine::find_machine(name.c_str());
    if (m == nullptr) return false;
    m->rel_ref(nullptr);
    return true;
}

// Whether the assignment can be built on the step as it stands.
bool fits(Step* step, qvr_job_step_resouce* r) {
    const Step::parallel_mode mode = step->mode();
    // These modes pass unchecked because assign_resources takes nothing from the request for them.
    if (mode == Step::PVM || mode == Step::NQS) return true;
    // SERIAL and WENDREL read the first entry of the list, which must therefore exist.
    if (r->machine_list.empty()) return mode != Step::SERIAL && mode != Step::WENDREL;
    for (const qvr_machine_data& m : r->machine_list) {
        // Valid processors run from 0 to MaxCpu - 1. One unknown machine, negative count or
        // processor out of range refuses the whole request.
        if (!knownMachine(m.machine_name) || m.task_count < 0) return false;
        for (const qvr_task_data& t : m.task_list)
            for (int c : t.cpu_list)
                if (c < 0 || c >= RmStartJobStepParms::MaxCpu) return false;
    }
    for (const qvr_network_usage& n : r->network_usage_list)
        if (n.instances < 0) return false;
    return true;
}

// One object per task, for at most count tasks from first on, ending early where the list does.
// The objects carry no reference yet, so the result has to go to setCpuUsages, which either hands
// them to the usage or ends them.
std::vector<CpuUsage*> cpuUsagesOf(const std::vector<qvr_task_data>& tasks, size_t first, size_t count) {
    std::vector<CpuUsage*> out;
    for (size_t i = first; i < tasks.size() && i < first + count; ++i) {
        CpuUsage* u = new CpuUsage();
        for (int c : tasks[i].cpu_list) u->addCpu(c);
        out.push_back(u);
    }
    return out;
}

// Finds the usage by machine, so the machine must already have been added to the node.
void setCpuUsages(Node* node, QvMachine& m, const std::vector<CpuUsage*>& usages) {
    UiLink<QvMachine>* link = nullptr;
    if (NodeMachineUsage* u = node->machineUsage(m, link)) {
        u->cpuUsages(usages);
        return;
    }
    // Nobody holds them: one reference given and taken ends them.
    for (CpuUsage* c : usages) {
        c->get_ref(nullptr);
        c->rel_ref(nullptr);
    }
}

// A master task counts once for its node, any other task once per instance. A node with
// maxInstances 3, a task of 4 and a master gives 4 * 3 + 1 = 13. Has to run after the nodes are
// final.
void addTaskInstances(Step* step) {
    int total = 0;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->getFirstNode(link); n != nullptr; n = step->getNextNode(link))
        for (Task* t : n->tasks())
            total += t->taskType() == Task::MASTER ? 1 : t->numTasks() * n->maxInstances();
    step->totalTaskInstances(total);
}
}  // namespace

// Returns 1 when the step is ready to start and -1 when it is not. The caller holds the record's
// lock and has made sure that the step is idle, since the existing nodes and machine statuses are
// thrown away.
int RmStartJobStepInboundTransaction::assign_resources(RkStep* step, RmStartJobStepParms* parms) {
    qvr_job_step_resouce* r = parms->getResource();
    if (!fits(step, r)) return -1;
    Job* job = step->job();
    // A step without a job is treated as batch.
    const bool batch = job == nullptr || !job->isInteractive();
    switch (step->mode()) {
        case Step::SERIAL:
        case Step::WENDREL: {
            const qvr_machine_data& first = r->machine_list.front();
            QvMachine* m = QvMachine::get_machine(first.machine_name.c_str());
            // The assignment replaces the idle step's dispatch data.
            step->nodes().clearList();
            step->machineStatus().clearList();
            if (!SerialAssignment::assign(*step, *m)) return -1;
            if (!first.task_list.empty() && !first.task_list.front().cpu_list.empty()) {
                UiLink<Node>* link = nullptr;
                // A single task runs here, so only the processors of the first machine's first
                // task are used, whatever else the request lists.
                setCpuUsages(step->getFirstNode(link), *m, cpuUsagesOf(first.task_list, 0, 1));
            }
            break;
        }
        case Step::PARALLEL:
        case Step::MPICH: {
            step->nodes().clearList();
            step->machineStatus().clearList();
            // Machines with the same task count share one node. For a with 4, b with 4 and c with
            // 2, a opens a node, b joins it and raises its instances by one, and c opens a second
            // node.
            for (const qvr_machine_data& e : r->machine_list) {
                QvMachine* m = QvMachine::get_machine(e.machine_name.c_str());
                Node* node = nullptr;
                UiLink<Node>* link = nullptr;
                for (Node* n = step->getFirstNode(link); n != nullptr && node == nullptr; n = step->getNextNode(link)) {
                    // The master task is left out of the comparison, as the first node of a batch
                    // step carries one besides its real task.
                    Task* t = n->getAnyNonMasterTask();
                    if (t != nullptr && t->numTasks() == e.task_count) node = n;
                }
                Task* task = nullptr;
                if (node != nullptr) {
                    // Minimum and maximum rise together, so a node always asks for exactly the
                    // machines assigned to it.
                    node->minInstances(node->minInstances() + 1);
                    node->maxInstances(node->maxInstances() + 1);
                    task = node->getAnyNonMasterTask();
                } else {
                    node = new Node();
                    task = new Task(Task::OTHER);
                    task->numTasks(e.task_count);
                    node->addTask(task);
                    step->addNode(node);
                    // The master task goes on the first node of a batch step.
                    if (batch && step->nodes().size() == 1) node->addTask(new Task(Task::MASTER));
                }
                // Ids are appended in the order of the request's machines. If a brings 0, 1 and b
                // brings 2, 3 to a shared node, its task ends up with 0, 1, 2, 3.
                if (e.has_task_list)
                    for (const qvr_task_data& t : e.task_list) task->taskIds().push_back(t.task_id);
                UiLink<QvMachine>* ml = nullptr;
                // The count belongs to this machine alone, while the node's task was given its
                // number when the node was created.
                if (NodeMachineUsage* u = node->addMachine(*m, ml)) u->count(e.task_count);
                UiLink<QvMachine>* sl = nullptr;
                step->machineStatus().insert_last(*m, sl);
                // Comes after addMachine, as setCpuUsages would otherwise find no usage and drop
                // the processors.
                if (e.has_task_list) setCpuUsages(node, *m, cpuUsagesOf(e.task_list, 0, e.task_list.size()));
            }
            // The request's networks replace those of the step instead of adding to them. Context
            // ids count up from 0 in the order of the request.
            step->clearNetworkUsages();
            int i = 0;
            for (const qvr_network_usage& n : r->network_usage_list) {
                QvNetworkUsage* u = new QvNetworkUsage();
                u->setNetworkId(n.network_id);
                // US mode gets one window; every other mode is taken as IP, which gets none.
                if (n.mode == QVR_US_MODE) {
                    u->setSubsystem(QvNetworkUsage::US);
                    u->setNumberOfWindows(1);
                } else {
                    u->setSubsystem(QvNetworkUsage::IP);
                    u->setNumberOfWindows(0);
                }
                u->setAdapterMemory(0);
                u->setContextId(i++);
                u->setProtocols(string(n.protocol.c_str()));
                u->setInstances(n.instances);
                // A switch network becomes 0, a multilink network 2, and any other type falls to
                // 1.
                u->setNetworkType(n.network_type == QVR_SWITCH_NETWORK      ? 0
                                  : n.network_type == QVR_MULTILINK_NETWORK ? 2
                                                                            : 1);
                u->collectiveGroups(n.collective_groups);
                u->immediateSendBuffers(n.imm_send_buffers);
                step->addNetworkUsage(u);
            }
            break;
        }
        // The nodes stay as they stand, but their task instances are still counted below.
        default:
            break;
    }
    addTaskInstances(step);
    return 1;
}

// Answers -5 when fenced or without a daemon, -2 for an unknown step, -3 for one that is not idle
// and -1 when the assignment fails; otherwise the answer is what initiateStepStart returned.
void RmStartJobStepInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "Got start Job Step command\n");
    RmStartJobStepParms* parms = new RmStartJobStepParms();
    parms->get_ref(LockLabel);
    stream->decode();
    Element* e = parms;
    int ok = Element::route_decode(*stream, e) ? 1 : 0;
    if (ok) ok = parms->verify_content();
    if (ok) ok = stream->skiprecord() ? 1 : 0;
    // A request that could not be read gets no answer at all, just this status and a log line.
    status_ = ok;
    if (!ok) {
        dprintfx(D_ALWAYS, "Could not receive start job step parms, errno=%d.\n", errno);
        parms->rel_ref(LockLabel);
        return;
    }
    RkDaemon* d = RkDaemon::theRkDaemon != nullptr ? RkDaemon::theRkDaemon
                                                   : dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    // Our own machine is looked up by the local host name for its fenced flag and released right
    // after. If it is not known, the schedd counts as not fenced.
    QvMachine* self = d != nullptr ? QvMachine::find_machine(d->localHostName().c_str()) : nullptr;
    const bool fenced = self != nullptr && self->get_schedd_fenced() != 0;
    if (self != nullptr) self->rel_ref(nullptr);
    if (d == nullptr || fenced) {
        dprintfx(D_ALWAYS, "JOB_START: Could not start the job, the schedd is currently fenced.\n");
        if (!send_ack(-5)) dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
        parms->rel_ref(LockLabel);
        return;
    }
    // A reference into parms, so every use of id has to come before the parameters are freed.
    const string& id = parms->StepId;
    dprintfx(D_ALWAYS | D_COMMAND, "@@@ RmStartJobStep: Step id %s received from Resource Manager Api Process.\n",
             id.c_str());
    ScheddStep* ss = d->findStep(id, FindLabel);
    RkStep* step = ss != nullptr ? ss->step() : nullptr;
    if (step == nullptr) {
        // A record without a step still came with a reference, which has to be given back on this
        // way out too.
        if (ss != nullptr) ss->rel_stepRef(FindLabel);
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
        if (!send_ack(-2)) dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
        parms->freeResource();
        parms->rel_ref(LockLabel);
        return;
    }
    // The idle check, the assignment and the start form one unit under this lock; without it a
    // second request could pass the check while the nodes are being rebuilt.
    ss->Lock(LockLabel);
    int answer;
    // A start that waits unlocked for its machines is not idle any more.
    if (step->state() != Step::STATE_IDLE || (ss->flags() & START_PENDING) != 0) {
        dprintfx(D_ALWAYS, "Resource Manager JOB_START:  Step  %s whose state is %s  cannot be started.\n", id.c_str(),
                 step->stateName());
        answer = -3;
        if (!send_ack(answer))
            dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
    } else {
        answer = assign_resources(step, parms);
        // The dispatch time is set only for a step that got its machines, and before the start is
        // initiated. From here the daemon's result replaces the 1 of assign_resources.
        if (answer > 0) {
            step->dispatched(time(nullptr));
            step->startdEnforceWallClock(parms->startdEnforceWallClock != 0 ? 1 : 0);
            answer = d->initiateStepStart(ss, step);
        }
        if (!send_ack(answer))
            dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
    }
    // The reference outlives the lock, since it keeps the record in place until it is unlocked.
    ss->UnLock(LockLabel);
    ss->rel_stepRef(FindLabel);
    parms->freeResource();
    parms->rel_ref(LockLabel);
}

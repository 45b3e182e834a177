// Job commands: sorting a step's machines for one hierarchical command and
// sending it to those that must act, as one communique; and the commands of
// the central manager (flags, priority, eligibility, not run, preempt,
// resume) and of the programming interfaces (preempt, resume, idle, delete
// and complete a job), with the ending and signalling of steps on request.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include "api/common/CkptOrderOutboundTransaction.h"
#include "api/common/CmdLibrary.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/StreamSecurity.h"
#include "fwork/TransactionName.h"
#include "job/HierarchicalCommunique.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/TerminateType.h"
#include "queue/JobQueue.h"
#include "schedd/CompleteJobOutboundTransaction.h"
#include "schedd/JobEligibleOutboundTransaction.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/RkClusterAttribute.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddCkptParms.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "security/PeerIdentity.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// The range test relies on the order of the Status values from STATE_PENDING to STATE_RUNNING; the
// preempt and resume states are named one by one. A value added inside that range becomes a target
// for kill and vacate orders.
bool activeOrPreempting(int s) {
    return (s >= Status::STATE_PENDING && s <= Status::STATE_RUNNING) || s == Status::STATE_PREEMPTED ||
           s == Status::STATE_PREEMPT_PENDING || s == Status::STATE_RESUME_PENDING;
}

}  // namespace

// Sets the allocation function of HierJobCmd to the one of ScheddJobCmd, so code that creates a
// command through that pointer gets the schedd's type.
bool RkDaemon::installJobCmd() {
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    return true;
}

// The name this schedd goes by: failure reports come back to it.
string RkDaemon::localHostName() { return HostResolver::localName(); }

// Decides for one machine whether it gets the command, by its status there and not by the state of
// the step as a whole. Names to send to go into dest_nodelist, and names the order will not reach
// go into fail_nodelist. Some cases also move the status. The return is 1 or 0, and
// sendCommandsResult joins these values with AND, so a single 0 makes the total 0.
int RkDaemon::getDestinationNodes(int cmd, ScheddStep* ss, ScheddMachine* rk, Status* mstatus,
                                  Vector<string>& dest_nodelist, Vector<string>& fail_nodelist) {
    static const char* const fn = "getDestinationNodes";
    RkStep* step = ss->step();
    const int s = mstatus->state();
    const char* name = rk->name().c_str();
    // A down machine's vacate is accounted only when asked for.
    auto vacateEvent = [&] {
        // Version 219 and below is ruled by bit 0x2 of the daemon's process flags, and from 220 on
        // the step's own accounting bits decide.
        const int version = step->getOldestQVVersion();
        const bool wanted = version > 219 ? (step->getAcctingBits() & Step::ACCTING_DETAIL) != 0
                                          : (processFlags() & 0x2) != 0;
        if (wanted) mstatus->addVacateEvent();
    };
    switch (cmd) {
        case KillJobCmd:
            // An idle machine has nothing to kill, so its status goes straight to REMOVED with no
            // message sent.
            if (s == Status::STATE_IDLE) {
                ss->requeueStep(rk, mstatus, Status::STATE_REMOVED);
                fail_nodelist.insert(rk->name());
                return 1;
            }
            if (s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED) {
                fail_nodelist.insert(rk->name());
                return 1;
            }
            // A machine that is down cannot carry out the order. Its vacate is recorded first if
            // wanted, and then the status is settled here as REMOVED.
            if (s == Status::STATE_MACHINE_DOWN) {
                vacateEvent();
                ss->requeueStep(rk, mstatus, Status::STATE_REMOVED);
                fail_nodelist.insert(rk->name());
                return 1;
            }
            if (step->noAllocate()) return 1;
            // The status moves to REMOVE_PENDING before the order goes out. A state that no branch
            // covers falls through to the 0 below, with the machine in neither list.
            if (activeOrPreempting(s)) {
                dprintfx(D_DAEMON, "%s: Step %s queueing remove order to %s.\n", fn, ss->ssid().c_str(), name);
                ss->requeueStep(rk, mstatus, Status::STATE_REMOVE_PENDING);
                dest_nodelist.insert(rk->name());
            }
            return 0;
        case VacateJobCmd:
            if (s == Status::STATE_IDLE) {
                fail_nodelist.insert(rk->name());
                return 1;
            }
            if (activeOrPreempting(s)) {
                dprintfx(D_DAEMON, "%s: Step %s queueing vacate order to %s.\n", fn, ss->ssid().c_str(), name);
                ss->requeueStep(rk, mstatus, Status::STATE_VACATE_PENDING);
                dest_nodelist.insert(rk->name());
                return 0;
            }
            // A completed machine goes back to IDLE under a vacate, whereas a kill leaves a
            // completed one as it is.
            if (s == Status::STATE_COMPLETED) {
                ss->requeueStep(rk, mstatus, Status::STATE_IDLE);
                fail_nodelist.insert(rk->name());
                return 1;
            }
            // Already rejected or vacated machines get no order and keep their status, yet return
            // 0, so the total does not become 1 while one of them remains.
            if (s == Status::STATE_REJECTED || s == Status::STATE_VACATED) {
                fail_nodelist.insert(rk->name());
                return 0;
            }
            if (s == Status::STATE_MACHINE_DOWN) {
                vacateEvent();
                ss->requeueStep(rk, mstatus, Status::STATE_IDLE);
                fail_nodelist.insert(rk->name());
                return 1;
            }
            return 0;
        case VerifyJobCmd:
            // A verify still queued to this machine makes a second one needless; the machine is
            // left out of both lists.
            if (ss->isVerifyPending(rk)) {
                dprintfx(D_DAEMON, "%s: Step %s previous verify request still queued to %s. Not queuing new one.\n",
                         fn, ss->ssid().c_str(), name);
                return 1;
            }
            if (s == Status::STATE_IDLE || s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED)
                fail_nodelist.insert(rk->name());
            else
                dest_nodelist.insert(rk->name());
            return 1;
        case CompleteJobCmd:
            // Nothing needs to run on the machine, so its status is set to COMPLETED here and no
            // order is sent. Unlike kill and vacate, this command does not use the fail list.
            if (s == Status::STATE_IDLE || s == Status::STATE_REMOVED) {
                ss->requeueStep(rk, mstatus, Status::STATE_COMPLETED);
                return 1;
            }
            if (s == Status::STATE_COMPLETED) return 1;
            dest_nodelist.insert(rk->name());
            return 0;
        // These commands go out whatever the status is. They return 1, so they do not hold back
        // the total.
        case SignalJobCmd:
        case HierarchicalUpdateConsumableCpuCmd:
        case HierarchicalUpdateConsumableMemCmd:
            dest_nodelist.insert(rk->name());
            return 1;
        default:
            return 1;
    }
}

void RkDaemon::sendCommands(ScheddStep* ss, RkStep* step, int command, int* signal) {
    sendCommandsResult(ss, step, command, signal);
}

// Sorts the step's machines with getDestinationNodes and sends one communique to those that must
// act. Returns 1 when no machine gave 0, which includes a step without machines. If no machine has
// to act, nothing is sent, and the fail list is dropped with it.
int RkDaemon::sendCommandsResult(ScheddStep* ss, RkStep* step, int cmd, int* sig) {
    Vector<string> dest(0, 5), fail(0, 5);
    string id = step->id();
    const time_t dispatched = step->dispatched();
    int all = 1;
    // A step that spans clusters gets one communique per cluster, built from that cluster's own
    // machine set.
    if (step->scaleAcross()) {
        RkStep::ClusterCursor c = nullptr;
        for (QvMCluster* cl = step->firstStepCluster(c); cl != nullptr; cl = step->nextStepCluster(c)) {
            RkClusterAttribute* attr = step->clusterAttribute(c);
            if (attr == nullptr) continue;
            int clusterAll = 1;
            QvClusterAttribute::MachineSet& set = attr->machines();
            UiLink<QvMachine>* link = nullptr;
            for (QvMachine* m = set.next(link); m != nullptr; m = set.next(link)) {
                UiLink<QvMachine>* at = nullptr;
                Status* st = set.attribute(*m, at);
                ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m);
                // Machines without a status, or that are not ScheddMachine objects, are passed
                // over and do not affect the result.
                if (st == nullptr || sm == nullptr) continue;
                clusterAll &= getDestinationNodes(cmd, ss, sm, st, dest, fail);
            }
            if (dest.size() > 0) sendHierJobCmd(id, cmd, dest, &fail, dispatched, sig);
            // Both lists start empty for the next cluster; otherwise its communique would also go
            // to the machines of the one before.
            dest.clear();
            fail.clear();
            all &= clusterAll;
        }
        return all;
    }
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link)) {
        Status* st = step->machineStatus(*m);
        ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m);
        if (st == nullptr || sm == nullptr) continue;
        all &= getDestinationNodes(cmd, ss, sm, st, dest, fail);
    }
    if (dest.size() > 0) sendHierJobCmd(id, cmd, dest, &fail, dispatched, sig);
    return all;
}

// Builds the communique from a list of names and passes it to the longer form below. The reference
// taken here covers only this method, as the longer form takes another for the sending thread.
void RkDaemon::sendHierJobCmd(string& step_id, int cmd, Vector<string>& dest_nodelist, Vector<string>* fail_nodelist,
                              time_t dsp_time, int* sig) {
    static const char* const fn = "sendHierJobCmd";
    const char* name = transaction_name(cmd);
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(nullptr);
    // The list of names is built only when this debug flag is on, which spares the string work on
    // large steps.
    if (dprintf_flag_is_set(0x200000)) {
        string list;
        for (int i = 0; i < dest_nodelist.size(); ++i) {
            string one;
            dprintfToBuf(one, 1, "[%d] %s ", i, dest_nodelist[i].c_str());
            list += one;
        }
        dprintfx(D_HIERARCHY,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
                 fn, name, step_id.c_str(), list.c_str());
    }
    for (int i = 0; i < dest_nodelist.size(); ++i) hc->addDestination(dest_nodelist[i]);
    sendHierJobCmd(hc, step_id, cmd, fail_nodelist, dsp_time, true, sig, nullptr, nullptr, 0, 0, nullptr);
    hc->rel_ref(nullptr);
}

// Fills a ScheddJobCmd, attaches it to the communique and starts a thread that sends it. The
// caller gets no result: a failed start is at most logged. The node lists, signal and checkpoint
// directory may be null, and a res_type of 0 means no resource.
void RkDaemon::sendHierJobCmd(HierarchicalCommunique* hc, string& step_id, int cmd, Vector<string>* f_nodes,
                              time_t dsp_time, bool adpt_preemptable, int* sig, Vector<string>* d_nodes,
                              Vector<string>* a_nodes, int res_type, int64_t res_val, string* ckpt_dir) {
    static const char* const fn = "sendHierJobCmd";
    ScheddJobCmd* jc = new ScheddJobCmd(step_id, cmd, dsp_time);
    jc->get_ref(fn);
    // The second argument tells whether a signal was given, so a given signal of 0 can be told
    // apart from none.
    if (sig != nullptr) jc->signal(*sig, 1);
    else jc->signal(0, 0);
    if (f_nodes != nullptr)
        for (int i = 0; i < f_nodes->size(); ++i) jc->failNodes().insert((*f_nodes)[i]);
    if (d_nodes != nullptr)
        for (int i = 0; i < d_nodes->size(); ++i) jc->departureNodes().insert((*d_nodes)[i]);
    if (a_nodes != nullptr)
        for (int i = 0; i < a_nodes->size(); ++i) jc->arrivalNodes().insert((*a_nodes)[i]);
    // The adapter setting is passed on for a preempt alone; for another command the argument has
    // no effect.
    if (cmd == JobPreemptCmd) jc->adapterPreemptable(adpt_preemptable ? 1 : 0);
    if (cmd == CkptStartingJobCmd && ckpt_dir != nullptr) jc->ckptDir(*ckpt_dir);
    if (res_type != 0) jc->resource(res_type, res_val);
    dprintfx(D_HIERARCHY, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             step_id.c_str());
    // The command and the originator must be in place before the thread starts, since the thread
    // works on the same communique.
    hc->data(jc);
    hc->originator(localHostName());
    dprintfx(D_HIERARCHY, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn, hc->originator().c_str(),
             step_id.c_str());
    hc->get_ref(nullptr);  // the thread's
    const int rc = Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSendThread, hc,
                                 Thread::UNCONTROLLED_THREAD, "HierarchicalCommunique::rootSend");
    // With no thread to use it, the thread's reference is given back here. Reaching the thread
    // limit is not logged by this method, but the order is not sent in that case either.
    if (rc < 0) {
        if (rc != Thread::THREAD_LIMIT_REACHED)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                     Thread::active_thread_count(), strerror(-rc));
        hc->rel_ref(nullptr);
    }
    jc->rel_ref(fn);
}

// Sends the barrier command to the step's machines whatever their status, without
// getDestinationNodes, so the list of failed nodes stays empty. Returns 1 even for a step without
// machines, for which nothing is sent.
int RkDaemon::sendRemoveBarrier(RkStep* step) {
    Vector<string> dest(0, 5), others(0, 5);
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link))
        dest.insert(m->name());
    if (dest.size() > 0) {
        string id = step->id();
        sendHierJobCmd(id, BarrierCmd, dest, &others, step->dispatched(), nullptr);
    }
    return 1;
}

namespace {

// A step counts as held if at least one of these four flags is set, so adding a second hold to a
// held step does not change the answer of held().
constexpr unsigned HoldMask = Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD |
                              Step::FLAG_MODIFY_HOLD;

bool held(Step* s) { return (static_cast<unsigned>(s->flags()) & HoldMask) != 0; }

// A pending removal counts as finished too, so flag and priority changes are turned away as soon
// as the removal has begun.
bool finished(Step::state_code s) {
    return s == Step::STATE_REMOVE_PENDING || s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED;
}

// Used for resume as well as for preempt. The test does not ask whether the step is actually
// preempted, so a running step passes the resume check too.
bool notPreemptableNow(Step::state_code s) {
    return s == Step::STATE_IDLE || s == Step::STATE_COMPLETE_PENDING || s == Step::STATE_REMOVE_PENDING ||
           s == Step::STATE_VACATE_PENDING || s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED;
}

// An empty scheduler id, or a step without a job, counts as this scheduler's own.
bool ownScheduler(Job* j) {
    const char* id = j != nullptr ? j->schedulerId().c_str() : "";
    return *id == '\0' || strcmp(id, RkDaemon::OwnSchedulerId) == 0;
}

bool interactive(Step* s) { return s->job() != nullptr && s->job()->stepType() == Job::INTERACTIVE; }

// Gives an empty name when the job or credential is missing. The callers compare it with a
// non-empty user, so such a step matches no user.
string ownerOf(Step* s) {
    Job* j = s->job();
    if (j == nullptr || j->credential() == nullptr) return string();
    return j->credential()->userName();
}

// Uses localtime_r because several threads may format times at once; localtime would share one
// buffer between them.
string localTimeText(time_t t) {
    struct tm tmv {};
    char buf[64] = "";
    localtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%c", &tmv);
    return string(buf);
}

}  // namespace

// Answers for an unknown step as if it were removed, so that the central manager can drop it.
void RkDaemon::stepNotFoundAnswer(const string& stepId) {
    queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(stepId, JobRemovedCmd));
}

// Turns an id into step ids. An id with a step number is passed on unchecked, and one without it
// (proc is -1) becomes the ids of the job's steps. Returns 0, -1 for an id that cannot be parsed
// or -2 for an unknown job; the callers word their log by this difference.
int RkDaemon::expandStepIds(const string& id, std::vector<string>& ids) {
    PROC_ID* p = ConvertToProcId(id.c_str());
    if (p == nullptr) return -1;
    if (p->proc != -1) {
        ids.push_back(id);
        return 0;
    }
    ScheddJob* sj = findJob(id);
    if (sj == nullptr) return -2;
    if (RkJob* job = sj->job()) {
        // Only ids are collected, since the job reference is dropped below. Callers look up each
        // step again and must expect that one has gone in the meantime.
        JobStep::cursor_t c = nullptr;
        for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) ids.push_back(s->id());
    }
    sj->rel_jobRef("RkDaemon::expandStepIds");
    return 0;
}

// Gives the name that callers compare with the step's owner. An empty result means they make no
// owner comparison, so this value decides who may act.
string RkDaemon::requestUser(QvStream& s, const string& sent) {
    const PeerIdentity* who = StreamSecurity::peerOf(s);
    // Without the security layer (in process) and from daemons the name is
    // the one sent; a user speaks for no one but itself.
    if (who == nullptr || who->isDaemon()) return sent;
    // An administrator gets the empty name and may therefore act on steps of other users.
    const auto& admins = administrators();
    if (std::find(admins.begin(), admins.end(), who->userName) != admins.end()) return string();
    // The name proven by the connection is used here, and the name sent in the request is ignored.
    return string(who->userName.c_str());
}

// Sends a preempt or resume order to the step's machines without sorting them by status, unlike
// sendCommandsResult. It returns true once the order is handed on, which does not tell whether the
// machines received it. Callers in this file hold the step lock.
bool RkDaemon::sendStepOrder(ScheddStep* ss, int cmd, int arg, const char* tag) {
    RkStep* step = ss->step();
    string id = ss->ssid();
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(tag);
    dprintfx(D_HIERARCHY, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag, "sendStepOrder",
             id.c_str());
    for (int i = 0; i < ss->machineCount(); ++i) {
        QvMachine* m = ss->getQvMachine(i);
        if (m == nullptr) continue;
        hc->addDestination(m->name());
        dprintfx(D_HIERARCHY, "%s: %s: Added destination machine %s for step %s.\n", tag, "sendStepOrder",
                 m->name().c_str(), id.c_str());
    }
    // The arg value becomes the adapter setting, which the called method uses for JobPreemptCmd
    // only; for a resume it has no effect.
    sendHierJobCmd(hc, id, cmd, nullptr, step->dispatched(), arg != 0, nullptr, nullptr, nullptr, 0, 0, nullptr);
    hc->rel_ref(tag);
    return true;
}

// Takes new hold flags from the central manager. The fields come in the order id, flags and three
// hold times, and the times are read only after the step is found and still live. Exits after a
// broken read send no acknowledgement; those for an unknown or finished step send 1.
void RkDaemon::jobFlagsCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobFlagsCommand";
    string id;
    int flags = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobFlags stepid %s\n", id.c_str());
    if (!s.route(flags)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.c_str());
        return;
    }
    dprintfx(D_DAEMON, "JOB_FLAGS: Step %s new flags %d.\n", id.c_str(), flags);
    // findStep returns the step with a reference under this tag. Each exit below has to give it
    // back, and after the lock is taken it must unlock first.
    ScheddStep* ss = findStep(id, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.c_str());
        stepNotFoundAnswer(id);
        send_ack(s, 1);
        return;
    }
    ss->Lock(fn);
    RkStep* step = ss->step();
    if (finished(step->state())) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.c_str());
        tellCM(ss, Step::STATE_REMOVED, static_cast<QvMCluster*>(nullptr));
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        send_ack(s, 1);
        return;
    }
    // The three times are read in a fixed order, and the chain stops at the first failure, so
    // missing names the field that broke off.
    time_t user_hold = 0, last_hold = 0, last_system_hold = 0;
    const char* missing = nullptr;
    if (!s.route32(user_hold)) missing = "user_hold_time";
    else if (!s.route32(last_hold)) missing = "last_hold_time";
    else if (!s.route32(last_system_hold)) missing = "last_system_hold_time";
    if (missing != nullptr) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive %s from CM.\n", id.c_str(), missing);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        return;
    }
    // State and hold are noted before requeueStepFlags because that call may change both; the
    // event and the withdrawal below depend on the difference.
    const Step::state_code before = step->state();
    const bool wasHeld = held(step);
    requeueStepFlags(ss, flags, user_hold, last_hold, last_system_hold);
    const bool isHeld = held(step);
    const Step::state_code now = step->state();
    // The event goes out only when the step changes between held and not held. Adding a user hold
    // to a step under system hold leaves both values true and sends nothing.
    if (wasHeld != isHeld && (now == Step::STATE_IDLE || now == Step::STATE_UNEXPANDED)) {
        dprintfx(D_FULLDEBUG,
                 "JOB_FLAGS: Send QVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is Hold or Idle.\n",
                 id.c_str());
        JobStateChangeRmEvent* ev = new JobStateChangeRmEvent();
        ev->get_ref(fn);
        ev->job_step_id = step->resmgrid();
        if (Job* j = step->job()) ev->schedulerId(j->schedulerId());
        ev->job_step_state = state_to_qvr_step_state(isHeld ? Step::STATE_HOLD : Step::STATE_IDLE);
        dprintfx(D_FULLDEBUG, "JOB_FLAGS: Step %s new state %s.\n", id.c_str(), isHeld ? "HOLD" : "IDLE");
        queueSchedulerEvent(ev);
    }
    // A step that spans clusters may already be known to the local managers while idle. When it
    // goes on hold they are told it is removed, and its clusters are then withdrawn.
    if (step->scaleAcross() && !wasHeld && isHeld && before == Step::STATE_IDLE) {
        dprintfx(D_ALWAYS, "SA: Idle step %s is going to hold, remove it from all local clusters\n", id.c_str());
        string none;
        tellClusterCMs(ss, Step::STATE_REMOVED, none);
        withdrawStepClusters(ss);
    }
    startPreserveStepThread(ss);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    send_ack(s, 1);
}

// Sets the priority and starts a thread to save the step. An unknown or finished step is answered
// as removed, and the acknowledgement is still 1, since the command itself was received.
void RkDaemon::jobPrioCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobPrioCommand";
    string id;
    int prio = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobPrio %s\n", id.c_str());
    if (!s.route(prio)) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.c_str());
        return;
    }
    dprintfx(D_DAEMON, "PRIO: Step %s new priority %d.\n", id.c_str(), prio);
    if (ScheddStep* ss = findStep(id, fn)) {
        ss->Lock(fn);
        if (finished(ss->step()->state())) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.c_str());
            tellCM(ss, Step::STATE_REMOVED, static_cast<QvMCluster*>(nullptr));
        } else {
            ss->step()->prio(prio);
            startPreserveStepThread(ss);
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    } else {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        stepNotFoundAnswer(id);
    }
    if (!send_ack(s, 1)) dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.c_str());
}

// Sends no acknowledgement on any path, unlike the flag and priority commands. An unknown step is
// just logged, and a finished one is not treated apart.
void RkDaemon::jobEligibleCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobEligibleCommand";
    string id;
    int eligible = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobEligible %s\n", id.c_str());
    if (!s.route(eligible)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from CM.\n", id.c_str());
        return;
    }
    dprintfx(D_DAEMON, "JOB ELIGIBILITY: Step %s new eligibility time %d.\n", id.c_str(), eligible);
    ScheddStep* ss = findStep(id, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot find step %s. Ignored!\n", id.c_str());
        return;
    }
    ss->Lock(fn);
    // The time comes over the stream as an int and is widened here. The resource manager is told
    // while the lock is still held.
    ss->step()->eligible(static_cast<time_t>(eligible));
    startPreserveStepThread(ss);
    queueResourceManager(new JobEligibleOutboundTransaction(ss));
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// Ends a step that the central manager has found cannot run. Failed reads are answered with -1,
// and an unknown step still gets 1.
void RkDaemon::jobNotrunCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobNotrunCommand";
    string id, messages;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        send_ack(s, -1);
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobNotRun stepid %s\n", id.c_str());
    if (!s.route(messages)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        send_ack(s, -1);
        return;
    }
    dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", messages.c_str());
    dprintfx(D_DAEMON, "NOT_RUN: Marking step %s \"not runnable\".\n", id.c_str());
    if (ScheddStep* ss = findStep(id, fn)) {
        ss->Lock(fn);
        RkStep* step = ss->step();
        step->rc(1002);
        step->setExitCodeForDstgSteps();
        step->messages(messages);
        // Set before the step is ended, so that the code which ends it finds the flag.
        ss->setFlags(DONT_TELL_NEGOTIATOR);
        // An interactive step gets its state set in place and the waiting program is told. Another
        // step goes through the completion thread, which is given the state NOTRUN instead.
        if (interactive(step)) {
            dprintfx(D_DAEMON, "NOT_RUN: Forwarding NOTRUN to API.\n");
            step->state(Step::STATE_NOTRUN);
            step->started(0);
            tellAPI(ss);
        } else {
            startCompleteStepThread(ss, Step::STATE_NOTRUN);
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    send_ack(s, 1);
}

namespace {

// The preempt of one locked step, shared by the central manager's and the
// programming interface's command: false when no order could be made.
bool preemptOrder(RkDaemon& d, ScheddStep* ss, const string& preempting) {
    // The caller must hold the step lock. The state becomes PREEMPT_PENDING before the order goes
    // out, so the step is already marked when the machines begin to answer. The preempting step
    // and the start time are stored only after the order was made.
    RkStep* step = ss->step();
    d.requeueStep(ss, Step::STATE_PREEMPT_PENDING);
    if (interactive(step)) d.tellAPI(ss);
    if (!d.sendStepOrder(ss, JobPreemptCmd, step->isAdapterPreemptable(), "H_JOB_PREEMPT")) {
        dprintfx(D_ALWAYS, "H_JOB_PREEMPT: Step %s unable to create HierarchicalCommunique Object.\n",
                 ss->ssid().c_str());
        return false;
    }
    step->preemptingStepId(preempting);
    step->preemptStartTime(RkDaemon::clock());
    d.startPreserveStepThread(ss);
    return true;
}

// Counterpart of preemptOrder, with the same need for the step lock. Clearing the preempting step
// id ends the link to the step that displaced this one.
bool resumeOrder(RkDaemon& d, ScheddStep* ss) {
    RkStep* step = ss->step();
    d.requeueStep(ss, Step::STATE_RESUME_PENDING);
    if (!d.sendStepOrder(ss, JobResumeCmd, 1, "H_JOB_RESUME")) {
        dprintfx(D_ALWAYS, "H_JOB_RESUME: Step %s unable to create HierarchicalCommunique Object.\n",
                 ss->ssid().c_str());
        return false;
    }
    step->preemptingStepId(string());
    d.startPreserveStepThread(ss);
    return true;
}

}  // namespace

// All three fields are read before the acknowledgement is sent, and the work comes after it. The 1
// therefore means received, not preempted; a step that cannot be preempted is only logged.
void RkDaemon::jobPreemptCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobPreemptCommand";
    dprintfx(D_DAEMON, "PREEMPT command received.\n");
    string id, preempting;
    int adapter = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobPreempt stepid %s", id.c_str());
    if (!s.route(preempting)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", preempting.c_str());
        return;
    }
    if (!s.route(adapter)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from CM.\n", preempting.c_str());
        return;
    }
    if (!send_ack(s, 1)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", id.c_str());
    dprintfx(D_DAEMON, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), preempting.c_str());
    ScheddStep* ss = findStep(id, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        stepNotFoundAnswer(id);
        return;
    }
    ss->Lock(fn);
    RkStep* step = ss->step();
    // Stored even if the preempt is then refused. preemptOrder reads it back from the step when it
    // builds the order.
    step->isAdapterPreemptable(adapter != 0 ? 1 : 0);
    if (notPreemptableNow(step->state()))
        dprintfx(D_DAEMON, "PREEMPT: Step %s not running.  Unable to preempt.\n", id.c_str());
    else
        preemptOrder(*this, ss, preempting);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// Acknowledges before it acts, like jobPreemptCommand, so a refused resume shows in the log and
// not in the answer.
void RkDaemon::jobResumeCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobResumeCommand";
    dprintfx(D_DAEMON, "RESUME command received.\n");
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobResume stepid %s\n", id.c_str());
    if (!send_ack(s, 1)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.c_str());
    dprintfx(D_DAEMON, "Got RESUME command for step %s.\n", id.c_str());
    ScheddStep* ss = findStep(id, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
        stepNotFoundAnswer(id);
        return;
    }
    ss->Lock(fn);
    if (notPreemptableNow(ss->step()->state()))
        dprintfx(D_DAEMON, "RESUME: Step %s not running or preempted.  Unable to resume.\n", id.c_str());
    else
        resumeOrder(*this, ss);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// Preempts one step or the steps of a whole job for a program, and answers once at the end with
// the result. The values are 1 for done, -2 for an unknown job or step, -3 for refused and -4 when
// no order could be made.
void RkDaemon::jobControlPreemptCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobControlPreemptCommand";
    dprintfx(D_DAEMON, "PREEMPT command received.\n");
    string id, preempting;
    int adapter = 0;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from API.\n");
        return;
    }
    if (!s.route(preempting)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from API.\n", id.c_str());
        return;
    }
    if (!s.route(adapter)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from API.\n", id.c_str());
        return;
    }
    dprintfx(D_DAEMON, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), preempting.c_str());
    // The request names no user: a user may preempt only its own steps.
    const string user = requestUser(s, string());
    std::vector<string> ids;
    const int expanded = expandStepIds(id, ids);
    if (expanded == -1) dprintfx(D_ALWAYS, "PREEMPT: Can not get proc id %s.\n", id.c_str());
    if (expanded == -2) {
        dprintfx(D_DAEMON, "PREEMPT_STEP: No ScheddJob found for job %s.\n", id.c_str());
        dprintfx(D_DAEMON, "PREEMPT_STEP: Assuming job %s already removed.\n", id.c_str());
    }
    // An unknown step does not end the loop, but a refusal does. If the first of three steps is
    // missing and the second is refused, the answer is -3 and the third is not tried. Steps
    // preempted before that stay preempted.
    int result = expanded < 0 ? -2 : 1;
    for (const string& sid : ids) {
        ScheddStep* ss = findStep(sid, fn);
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", sid.c_str());
            stepNotFoundAnswer(sid);
            result = -2;
            continue;
        }
        ss->Lock(fn);
        RkStep* step = ss->step();
        step->isAdapterPreemptable(adapter != 0 ? 1 : 0);
        // This may be null. The preemptionSupport test below refuses this scheduler's own steps in
        // that case, so the processTracking test after it can use cl without another check. Steps
        // of another scheduler skip both tests.
        QvCluster* cl = QvConfig::this_cluster;
        const char* sidc = sid.c_str();
        // Starts as true, and only the last else clears it, so a new condition added to the chain
        // refuses by itself.
        bool refused = true;
        if (user.length() > 0 && ownerOf(step) != user)
            dprintfx(D_ALWAYS, "PREEMPT: User %s can not preempt step %s\n", user.c_str(), sidc);
        else if (notPreemptableNow(step->state()))
            dprintfx(D_DAEMON, "PREEMPT: Step %s not running.  Unable to preempt.\n", sidc);
        else if (step->scaleAcross())
            dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", sidc);
        else if (step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_STAGE_IN_STEP |
                                                 StepVars::STEPVARS_FLAG_STAGE_OUT_STEP))
            dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", sidc);
        else if (!step->preemptable())
            dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", sidc);
        else if (step->isContainer())
            dprintfx(D_ALWAYS, "Preemption is not supported for container step %s. \n", sidc);
        else if (ownScheduler(step->job()) && (cl == nullptr || !cl->preemptionSupport()))
            dprintfx(D_ALWAYS, "Step %s: Preemption function is not available.\n", sidc);
        else if (ownScheduler(step->job()) && !cl->processTracking())
            dprintfx(D_ALWAYS,
                     "Step %s: Process tracking must be enabled in order to use the suspend method for preemption.\n",
                     sidc);
        else
            refused = false;
        // The step is unlocked and released on both outcomes before the loop is left, so the break
        // must stay below those two calls.
        if (refused) {
            result = -3;
        } else if (!preemptOrder(*this, ss, preempting)) {
            result = -4;
            refused = true;
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        if (refused) break;
    }
    if (!send_ack(s, result)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to API for step %s.\n", id.c_str());
}

// Like jobControlPreemptCommand, but the request carries a user name and the codes differ: -2
// unknown, -3 wrong user, -4 wrong state and -5 no order made.
void RkDaemon::jobControlResumeCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobControlResumeCommand";
    dprintfx(D_DAEMON, "RESUME command received.\n");
    string id, sent;
    if (!s.route(id) || !s.route(sent)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from API.\n");
        return;
    }
    dprintfx(D_DAEMON, "Got RESUME command for step %s.\n", id.c_str());
    const string user = requestUser(s, sent);
    std::vector<string> ids;
    const int expanded = expandStepIds(id, ids);
    if (expanded == -1) dprintfx(D_ALWAYS, "RESUME: Can not get proc id %s.\n", id.c_str());
    if (expanded == -2) {
        dprintfx(D_DAEMON, "RESUME_STEP: No ScheddJob found for job %s.\n", id.c_str());
        dprintfx(D_DAEMON, "RESUME_STEP: Assuming job %s already removed.\n", id.c_str());
    }
    int result = expanded < 0 ? -2 : 1;
    for (const string& sid : ids) {
        ScheddStep* ss = findStep(sid, fn);
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", sid.c_str());
            stepNotFoundAnswer(sid);
            result = -2;
            continue;
        }
        // Tested before the lock is taken, so this exit has only the reference to give back.
        if (user.length() > 0 && ownerOf(ss->step()) != user) {
            dprintfx(D_ALWAYS, "RESUME: User %s can not resume step %s\n", user.c_str(), sid.c_str());
            ss->rel_stepRef(fn);
            result = -3;
            break;
        }
        ss->Lock(fn);
        int r = 0;
        if (notPreemptableNow(ss->step()->state())) {
            dprintfx(D_DAEMON, "RESUME: Step %s not running or preempted.  Unable to resume.\n", sid.c_str());
            r = -4;
        } else if (!resumeOrder(*this, ss)) {
            r = -5;
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        // The first step that fails ends the loop and sets the answer; steps resumed earlier stay
        // resumed.
        if (r != 0) {
            result = r;
            break;
        }
    }
    if (!send_ack(s, result)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to API for step %s.\n", id.c_str());
}

// Puts steps back to idle for a program. The codes are not those of preempt and resume: here -4 is
// unknown, -2 is the wrong user and -3 is a state that cannot go to idle.
void RkDaemon::jobIdleCommand(QvStream& s) {
    static const char* const fn = "RkDaemon::jobIdleCommand";
    dprintfx(D_DAEMON, "IDLE command received.\n");
    string id, sent;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "IDLE: Cannot receive stepid from API.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobIdle stepid %s\n", id.c_str());
    if (!s.route(sent)) {
        dprintfx(D_ALWAYS, "IDLE: Cannot receive user name from API.\n");
        return;
    }
    dprintfx(D_DAEMON, "Got IDLE command for step %s.\n", id.c_str());
    const string user = requestUser(s, sent);
    std::vector<string> ids;
    const int expanded = expandStepIds(id, ids);
    if (expanded == -1) dprintfx(D_ALWAYS, "IDLE: Can not get proc id %s.\n", id.c_str());
    if (expanded == -2) {
        dprintfx(D_DAEMON, "IDLE_STEP: No ScheddJob found for job %s.\n", id.c_str());
        dprintfx(D_DAEMON, "IDLE_STEP: Assuming job %s already removed.\n", id.c_str());
    }
    int result = expanded < 0 ? -4 : 1;
    for (const string& sid : ids) {
        ScheddStep* ss = findStep(sid, fn);
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "IDLE: Cannot find step %s. Sending Step::STATE_REMOVED to API.\n", sid.c_str());
            stepNotFoundAnswer(sid);
            result = -4;
            continue;
        }
        if (user.length() > 0 && ownerOf(ss->step()) != user) {
            dprintfx(D_ALWAYS, "IDLE: User %s can not idle step %s\n", user.c_str(), sid.c_str());
            ss->rel_stepRef(fn);
            result = -2;
            break;
        }
        ss->Lock(fn);
        RkStep* step = ss->step();
        const Step::state_code st = step->state();
        // Only steps that are rejected, vacated, on the way to either, or in the hold state may go
        // to idle. Running or finished ones are refused.
        const bool idles = st == Step::STATE_REJECT_PENDING || st == Step::STATE_VACATE_PENDING ||
                           st == Step::STATE_REJECTED || st == Step::STATE_VACATED || st == Step::STATE_HOLD;
        if (idles) {
            requeueStep(ss, Step::STATE_IDLE);
            // An idle step is no longer displaced by another, so the preempting step id is cleared
            // before the job queue is updated.
            step->preemptingStepId(string());
            updateJobQueue(step);
        } else {
            dprintfx(D_DAEMON, "IDLE: Step %s not vacated, rejected or hold.  Unable to idle.\n", sid.c_str());
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        if (!idles) {
            result = -3;
            break;
        }
    }
    if (!send_ack(s, result)) dprintfx(D_ALWAYS, "IDLE: Error sending ack to API for step %s.\n", id.c_str());
}

// Deletes a whole job, provided none of its steps runs. The answers are 0 for removed, 1 for not
// found, 2 for another user's job and 3 when a step is still running.
void RkDaemon::jobDeleteCommand(QvStream& s) {
    static const char* const fn = "jobDeleteCommand";
    dprintfx(D_DAEMON, "DELETE command received.\n");
    string id, sent;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "DELETE: Cannot receive job id from RM API.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobDelete jobid %s\n", id.c_str());
    if (!s.route(sent)) {
        dprintfx(D_ALWAYS, "DELETE: Cannot receive user name from API.\n");
        return;
    }
    const string user = requestUser(s, sent);
    int answer = 0;
    // The reference from findJob is held until just before the answer, so sj can still be used
    // after doDeleteJob has taken the job out.
    ScheddJob* sj = findJob(id);
    RkJob* job = sj != nullptr ? sj->job() : nullptr;
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s not found\n", fn, id.c_str());
        answer = 1;
    } else if (user.length() > 0 && (job->credential() == nullptr || job->credential()->userName() != user)) {
        dprintfx(D_ALWAYS, "DELETE: User %s can not delete job %s\n", user.c_str(), id.c_str());
        answer = 2;
    } else {
        string runningId;
        const char* runningState = nullptr;
        bool gone = false;
        {
            // One write hold from the test to the removal: no look-up finds
            // the job with its spool half cleared, and no step starts after
            // the test. Everything under it uses the forms that do not lock.
            std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
            // Another delete may have taken it since our look-up.
            gone = globalScheddJobTree.count(std::string(id.c_str())) == 0;
            JobStep::cursor_t c = nullptr;
            // The walk ends at the first running step, as one is enough to refuse the delete.
            for (Step* st = job->getFirstJobStep(c); st != nullptr && !gone && runningState == nullptr;
                 st = job->getNextJobStep(c)) {
                ScheddStep* ss = doFindStep(st->id(), fn);
                if (ss == nullptr) continue;
                if (ss->step()->isRunningLike()) {
                    // The id is copied because the step reference is given back before the message
                    // is logged outside the lock.
                    runningId = ss->ssid();
                    runningState = ss->step()->stateName();
                }
                ss->rel_stepRef(fn);
            }
            // The job leaves the spool and the job queue first and is deleted last, since the two
            // earlier calls still need the job object.
            if (!gone && runningState == nullptr) {
                doClearSpoolDirectory(job, 1);
                if (JobQueue* q = spool().jobQueue()) q->terminate(*job);
                doDeleteJob(job);
            }
        }
        if (gone) {
            dprintfx(D_ALWAYS, "%s: Job %s not found\n", fn, id.c_str());
            answer = 1;
        } else if (runningState != nullptr) {
            dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn, id.c_str(),
                     runningId.c_str(), runningState);
            answer = 3;
        } else {
            // The heartbeat's action looks the job up, so it is stopped only
            // once the lock is let go; it then finds the job gone.
            sj->resetHeartBeatTimer();
            dprintfx(D_FULLDEBUG, "%s: Job %s removed\n", fn, id.c_str());
            answer = 0;
        }
    }
    if (sj != nullptr) sj->rel_jobRef(fn);
    if (!send_ack(s, answer)) dprintfx(D_ALWAYS, "DELETE: Error sending ack to RM API for step %s.\n", id.c_str());
}

// Completes the steps of a job on request. Returns 0 when the walk over the steps reached its end,
// and -1 when the job is unknown, already being completed or not the one meant, or when a step
// cannot be found.
int RkDaemon::completeJobCommand(string& jobId, long queueTime) {
    static const char* const fn = "CompleteJobCmd";
    ScheddJob* sj = findJob(jobId);
    if (sj == nullptr) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
        return -1;
    }
    if (sj->receivedComplete()) {
        dprintfx(D_DAEMON, "CompleteJobCmd: Job %s is in the process of being completed.\n", jobId.c_str());
        sj->rel_jobRef(fn);
        return -1;
    }
    RkJob* job = sj->job();
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
        sj->rel_jobRef(fn);
        return -1;
    }
    // A queue time of 0 skips this test. Otherwise it has to equal the job's own, which tells
    // apart two jobs that have had the same id.
    if (queueTime != 0) {
        if (static_cast<time_t>(queueTime) != job->queued()) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n", jobId.c_str(),
                     localTimeText(job->queued()).c_str());
            sj->rel_jobRef(fn);
            return -1;
        }
        dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
                 localTimeText(job->queued()).c_str());
    }
    // Marked before the steps are walked, so a repeated request ends at the receivedComplete test
    // above and does not work on the steps twice.
    sj->completeWasReceived();
    int rc = 0;
    JobStep::cursor_t c = nullptr;
    for (Step* st = job->getFirstJobStep(c); st != nullptr; st = job->getNextJobStep(c)) {
        ScheddStep* ss = findStep(st->id(), fn);
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n", st->id().c_str());
            rc = -1;
            break;
        }
        RkStep* step = ss->step();
        const Step::state_code state = step->state();
        // These steps have ended or are being removed, so no machine is asked to complete them;
        // only the clean-up is left to do.
        if (finished(state) || state == Step::STATE_NOTRUN) {
            const bool inter = job->stepType() == Job::INTERACTIVE;
            // An interactive step in one of these two states is removed without telling the
            // program; in the other ended states the program is told first.
            if (inter && (state == Step::STATE_REMOVE_PENDING || state == Step::STATE_COMPLETED)) {
                removeStep(ss, nullptr);
            } else {
                if (inter) tellAPI(ss);
                // A step already removed is only counted. When the count comes back as zero or
                // less, the spool is cleared and the job is ended. The spool goes first because
                // clearing it uses the job.
                if (state == Step::STATE_REMOVED) {
                    if (sj->incrementCompletedCount() <= 0) {
                        clearSpoolDirectory(job, 1);
                        terminateJob(job, 1, 0);
                    }
                } else {
                    removeStep(ss, nullptr);
                }
            }
        } else {
            // The step is still live. Its state becomes COMPLETE_PENDING under the lock before its
            // machines are asked, so their answers meet a step that expects them.
            ss->Lock(fn);
            requeueStep(ss, Step::STATE_COMPLETE_PENDING);
            dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", ss->ssid().c_str(),
                     ss->machineCount());
            // With no machines there is nobody to answer, so the step is completed here at once
            // and the loop below does nothing.
            if (ss->machineCount() == 0) completeStep(ss, Step::STATE_REMOVED);
            for (int i = 0; i < ss->machineCount(); ++i) {
                QvMachine* m = ss->getQvMachine(i);
                if (m != nullptr) {
                    dprintfx(D_DAEMON, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", m->name().c_str());
                    queueStartd(new CompleteJobOutboundTransaction(ss, i, this), m);
                } else {
                    dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n", "");
                }
            }
            ss->UnLock(fn);
        }
        ss->rel_stepRef(fn);
    }
    sj->rel_jobRef(fn);
    return rc;
}

// Notes who ended the step. An interactive step gets a full sentence with the time, another step
// just the user name, and if that is empty only the log tells of it.
void RkDaemon::recordTerminator(ScheddStep* ss, const string& user) {
    RkStep* step = ss->step();
    if (interactive(step)) {
        char when[64] = "";
        const time_t now = clock();
        // ctime_r needs 26 bytes and ends the text with a line feed of its own, so the array is
        // large enough.
        ctime_r(&now, when);
        step->messages(catalogMessage(22, 47, "The job step was cancelled by %s at: %s\n", user.c_str(), when));
    } else if (user.length() > 0) {
        step->messages(user);
    } else {
        dprintfx(D_DAEMON, "TERMINATE_STEP: No user name stored for terminated step %s.\n", ss->ssid().c_str());
    }
}

// Sends the checkpoint abort to the step's first machine only, named as the primary one. Without a
// machine there is nobody to order, and the step is removed directly.
void RkDaemon::queueCkptAbort(ScheddStep* ss) {
    RkStep* step = ss->step();
    UiLink<QvMachine>* link = nullptr;
    QvMachine* m = step->getFirstMachine(link);
    if (m == nullptr) {
        startJobRemoveThread(ss, nullptr);
        return;
    }
    ScheddCkptParms* p = new ScheddCkptParms(CMD_FROM_SCHEDD);
    p->get_ref("queueCkptAbort");
    p->stepId = ss->ssid();
    p->type = CkptParms::CKPT_ABORT;
    p->primary_machine = m->name();
    dprintfx(D_DAEMON, "%s Queuing checkpoint abort order to Startd on machine %s.\n", ss->ssid().c_str(),
             m->name().c_str());
    queueStartd(new CkptOrderOutboundTransaction(p), m);
    p->rel_ref("queueCkptAbort");
    // No remove thread is started on this path; the step is only marked as still to be removed.
    step->removePending(true);
}

// Carries out one kind of ending. Returns 0, or -4 when a signal was asked for without a value.
// The threads started here do the work, so 0 does not mean that the step has ended.
int RkDaemon::applyTerminate(ScheddStep* ss, int kind, int* signal, bool fromApi) {
    RkStep* step = ss->step();
    // An interactive step cannot be vacated, held or signalled through here: whatever kind was
    // asked for, it becomes a removal.
    if (interactive(step) && kind != TERMINATE_BY_REMOVE) {
        dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", ss->ssid().c_str());
        kind = TERMINATE_BY_REMOVE;
    }
    // A signal is passed on to the remove and vacate threads only for requests from the
    // programming interface.
    int* sig = fromApi ? signal : nullptr;
    switch (kind) {
        case TERMINATE_BY_REMOVE:
            // A step of this kind in the middle of a checkpoint has the checkpoint aborted first;
            // other steps go straight to the remove thread.
            if (step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_ZELMAR_JOB) && step->checkpointing())
                queueCkptAbort(ss);
            else
                startJobRemoveThread(ss, sig);
            return 0;
        case TERMINATE_BY_VACATE: startVacateStepThread(ss, sig); return 0;
        case TERMINATE_BY_USER_HOLD:
            // The hold is set before the vacate starts, so a step that comes back from the vacate
            // is already held. The system hold below keeps the same order and also notes its time.
            step->setUserHold(1);
            startVacateStepThread(ss, nullptr);
            return 0;
        case TERMINATE_BY_SYSTEM_HOLD:
            step->setFlag(Step::FLAG_SYSTEM_HOLD);
            step->systemHoldTime(clock());
            startVacateStepThread(ss, nullptr);
            return 0;
        case TERMINATE_BY_SIGNAL:
            // A signal from another source is ignored and still gives 0.
            if (!fromApi) return 0;
            if (signal == nullptr) {
                dprintfx(D_DAEMON, "SIGNAL_STEP: Can not get signal value for step %s.\n", ss->ssid().c_str());
                return -4;
            }
            sendCommands(ss, step, SignalJobCmd, signal);
            return 0;
        default: return 0;
    }
}

// True for a connection without a known peer, for a daemon and for the step's owner. The
// administrator list that requestUser consults is not used here, so an administrator passes only
// as the owner.
bool RkDaemon::stepOwnerCheck(QvStream& s, ScheddStep* ss, const char* tag) {
    const PeerIdentity* who = StreamSecurity::peerOf(s);
    if (who == nullptr || who->isDaemon()) return true;
    if (who->isUser() && std::string(ownerOf(ss->step()).c_str()) == who->userName) return true;
    dprintfx(D_ALWAYS, "%s: User %s may not act on step %s of another user.\n", tag, who->userName.c_str(),
             ss->ssid().c_str());
    return false;
}

// The same rule for a whole job. An unknown job gives true, which leaves it to the caller to deal
// with the missing job. The result is worked out before the job reference is released, because it
// reads the job's credential.
bool RkDaemon::jobOwnerCheck(QvStream& s, const string& jobId, const char* tag) {
    const PeerIdentity* who = StreamSecurity::peerOf(s);
    if (who == nullptr || who->isDaemon()) return true;
    ScheddJob* sj = findJob(jobId);
    if (sj == nullptr) return true;
    RkJob* job = sj->job();
    const bool owner = who->isUser() && job != nullptr && job->credential() != nullptr &&
                       std::string(job->credential()->userName().c_str()) == who->userName;
    sj->rel_jobRef("RkDaemon::jobOwnerCheck");
    if (!owner)
        dprintfx(D_ALWAYS, "%s: User %s may not act on job %s of another user.\n", tag, who->userName.c_str(),
                 jobId.c_str());
    return owner;
}

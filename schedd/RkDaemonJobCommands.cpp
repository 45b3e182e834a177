// Hierarchical job commands: sorting a step's machines for one command and
// sending the command to those that must act, as one communique.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/TransactionName.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/RkClusterAttribute.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJobCmd.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

bool activeOrPreempting(int s) {
    return (s >= Status::STATE_PENDING && s <= Status::STATE_RUNNING) || s == Status::STATE_PREEMPTED ||
           s == Status::STATE_PREEMPT_PENDING || s == Status::STATE_RESUME_PENDING;
}

}  // namespace

bool RkDaemon::installJobCmd() {
    HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
    return true;
}

// The name this schedd goes by: failure reports come back to it.
string RkDaemon::localHostName() { return HostResolver::localName(); }

int RkDaemon::getDestinationNodes(int cmd, ScheddStep* ss, ScheddMachine* rk, Status* mstatus,
                                  Vector<string>& dest_nodelist, Vector<string>& fail_nodelist) {
    static const char* const fn = "getDestinationNodes";
    RkStep* step = ss->step();
    const int s = mstatus->state();
    const char* name = rk->name().c_str();
    // A down machine's vacate is accounted only when asked for.
    auto vacateEvent = [&] {
        const int version = step->getOldestQVVersion();
        const bool wanted = version > 219 ? (step->getAcctingBits() & Step::ACCTING_DETAIL) != 0
                                          : (processFlags() & 0x2) != 0;
        if (wanted) mstatus->addVacateEvent();
    };
    switch (cmd) {
        case KillJobCmd:
            if (s == Status::STATE_IDLE) {
                ss->requeueStep(rk, mstatus, Status::STATE_REMOVED);
                fail_nodelist.insert(rk->name());
                return 1;
            }
            if (s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED) {
                fail_nodelist.insert(rk->name());
                return 1;
            }
            if (s == Status::STATE_MACHINE_DOWN) {
                vacateEvent();
                ss->requeueStep(rk, mstatus, Status::STATE_REMOVED);
                fail_nodelist.insert(rk->name());
                return 1;
            }
            if (step->noAllocate()) return 1;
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
            if (s == Status::STATE_COMPLETED) {
                ss->requeueStep(rk, mstatus, Status::STATE_IDLE);
                fail_nodelist.insert(rk->name());
                return 1;
            }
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
            if (s == Status::STATE_IDLE || s == Status::STATE_REMOVED) {
                ss->requeueStep(rk, mstatus, Status::STATE_COMPLETED);
                return 1;
            }
            if (s == Status::STATE_COMPLETED) return 1;
            dest_nodelist.insert(rk->name());
            return 0;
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

int RkDaemon::sendCommandsResult(ScheddStep* ss, RkStep* step, int cmd, int* sig) {
    Vector<string> dest(0, 5), fail(0, 5);
    string id = step->id();
    const time_t dispatched = step->dispatched();
    int all = 1;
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
                if (st == nullptr || sm == nullptr) continue;
                clusterAll &= getDestinationNodes(cmd, ss, sm, st, dest, fail);
            }
            if (dest.size() > 0) sendHierJobCmd(id, cmd, dest, &fail, dispatched, sig);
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

void RkDaemon::sendHierJobCmd(string& step_id, int cmd, Vector<string>& dest_nodelist, Vector<string>* fail_nodelist,
                              time_t dsp_time, int* sig) {
    static const char* const fn = "sendHierJobCmd";
    const char* name = transaction_name(cmd);
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(nullptr);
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

void RkDaemon::sendHierJobCmd(HierarchicalCommunique* hc, string& step_id, int cmd, Vector<string>* f_nodes,
                              time_t dsp_time, bool adpt_preemptable, int* sig, Vector<string>* d_nodes,
                              Vector<string>* a_nodes, int res_type, int64_t res_val, string* ckpt_dir) {
    static const char* const fn = "sendHierJobCmd";
    ScheddJobCmd* jc = new ScheddJobCmd(step_id, cmd, dsp_time);
    jc->get_ref(fn);
    if (sig != nullptr) jc->signal(*sig, 1);
    else jc->signal(0, 0);
    if (f_nodes != nullptr)
        for (int i = 0; i < f_nodes->size(); ++i) jc->failNodes().insert((*f_nodes)[i]);
    if (d_nodes != nullptr)
        for (int i = 0; i < d_nodes->size(); ++i) jc->departureNodes().insert((*d_nodes)[i]);
    if (a_nodes != nullptr)
        for (int i = 0; i < a_nodes->size(); ++i) jc->arrivalNodes().insert((*a_nodes)[i]);
    if (cmd == JobPreemptCmd) jc->adapterPreemptable(adpt_preemptable ? 1 : 0);
    if (cmd == CkptStartingJobCmd && ckpt_dir != nullptr) jc->ckptDir(*ckpt_dir);
    if (res_type != 0) jc->resource(res_type, res_val);
    dprintfx(D_HIERARCHY, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             step_id.c_str());
    hc->data(jc);
    hc->originator(localHostName());
    dprintfx(D_HIERARCHY, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn, hc->originator().c_str(),
             step_id.c_str());
    hc->get_ref(nullptr);  // the thread's
    const int rc = Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSendThread, hc,
                                 Thread::UNCONTROLLED_THREAD, "HierarchicalCommunique::rootSend");
    if (rc < 0) {
        if (rc != Thread::THREAD_LIMIT_REACHED)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                     Thread::active_thread_count(), strerror(-rc));
        hc->rel_ref(nullptr);
    }
    jc->rel_ref(fn);
}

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

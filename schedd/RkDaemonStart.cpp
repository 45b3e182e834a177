// The step start: the central manager's start order, the checks before a
// step may go, filing it pending and the one start order down the tree.
#include <chrono>
#include <cstring>
#include <ctime>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/HierarchicalCommunique.h"
#include "job/StepVars.h"
#include "config/QvConfigReadLock.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/PowerStateChgOutboundTransaction.h"
#include "schedd/QueryMachineVersionOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJobStartOrder.h"
#include "schedd/ScheddMasterPort.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "sdo/VectorRoute.h"
#include "util/dprintf.h"

namespace {
// A step that has started before may start again only with this flag.
constexpr int StepVarsFlagRestart = 0x1;
constexpr const char* StartLockLabel = "RkDaemon::jobStartCommand";
constexpr const char* InitiateLockLabel = "RkDaemon::initiateStepStart";
}  // namespace

int RkDaemon::jobStartCommand(QvStream& stream) {
    const int cmd = static_cast<int>(stream.routeFlag() & 0xffffff);
    stream.decode();
    string id;
    if (!stream.route(id)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return 0;
    }
    Vector<string> clusters(0, 5);
    if (cmd == ScaleAcrossDispatchTx) {
        if (!stream.route(static_cast<GenericVector&>(clusters))) {
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", id.c_str());
            return 0;
        }
    }
    dprintfx(D_DAEMON | D_COMMAND, "@@@ JOB_START: Step id %s received from CM.\n", id.c_str());
    ScheddStep* ss = findStep(id, "jobStartCommand->findStep");
    RkStep* step = ss != nullptr ? ss->step() : nullptr;
    if (step == nullptr) {
        if (ss != nullptr) ss->rel_stepRef("jobStartCommand->findStep");
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
        queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(id, JobRemovedCmd));
        return send_ack(stream, -1);
    }
    ss->Lock(StartLockLabel);
    int answer = -1;
    bool answered = false;
    // A step whose start waits unlocked for its machines is not idle any more.
    if (step->state() != Step::STATE_IDLE || (ss->flags() & START_PENDING) != 0) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.c_str(),
                 step->stateName());
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        resetCM();
    } else {
        Element* e = step;
        if (!Element::route_decode(stream, e)) {
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.c_str());
            step->removeDispatchData();
            answer = 1;
        } else if (step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS)) {
            // Scale-across dispatch belongs to the multicluster work.
            answer = -1;
        } else if (simulator()) {
            dprintfx(D_ALWAYS, "JOB_START: Running in simulator mode; queueing step %s to time delay queue.\n",
                     id.c_str());
            // The end is the queue's key: off before the start changes.
            simulator_time_delay_queue.dequeueStep(step);
            step->started(time(nullptr));
            simulator_time_delay_queue.enqueueStep(step);
            answer = 1;
        } else {
            // The central manager is not kept waiting for the wake-up.
            if (step->suspendedMachines().size() > 0) {
                send_ack(stream, 1);
                answered = true;
            }
            answer = initiateStepStart(ss, step);
        }
    }
    int rc = answered ? 1 : send_ack(stream, answer);
    ss->UnLock(StartLockLabel);
    ss->rel_stepRef("jobStartCommand->findStep");
    return rc;
}

int RkDaemon::initiateStepStart(ScheddStep* ss, RkStep* step) {
    const char* id = ss->ssid().c_str();
    Job* job = step->job();
    if (step->mode() == Step::PARALLEL && job != nullptr && strcmp(job->schedulerId().c_str(), OwnSchedulerId) != 0) {
        if (!jobKeys().job_key_base_set) return -4;
        JobKeys& k = jobKeys();
        step->jobKey(k.job_key_base + ++k.last_assigned_key);
    }
    dprintfx(D_DAEMON, "JOB_START: Step %s on (%d) servers:\n", id, step->machineCount());
    if (step->dispatched() == 0) {
        dprintfx(D_DAEMON, "JOB_START: Step %s was dispatched at %s.\n", id, "UNKNOWN");
    } else {
        char buf[64];
        const time_t t = step->dispatched();
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(buf, sizeof buf, "%c", &tmv);
        dprintfx(D_DAEMON, "JOB_START: Step %s was dispatched at %s.\n", id, buf);
    }
    step->clearMessages();

    int result = 1;
    string reason;
    if (scheddState() != scheddRunning) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id);
        dprintfToBuf(reason, 1, "Sched reject step %s's start order because it was flushed or drained.", id);
        dprintfx(D_ALWAYS, "%s\n", reason.c_str());
        result = -1;
    } else if (updateStepOldestQVVersion(ss, step, reason) < 0) {
        result = -1;
    }
    if (result < 0) {
        dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id);
        step->removeDispatchData();
        ss->setRejectMach(-1);
        step->setMessages(reason);
        scheddRejectStep(ss);
        return -1;
    }
    dprintfx(D_FULLDEBUG, "[EA]: suspend machine list size = %d.\n", step->suspendedMachines().size());
    if (step->suspendedMachines().size() > 0 && !wakeSuspendedMachines(ss, step)) {
        dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id);
        step->removeDispatchData();
        string text("This Job is not run, because not all the nodes allocated to Job are waken up.\n");
        step->messages(text);
        scheddRejectStep(ss);
        return -1;
    }
    ss->createMachineList();
    result = markStepPending(ss);
    if (result >= 0) sendStartOrders(ss, step);
    return result;
}

int RkDaemon::wakeSuspendedMachines(ScheddStep* ss, RkStep* step) {
    static const char* const fn = "int RkDaemon::initiateStepStart(ScheddStep*, RkStep*)";
    const string id = ss->ssid();
    Vector<string>& names = step->suspendedMachines();
    for (int i = 0; i < names.size(); ++i) dprintfx(D_FULLDEBUG, "[EA]: suspended machine list: %s\n", names[i].c_str());
    Mutex& mtx = step->get_power_wakeup_mtx();
    mtx.lock();
    // An answer to an earlier request must not count for this one.
    step->goingon(0);
    dprintfx(D_FULLDEBUG, "JOB_START: Waiting here %d seconds at most for waking up the nodes for step %s.\n",
             power_command_wait_s + 10, id.c_str());
    queueResourceManager(new PowerStateChgOutboundTransaction(3, PowerStateChgOutboundTransaction::QVR_POWER_RESUME,
                                                              step, names));
    ss->setFlags(START_PENDING);
    ss->UnLock(InitiateLockLabel);
    Semaphore& config = QvConfigReadLock::processLock();
    const bool hadConfig = QvConfigReadLock::heldByThisThread(config) > 0;
    if (hadConfig) QvConfigReadLock::release(config, fn, __LINE__);
    const bool hadControl = Thread::hasControl();
    if (hadControl) Thread::loseControl();
    step->get_power_wakeup_cond().timed_wait(mtx, static_cast<unsigned long>(power_command_wait_s) * 1000UL);
    const int woken = step->goingon();
    // Released before the three are taken back: a configuration writer may
    // wait between them, and the answer takes this mutex.
    mtx.unlock();
    if (hadConfig) QvConfigReadLock::read(config, fn, __LINE__);
    if (hadControl) Thread::gainControl();
    ss->Lock(InitiateLockLabel);
    ss->clearFlags(START_PENDING);
    if (!woken) {
        dprintfx(D_FULLDEBUG, "JOB_START: Not all the nodes allocated for Step %s have been waken up.\n", id.c_str());
        return 0;
    }
    dprintfx(D_FULLDEBUG, "JOB_START: All the nodes allocated for Step %s have been waken up, run the job.\n", id.c_str());
    return 1;
}

int RkDaemon::markStepPending(ScheddStep* ss) {
    RkStep* step = ss->step();
    int result = 1;
    switch (step->state()) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED:
        case Step::STATE_SUBMISSION_ERR:
            if (step->startCount() > 0 && !step->getStepVars().flagIsSet(StepVarsFlagRestart)) {
                completeNonRestartableJob(ss);
                result = -1;
            }
            break;
        default:
            // The step moved on while its start waited unlocked: only check it.
            dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", ss->ssid().c_str());
            verifyJobStatus(ss);
            return -1;
    }
    if (result < 0 || step->noAllocate()) {
        if (result >= 0) {
            requeueStep(ss, Step::STATE_PENDING);
            startPreserveStepThread(ss);
        }
        return result;
    }
    const bool first = step->machineUsages().empty();
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link)) {
        Status* st = step->machineStatus(*m);
        ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m);
        if (st == nullptr || sm == nullptr) continue;
        ss->enqueueStep(sm, st, Status::STATE_PENDING);
        ss->initDispatchUsage(m, st, first);
    }
    requeueStep(ss, Step::STATE_PENDING);
    startPreserveStepThread(ss);
    return result;
}

int RkDaemon::updateStepOldestQVVersion(ScheddStep* ss, RkStep* step, string& reject_msg) {
    const char* fn = "updateStepOldestQVVersion";
    const char* id = ss->ssid().c_str();
    if (step->oldestQVVersion() != -1) {
        dprintfx(D_DAEMON, "%s: The oldest_qv_version(%d) is routed in step %s from the scheduler.\n", fn,
                 step->oldestQVVersion(), id);
        return 1;
    }
    dprintfx(D_DAEMON,
             "%s: The oldest_qv_version(%d) is not routed in step %s. Schedd will attempt to determine it.\n", fn,
             step->oldestQVVersion(), id);
    step->updateOldestQVVersion();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(version_wait_bound_ms);
    while (step->oldestQVVersion() == -1) {
        std::unique_lock<std::mutex> g(startd_upd_mtx);
        const bool signalled = startd_upd_cond.wait_for(g, std::chrono::milliseconds(version_wait_slice_ms)) ==
                               std::cv_status::no_timeout;
        g.unlock();
        dprintfx(D_DAEMON,
                 "%s: Attempting to determine oldest_qv_version for %s after waiting %d milliseconds for "
                 "transactions that may already be in progress.\n",
                 fn, id, version_wait_slice_ms);
        step->updateOldestQVVersion();
        if (step->oldestQVVersion() != -1) break;
        // Signalled wake-ups repeat, but only within the bound.
        if (signalled && std::chrono::steady_clock::now() < deadline) continue;
        g.lock();
        if (is_query_on_way == 0) {
            is_query_on_way = 1;
            g.unlock();
            dprintfx(D_DAEMON, "%s: Requesting startd protocol versions from the resmgr.\n", fn);
            askNodesVersion(step);
            g.lock();
        }
        if (is_query_on_way) {
            dprintfx(D_DAEMON, "%s: Waiting at most 2 secs for the response from resmgr.\n", fn);
            startd_upd_cond.wait_for(g, std::chrono::milliseconds(version_reply_wait_ms));
        }
        break;
    }
    if (step->oldestQVVersion() == -1) {
        dprintfx(D_DAEMON, "%s: Attempting to determine oldest_qv_version for %s, one last time.\n", fn, id);
        step->updateOldestQVVersion();
    }
    if (step->oldestQVVersion() == -1) {
        {
            // No answer came: a later start must be free to ask again.
            std::lock_guard<std::mutex> g(startd_upd_mtx);
            is_query_on_way = 0;
        }
        dprintfToBuf(reject_msg, 1,
                     "Schedd could not determine the protocol version for all nodes allocated to job step %s.", id);
        dprintfx(D_ALWAYS, "%s: Rejecting step %s because %s\n", fn, id, reject_msg.c_str());
        return -1;
    }
    dprintfx(D_DAEMON,
             "%s: Schedd has determined the node versions for all nodes allocated to step %s. The "
             "oldest_qv_version is %d.\n",
             fn, id, step->oldestQVVersion());
    return 1;
}

void RkDaemon::sendStartOrders(ScheddStep* ss, RkStep* step) {
    if (step->noAllocate()) {
        dprintfx(D_DAEMON, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", ss->ssid().c_str());
        Job* job = step->job();
        if (job != nullptr && job->isInteractive()) tellISS(ss);
        return;
    }
    Vector<string> dest(0, 5);
    const int n = step->machineCount();
    for (int i = 0; i < n && i < ss->machineCount(); ++i) {
        QvMachine* m = ss->getQvMachine(i);
        if (m != nullptr) dest.insert(m->name());
    }
    hierarchicalJobStart(ss, step, dest, true, nullptr);
}

void RkDaemon::hierarchicalJobStart(ScheddStep* ss, RkStep* step, Vector<string>& dest_machines,
                                    bool target_is_master, QvMCluster*) {
    static const char* const fn = "hierarchicalJobStart";
    const char* id = ss->ssid().c_str();
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 1);
    hc->get_ref(fn);
    step->fanout(hc->fanout());
    for (int i = 0; i < dest_machines.size(); ++i) hc->addDestination(dest_machines[i]);
    if (dprintf_flag_is_set(0x200000)) {
        string list;
        for (int i = 0; i < dest_machines.size() && i < 64; ++i) {
            if (i > 0) list += string(" ");
            list += dest_machines[i];
        }
        dprintfx(D_HIERARCHY, "H_JOB_START: %s: Added destination machines %s for step %s.\n", fn, list.c_str(), id);
    }
    dprintfx(D_HIERARCHY, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn, id);
    ScheddJobStartOrder* order = new ScheddJobStartOrder(step, target_is_master ? 1 : 0);
    order->get_ref(fn);
    hc->data(order);
    hc->originator(localHostName());
    dprintfx(D_HIERARCHY, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn, hc->originator().c_str(), id);
    hc->get_ref(nullptr);  // the thread's
    const int rc = Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSendThread, hc,
                                 Thread::UNCONTROLLED_THREAD, "HierarchicalCommunique::rootSend");
    if (rc < 0) {
        if (rc != Thread::THREAD_LIMIT_REACHED)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                     Thread::active_thread_count(), strerror(-rc));
        hc->rel_ref(nullptr);
    }
    order->rel_ref(fn);
    hc->rel_ref(fn);
}

void RkDaemon::tryToSendMasterPort(ScheddStep* ss) {
    static const char* const fn = "tryToSendMasterPort";
    RkStep* step = ss->step();
    Job* job = step != nullptr ? step->job() : nullptr;
    if (step == nullptr || (job != nullptr && job->isInteractive())) return;
    const char* id = ss->ssid().c_str();
    dprintfx(D_FULLDEBUG | D_DAEMON, "%s: Trying to send Master Port for step %s.\n", fn, id);
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link)) {
        Status* st = step->machineStatus(*m);
        if (st == nullptr || st->state() != Status::STATE_READY) return;
    }
    if (step->mode() != Step::PARALLEL) return;
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 1);
    hc->get_ref(fn);
    dprintfx(D_HIERARCHY, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn, id);
    for (int i = 0; i < ss->machineCount(); ++i) {
        QvMachine* m = ss->getQvMachine(i);
        if (m == nullptr) continue;
        hc->addDestination(m->name());
        dprintfx(D_HIERARCHY, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn, m->name().c_str(), id);
    }
    dprintfx(D_HIERARCHY, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn, id);
    ScheddMasterPort::installCreator();
    HierMasterPort* port = HierMasterPort::allocate();
    port->get_ref(fn);
    port->stepId(ss->ssid());
    port->masterPort(ss->masterPort());
    link = nullptr;
    if (QvMachine* first = step->getFirstMachine(link)) port->masterHost(first->name());
    dprintfx(D_HIERARCHY, "H_SENDPORT: %s: The step task instance count is %d.\n", id, step->totalTaskInstances());
    dprintfx(D_HIERARCHY, "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n", fn,
             id);
    hc->data(port);
    hc->originator(localHostName());
    dprintfx(D_HIERARCHY, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn, hc->originator().c_str(), id);
    hc->get_ref(nullptr);  // the thread's
    const int rc = Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSendThread, hc,
                                 Thread::UNCONTROLLED_THREAD, "HierarchicalCommunique::rootSend");
    if (rc < 0) {
        if (rc != Thread::THREAD_LIMIT_REACHED)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
                     Thread::active_thread_count(), strerror(-rc));
        hc->rel_ref(nullptr);
    }
    port->rel_ref(fn);
    hc->rel_ref(fn);
}


void RkDaemon::askNodesVersion(RkStep*) { queueResourceManager(new QueryMachineVersionOutboundTransaction()); }

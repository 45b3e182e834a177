// Telling the central managers, RAS and the API processes about steps.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/QvMCluster.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RASModule.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "schedd/APINotifyOutboundTransaction.h"
#include "schedd/CMCompletionOutboundTransaction.h"
#include "schedd/CMRejectOutboundTransaction.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/NvxEventOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddSubmit.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

namespace {

// Gate in front of the tellCM and tellClusterCMs overloads: steps of a foreign scheduler are
// logged and not reported. A missing step or job, or an empty scheduler id, counts as our own.
bool fromOwnScheduler(ScheddStep* ss, const char* op) {
    Job* j = ss->step() != nullptr ? ss->step()->job() : nullptr;
    const char* id = j != nullptr ? j->schedulerId().c_str() : "";
    if (*id == '\0' || strcmp(id, RkDaemon::OwnSchedulerId) == 0) return true;
    dprintfx(D_FULLDEBUG, "%s: The step %s is not from Quarv scheduler.\n", op, ss->ssid().c_str());
    return false;
}

// Command for the central manager of this cluster; -1 stands for a state that has none.
int localCommand(Step::state_code s) {
    switch (s) {
        case Step::STATE_PENDING: return JobStartingCmd;
        case Step::STATE_RUNNING: return JobStartedCmd;
        case Step::STATE_COMPLETED: return JobCompletedCmd;
        case Step::STATE_REJECTED: return JobRejectedCmd;
        case Step::STATE_REMOVED: return JobRemovedCmd;
        case Step::STATE_VACATED: return JobVacatedCmd;
        case Step::STATE_PREEMPTED: return JobPreemptedCmd;
        default: return -1;
    }
}

// Counterpart of localCommand for other clusters' managers. The two tables differ in more than
// names: STATE_PREEMPTED has a local command but gives -1 here.
int remoteCommand(Step::state_code s) {
    switch (s) {
        case Step::STATE_PENDING: return RemoteJobStartingCmd;
        case Step::STATE_RUNNING: return RemoteJobStartedCmd;
        case Step::STATE_COMPLETED: return RemoteJobCompletedCmd;
        case Step::STATE_REJECTED: return RemoteJobRejectedCmd;
        case Step::STATE_REMOVED: return RemoteJobRemovedCmd;
        case Step::STATE_VACATED: return RemoteJobVacatedCmd;
        default: return -1;
    }
}

const char* hostName() {
    static char host[256];
    // Asked for once and then kept. The buffer is static and so starts zeroed, and one byte is
    // held back from gethostname, so the name stays terminated even when it fills the other 255.
    if (host[0] == '\0') gethostname(host, sizeof host - 1);
    return host;
}

// Does nothing unless a RAS module exists and has its environment events enabled. node may be
// empty, as it is when the plain tellCM reports a rejection without knowing the machine.
void rasRejected(RkDaemon& d, ScheddStep* ss, const char* node) {
    std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnvEnabled()) return;
    RASMsg m(RAS_ERROR);
    m.setEventID("QV002001");
    m.setSubject(ss->ssid().c_str());
    m.setNode(node);
    m.setReporter("%s:%s", hostName(), d.myName());
    string text;
    dprintfToBuf(text, 1, "Step %s has been rejected on node %s.\n", ss->ssid().c_str(), node);
    m.setMessage(text.c_str());
    string msgs, detail;
    // The step's messages go into the detail as the reason; they are read, not cleared, because
    // the life event of the same rejection needs them as well.
    ss->step()->getMessages(msgs);
    dprintfToBuf(detail, 1, "Reason for rejection: %s", msgs.c_str());
    m.setDetail(detail.c_str());
    m.setJobStepID(ss->ssid().c_str());
    ras->printVARDMsg(&m);
}

// Like rasRejected, but a warning instead of an error, and with neither node nor detail.
void rasVacated(RkDaemon& d, ScheddStep* ss) {
    std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnvEnabled()) return;
    RASMsg m(RAS_WARN);
    m.setEventID("QV002002");
    m.setSubject(ss->ssid().c_str());
    m.setReporter("%s:%s", hostName(), d.myName());
    string text;
    dprintfToBuf(text, 1, "Step %s has been vacated.\n", ss->ssid().c_str());
    m.setMessage(text.c_str());
    m.setJobStepID(ss->ssid().c_str());
    ras->printVARDMsg(&m);
}

// The step's messages on detail lines: each line break starts a new ">>:".
string continuedMessages(ScheddStep* ss) {
    string msgs;
    ss->step()->getMessages(msgs);
    string out;
    // "no memory\nretry" becomes "no memory>>:retry". The first line gets no mark here; the caller
    // writes it in front.
    for (const char* p = msgs.c_str(); *p != '\0'; ++p) {
        if (*p == '\n') out += ">>:";
        else out += *p;
    }
    return out;
}

}  // namespace

// Records a state change for steps that have tracing on and only while the RAS module has life
// events enabled. new_state is passed in as text, because the step itself supplies just its last
// and its current state for the old->cur->new chain.
void RkDaemon::writeJobLifeEvent(ScheddStep* ss, const char* new_state, const char* driver,
                                 const std::vector<std::string>& detail) {
    RkStep* step = ss != nullptr ? ss->step() : nullptr;
    if (step == nullptr || step->trace() == 0) return;
    std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnabledJL()) return;
    RASMsg m(RAS_INFO);
    string text;
    dprintfToBuf(text, 1, "State of step %s changed, driven by a %s.", ss->ssid().c_str(), driver);
    m.setSubject(text.c_str());
    m.setReporter("%s on %s", myName(), hostName());
    text = "";
    dprintfToBuf(text, 1, "Step %s state changed %s(old)->%s(cur)->%s(new).", ss->ssid().c_str(),
                 Step::stateName(step->lastState()), step->stateName(), new_state);
    m.setMessage(text.c_str());
    for (const std::string& line : detail) m.addDetail(line.c_str());
    m.setJobStepID(ss->ssid().c_str());
    ras->printMsg(&m, nullptr, 0);
}

// General form, used two ways. With a cluster it informs that cluster's manager and returns;
// without one it informs the clusters of a scale-across step and then our own manager. The
// counters in doTellCM are reached only on the second way.
void RkDaemon::tellCM(ScheddStep* ss, Step::state_code state, QvMCluster* cluster) {
    if (!fromOwnScheduler(ss, "void RkDaemon::tellCM(ScheddStep*, Step::state_code, QvMCluster*)")) return;
    const int command = cluster != nullptr ? remoteCommand(state) : localCommand(state);
    OutboundTransAction* t = nullptr;
    if (state == Step::STATE_REJECTED) {
        // A rejection needs its own transaction type, so it is made first; the later tests for
        // null then leave it in place and give the other states the plain status transaction.
        t = new CMRejectOutboundTransaction(ss, command, string(""));
        rasRejected(*this, ss, "");
    }
    if (state == Step::STATE_VACATED) rasVacated(*this, ss);
    if (cluster != nullptr) {
        if (t == nullptr) t = new JobStatusOutboundTransaction(ss, command);
        // Both flags must be set on the cluster before anything is queued to it. Otherwise the
        // transaction just made has no taker and is let go by the reference pair below.
        if (cluster->flagIsSet(4) && cluster->flagIsSet(8)) cluster->queueCM(t);
        else {
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
        }
        return;
    }
    if (t == nullptr) t = new JobStatusOutboundTransaction(ss, command);
    if (ss->step()->scaleAcross()) {
        // The generic form to each cluster, whatever the state.
        RkStep::ClusterCursor c = nullptr;
        // The calls pass a cluster, so they take the branch above and return; the recursion goes
        // one level deep.
        for (QvMCluster* cl = ss->step()->firstStepCluster(c); cl != nullptr; cl = ss->step()->nextStepCluster(c))
            tellCM(ss, state, cl);
    }
    doTellCM(t, ss, state);
}

// For a step that starts to run, where the old state tells a resume from a first start. Any other
// new state is logged as an error and nothing is sent.
void RkDaemon::tellCM(ScheddStep* ss, Step::state_code state, Step::state_code old_state) {
    if (!fromOwnScheduler(ss, "void RkDaemon::tellCM(ScheddStep*, Step::state_code, Step::state_code)")) return;
    if (state != Step::STATE_RUNNING) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not "
                 "STATE_RUNNING.\n",
                 ss->ssid().c_str());
        return;
    }
    // doTellCM looks at this command again: JobResumedCmd changes its log text and makes it inform
    // the API of an interactive job.
    const int command = old_state == Step::STATE_RESUME_PENDING ? JobResumedCmd : JobStartedCmd;
    doTellCM(new JobStatusOutboundTransaction(ss, command), ss, Step::STATE_RUNNING);
}

// Completion with its code. The life event and the count belong to the call without a cluster, so
// a step that spans three clusters is still recorded and counted once.
void RkDaemon::tellCM(ScheddStep* ss, Step::state_code state, int completion, QvMCluster* cluster) {
    if (!fromOwnScheduler(ss, "void RkDaemon::tellCM(ScheddStep*, Step::state_code, int, QvMCluster*)")) return;
    if (state != Step::STATE_COMPLETED) {
        dprintfx(D_ALWAYS, "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
                 ss->ssid().c_str());
        return;
    }
    if (cluster != nullptr) {
        cluster->queueCM(new CMCompletionOutboundTransaction(ss, RemoteJobCompletedCmd, completion));
        return;
    }
    // The other clusters are told first; tellClusterCMs comes back into this method once for each,
    // with cluster set.
    if (ss->step()->scaleAcross()) tellClusterCMs(ss, Step::STATE_COMPLETED, completion);
    {
        string code;
        dprintfToBuf(code, 1, ">:Return code is %d.", completion);
        writeJobLifeEvent(ss, Step::stateName(Step::STATE_COMPLETED), "system event",
                          {">:Step has completed.", code.c_str()});
    }
    doTellCM(new CMCompletionOutboundTransaction(ss, JobCompletedCmd, completion), ss, Step::STATE_COMPLETED);
}

// Rejection with the machine that refused. As with completion, the calls made for single clusters
// only queue, while RAS, life event and count follow from the call without a cluster.
void RkDaemon::tellCM(ScheddStep* ss, Step::state_code state, string& rejectMach, QvMCluster* cluster) {
    if (!fromOwnScheduler(ss, "void RkDaemon::tellCM(ScheddStep*, Step::state_code, string&, QvMCluster*)")) return;
    if (state != Step::STATE_REJECTED) {
        dprintfx(D_ALWAYS, "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
                 ss->ssid().c_str());
        return;
    }
    if (cluster != nullptr) {
        cluster->queueCM(new CMRejectOutboundTransaction(ss, RemoteJobRejectedCmd, rejectMach));
        return;
    }
    if (ss->step()->scaleAcross()) tellClusterCMs(ss, Step::STATE_REJECTED, rejectMach);
    rasRejected(*this, ss, rejectMach.c_str());
    {
        string line;
        dprintfToBuf(line, 1, ">:Step was rejected by machine %s.", rejectMach.c_str());
        // Detail lines start with ">:" and their continuations with ">>:". A step without messages
        // yields the first line alone; otherwise a reason heading, the reject count and the
        // messages follow.
        std::vector<std::string> detail{line.c_str()};
        const string msgs = continuedMessages(ss);
        if (!msgs.empty()) {
            detail.push_back(">:Reason:");
            line = "";
            dprintfToBuf(line, 1, ">>:REJECT_STEP: reject_count=%d.", ss->getRejectCount());
            detail.push_back(line.c_str());
            line = "";
            dprintfToBuf(line, 1, ">>:%s", msgs.c_str());
            detail.push_back(line.c_str());
        }
        writeJobLifeEvent(ss, Step::stateName(Step::STATE_REJECTED), "system event", detail);
    }
    doTellCM(new CMRejectOutboundTransaction(ss, JobRejectedCmd, rejectMach), ss, Step::STATE_REJECTED);
}

// The completion code is used for STATE_COMPLETED only. Other states go to the general tellCM,
// chosen by the cluster pointer as third argument, and the code is ignored.
void RkDaemon::tellClusterCMs(ScheddStep* ss, Step::state_code state, int completion) {
    if (!fromOwnScheduler(ss, "void RkDaemon::tellClusterCMs(ScheddStep*, Step::state_code, int)")) return;
    RkStep::ClusterCursor c = nullptr;
    for (QvMCluster* cl = ss->step()->firstStepCluster(c); cl != nullptr; cl = ss->step()->nextStepCluster(c)) {
        if (state == Step::STATE_COMPLETED) tellCM(ss, state, completion, cl);
        else tellCM(ss, state, cl);
    }
}

// Meant for STATE_REJECTED: the tellCM overload called here refuses another state and logs an
// error for each cluster.
void RkDaemon::tellClusterCMs(ScheddStep* ss, Step::state_code state, string& rejectMach) {
    if (!fromOwnScheduler(ss, "void RkDaemon::tellClusterCMs(ScheddStep*, Step::state_code, string&)")) return;
    RkStep::ClusterCursor c = nullptr;
    for (QvMCluster* cl = ss->step()->firstStepCluster(c); cl != nullptr; cl = ss->step()->nextStepCluster(c))
        tellCM(ss, state, rejectMach, cl);
}

// Last step on the way to our own manager: count, log, then queue. Queueing comes last because t
// is still read for its command before that. Without a step the transaction is queued at once,
// uncounted and unlogged.
void RkDaemon::doTellCM(OutboundTransAction* t, ScheddStep* ss, Step::state_code state) {
    if (ss == nullptr) {
        queueJobUpdateToNegotiator(t);
        return;
    }
    {
        // Exclusive lock, since totals are changed; the block ends it before the logging, tellAPI
        // and the queueing. States not listed leave the totals alone.
        std::unique_lock<std::shared_mutex> g(count_lock);
        if (state == Step::STATE_COMPLETED) ++c.totalJobsCompleted;
        else if (state == Step::STATE_REJECTED) ++c.totalJobsRejected;
        else if (state == Step::STATE_REMOVED) ++c.totalJobsRemoved;
        else if (state == Step::STATE_VACATED) ++c.totalJobsVacated;
    }
    const char* text = Step::stateName(state);
    // A resume shares STATE_RUNNING with a start, so only the command tells them apart.
    if (state == Step::STATE_RUNNING && t->getCommand() == JobResumedCmd) {
        text = "JOB_RESUMED";
        Job* j = ss->step()->job();
        if (j != nullptr && j->isInteractive()) tellAPI(ss);
    }
    dprintfx(D_COMMAND, "doTellCM: (%s)%s to CM\n", ss->ssid().c_str(), text);
    if (dprintf_flag_is_set(0x100000)) {
        // A step that was not dispatched has time 0 and is logged as "UNKNOWN" instead of a date
        // in 1970.
        const time_t when = ss->step()->dispatched();
        char buf[64] = "UNKNOWN";
        if (when != 0) {
            struct tm tm {};
            localtime_r(&when, &tm);
            strftime(buf, sizeof buf, "%c", &tm);
        }
        dprintfx(D_DAEMON, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
                 ss->ssid().c_str(), buf, text, ss->step()->machineCount());
    }
    queueJobUpdateToNegotiator(t);
}

// Tries the job-update queue and then the negotiator queue, and returns 1 as soon as one accepts.
// A null t gives 0 without a message.
int RkDaemon::queueJobUpdateToNegotiator(OutboundTransAction* t) {
    if (t == nullptr) return 0;
    // Our own reference keeps t alive whatever the queue does with it.
    t->get_ref(nullptr);
    // The job-update queue to the central manager, when one is set.
    if (submit().queueJobUpdate(t)) {
        t->rel_ref(nullptr);
        return 1;
    }
    // Reached only when the first queue did not take t, so one update is not accepted twice.
    if (hasNegotiatorQueue() && queueNegotiator(t) != 0) {
        t->rel_ref(nullptr);
        return 1;
    }
    // The reference taken at the top is still held here, which is what allows the command to be
    // read from t after both ways have failed. It is given back last.
    dprintfx(D_ALWAYS | D_CATALOG, 30, 66,
             "%1$s: 2539-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to central manager.\n",
             dprintf_command(), t->getCommand());
    dprintfx(D_ALWAYS | D_CATALOG, 30, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n", dprintf_command());
    t->rel_ref(nullptr);
    return 0;
}

// Sends the current state to the command that submitted the job. Steps without a job are passed
// over silently; an empty submit host is logged, since there is nowhere to send to.
void RkDaemon::tellAPI(ScheddStep* ss) {
    if (ss == nullptr || ss->step() == nullptr) return;
    Job* j = ss->step()->job();
    if (j == nullptr) return;
    const char* state = ss->step()->stateName();
    if (j->submitHost().length() == 0) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, j->submitHost().c_str());
        return;
    }
    NvxEventOutboundTransaction* t = new NvxEventOutboundTransaction(ss, *this);
    t->origin(QV_XactSchedd);
    t->destination(QV_XactAPI);
    // The result is not examined, so the log line that follows tells that the event was handed
    // over, not that it arrived.
    queueAPI(t, j->submitHost(), j->apiPort());
    dprintfx(D_DAEMON, "tellAPI: Sent state %s to %s.\n", state, j->submitHost().c_str());
}

// Has the same conditions as tellAPI and uses the same queue, but sends an
// APINotifyOutboundTransaction in place of the event.
void RkDaemon::tellISS(ScheddStep* ss) {
    if (ss == nullptr || ss->step() == nullptr) return;
    Job* j = ss->step()->job();
    if (j == nullptr) return;
    if (j->submitHost().length() == 0) {
        dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", j->submitHost().c_str());
        return;
    }
    dprintfx(D_DAEMON, "tellISS: Sending APINotifyOutboundTx to %s.\n", j->submitHost().c_str());
    queueAPI(new APINotifyOutboundTransaction(ss, *this), j->submitHost(), j->apiPort());
}

// Ends a checkpoint request whose step is gone. The error is sent before the remote parms and the
// port are reset, so sendCkptStartError still finds the step's values.
void RkDaemon::tellCkptAPI(ScheddStep* ss) {
    RkStep* step = ss->step();
    string text;
    dprintfToBuf(text, 0x82, 6, 17, "%s: Step %s terminated before checkpoint status could be determined.\n",
                 dprintf_command(), ss->ssid().c_str());
    sendCkptStartError(ss, text);
    step->setRemoteParms(nullptr);
    // -1 leaves no command port on the step once the request has been answered.
    step->ckptCmdPort(-1);
}

// Gives back the reference the map holds on each queue; queueAPI holds another while it uses one.
RkDaemon::ApiQueues::~ApiQueues() {
    for (auto& e : byPort) e.second->rel_ref(nullptr);
}

// Queues t for a command listening on host and port. A host without a machine object gives 0, and
// t is let go by the reference pair, so the caller must not use t afterwards unless it holds a
// reference.
int RkDaemon::queueAPI(OutboundTransAction* t, const string& host, int port) {
    Machine* m = Machine::get_machine(host.c_str());
    if (m == nullptr) {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(api_queues.m);
        // Queues are kept by port alone, and the host goes along with each transaction as m.
        // Commands on two hosts that both listen on port 9000 therefore share one queue.
        MachineQueue*& slot = api_queues.byPort[port];
        if (slot == nullptr) {
            slot = new MachineStreamQueue("API", port, AfInet, MachineQueue::QV_TOL);
            // Set when the queue is created, before it can be used by another thread, as the map's
            // lock is still held.
            slot->plainTransport(true);
        }
        q = slot;
        // Taken under the lock, so q stays valid after the lock is gone and enQueue does not hold
        // up other callers looking for their queue.
        q->get_ref(nullptr);
    }
    const int rc = q->enQueue(t, m);
    q->rel_ref(nullptr);
    return rc;
}

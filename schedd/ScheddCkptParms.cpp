/*
 * Carries out an accepted checkpoint order and reports how it went. runCkptOrder is the thread's
 * body: under the step's lock it has startCkpt queue the order to the startd of the step's first
 * machine and tell the step's machines that a checkpoint is starting. Failures go back through
 * sendStartError, which works from the order's own port and host, while sendToRequester uses the
 * port and host marked on the step. Both prefer the route through a remote schedd when remote
 * parameters call for it. The step's port, checkpointing and type marks show that it is busy, so a
 * path that gives up has to clear them.
 */
#include "schedd/ScheddCkptParms.h"

#include "api/common/CkptOrderOutboundTransaction.h"
#include "api/common/CkptTag.h"
#include "api/common/CkptUpdateData.h"
#include "api/common/CkptUpdateOutboundTransaction.h"
#include "fwork/AllCommands.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

namespace {
constexpr const char* OrderLabel = "ScheddCkptOrder";

// An order without a daemon of its own falls back to the global one, which may be null as well;
// callers that can run without a daemon test the result.
RkDaemon* daemonOf(RkDaemon* d) { return d != nullptr ? d : RkDaemon::theRkDaemon; }
}  // namespace

ScheddCkptParms::~ScheddCkptParms() = default;

// Takes over the reference on the order that the starter left behind, so each exit must drop it.
// The step is looked up again by its id, since it may have gone before this thread ran.
void ScheddCkptParms::runCkptOrder(void* arg) {
    ScheddCkptParms* p = static_cast<ScheddCkptParms*>(arg);
    RkDaemon* d = daemonOf(p->daemon);
    ScheddStep* ss = d != nullptr ? d->findStep(p->stepId, OrderLabel) : nullptr;
    if (ss == nullptr) {
        p->rel_ref(OrderLabel);
        return;
    }
    ss->Lock(OrderLabel);
    p->startCkpt(ss);
    ss->UnLock(OrderLabel);
    RkStep* step = ss->step();
    std::string detail = ">:Step is checkpointing.";
    string msgs;
    step->getMessages(msgs);
    if (msgs.length() > 0) {
        std::string r = msgs.c_str();
        // Each newline becomes ">>:", so messages "a\nb" give ">:Step is
        // checkpointing.>:Reason:>>:a>>:b". The search resumes 3 characters on, just past the
        // inserted text.
        for (size_t at = r.find('\n'); at != std::string::npos; at = r.find('\n', at + 3)) r.replace(at, 1, ">>:");
        detail += ">:Reason:>>:" + r;
    }
    // The event reads the step: the reference goes only after it.
    d->writeJobLifeEvent(ss, "JOB_CHECKPOINTING", p->getFlags() == CMD_FROM_USER ? "user command" : "system event",
                         {detail});
    ss->rel_stepRef(OrderLabel);
    p->rel_ref(OrderLabel);
}

// The caller holds the step's lock and a reference to it; the marks are read and changed here
// without further locking.
void ScheddCkptParms::startCkpt(ScheddStep* ss) {
    RkDaemon* d = daemonOf(daemon);
    RkStep* step = ss->step();
    // The schedd seals the order as its own: the time is its own too, not
    // what the sender stamped.
    setTimeStamp(time(nullptr));
    CkptOrderOutboundTransaction* t = new CkptOrderOutboundTransaction(this);
    t->origin(QV_XactSchedd);
    t->destination(QV_XactStartd);
    UiLink<QvMachine>* link = nullptr;
    QvMachine* first = step->getFirstMachine(link);
    if (first == nullptr) {
        dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
                 stepId.c_str());
        // With no machine there is no checkpoint to wait for, so the marks are cleared and the
        // step can take another order.
        step->ckptCmdPort(-1);
        step->checkpointing(0);
        step->ckptCmdType(0);
        // The transaction was not queued, so nothing else will release it; taking and dropping one
        // reference disposes of it.
        t->get_ref(OrderLabel);
        t->rel_ref(OrderLabel);
        return;
    }
    // Kept before the order is queued because ckptOrderFailure names this machine in its message.
    primary_machine = first->name();
    d->queueStartd(t, first);
    dprintfx(D_DAEMON, "%s Queuing checkpoint order to Startd on machine %s.\n", stepId.c_str(),
             primary_machine.c_str());
    // An abort starts no checkpoint: the machines hear of none.
    if (type != CKPT_ABORT) scheddckpt::sendCkptJobCmd(*d, ss, CkptStartingJobCmd);
    // Stores the marks with the step's status while the lock is still held, so what is saved
    // agrees with the step.
    if (step->checkpointing() == 1 || step->ckptCmdPort() >= 0) d->storeCompleteStepStatus(step, step->state());
}

// A negative port means that nobody is listening for an answer, and the message is dropped.
// Otherwise the text travels in an update with the CKPT_START_FAIL event.
void ScheddCkptParms::sendStartError(const string& msg) {
    if (port < 0) return;
    RkDaemon* d = daemonOf(daemon);
    if (d == nullptr) return;
    CkptUpdateData* u = new CkptUpdateData();
    // Held across the whole send, so the update outlives whichever route is taken and is freed
    // even when none accepts it.
    u->get_ref(OrderLabel);
    u->stepId = stepId;
    u->event = CkptUpdateData::CKPT_START_FAIL;
    u->ckptErrmsg(msg);
    if (getRemoteCmdParms() != nullptr && waitOption == WAIT) {
        // A copy is passed because sendToRemoteSchedd gives up a reference on the parameters it
        // receives; the order's own must survive.
        scheddckpt::sendToRemoteSchedd(*d, u, scheddckpt::copyRemoteParms(getRemoteCmdParms()), stepId.c_str());
    } else if (requestingMachine.length() == 0) {
        dprintfx(D_ALWAYS,
                 "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n",
                 stepId.c_str(), requestingMachine.c_str());
    } else {
        CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(u, 3);
        t->origin(QV_XactSchedd);
        t->destination(QV_XactAPI);
        if (d->queueAPI(t, requestingMachine, port) == 0)
            dprintfx(D_ALWAYS,
                     "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n",
                     stepId.c_str(), requestingMachine.c_str());
    }
    u->rel_ref(OrderLabel);
}

// Handles an order that could not be delivered to the startd. It takes the step's lock itself, so
// it must not be called with that lock held unless the lock can be taken twice by one thread.
void ScheddCkptParms::ckptOrderFailure() {
    RkDaemon* d = daemonOf(daemon);
    ScheddStep* ss = d != nullptr ? d->findStep(stepId, OrderLabel) : nullptr;
    if (ss == nullptr) return;
    ss->Lock(OrderLabel);
    RkStep* step = ss->step();
    // A flush is meant to get the step off its machines, so when its order cannot be sent the step
    // is vacated without a checkpoint.
    if (getFlags() == CMD_FROM_STARTD && type == CKPT_AND_FLUSH) {
        d->vacateStep(ss, nullptr);
    } else if (port >= 0) {
        string text;
        dprintfToBuf(text, 0x82, 6, 14,
                     "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the "
                     "%s on node %s.\n",
                     dprintf_command(), stepId.c_str(), "Startd", primary_machine.c_str());
        sendStartError(text);
        step->checkpointing(0);
        step->ckptCmdPort(-1);
        step->ckptCmdType(0);
        step->vacatePending(false);
        // Stored after the marks are cleared, so the saved status does not show a checkpoint that
        // was given up.
        d->storeCompleteStepStatus(step, step->state());
    }
    ss->UnLock(OrderLabel);
    ss->rel_stepRef(OrderLabel);
}

namespace scheddckpt {

// The result carries one reference under this function's name, which the receiver must drop under
// the same name. Null gives null. A field added to RemoteCmdParms must be added here too, or it is
// lost on the way to the step and the remote schedd.
RemoteCmdParms* copyRemoteParms(const RemoteCmdParms* r) {
    if (r == nullptr) return nullptr;
    RemoteCmdParms* c = new RemoteCmdParms();
    c->get_ref("scheddckpt::copyRemoteParms");
    c->setOrigClusterName(r->getOrigClusterName());
    c->setRemoteClusterName(r->getRemoteClusterName());
    c->setOrigUserName(r->getOrigUserName());
    c->setOrigHostName(r->getOrigHostName());
    c->setDestHostName(r->getDestHostName());
    c->setLocalOutboundSchedd(r->getLocalOutboundSchedd());
    c->setRemoteInboundSchedd(r->getRemoteInboundSchedd());
    c->setDaemonName(r->getDaemonName());
    c->setSocketPort(r->getSocketPort());
    c->setOrigCmd(r->getOrigCmd());
    c->setHostlistHostname(r->getHostlistHostname());
    return c;
}

string nextCkptSubdir(ScheddStep* ss) {
    RkStep* step = ss->step();
    StepVars& v = step->getStepVars();
    std::string dir = v.ckptDir.c_str();
    // A relative directory is taken from the step's initial directory: "ckpt" under "/home/u"
    // becomes "/home/u/ckpt". An empty one is passed on unchanged.
    if (!dir.empty() && dir[0] != '/') dir = std::string(v.initialDir.c_str()) + "/" + dir;
    // The tag is one digit in a plain file, read without following a link.
    return string(nextZelmarCkptSubdir(dir).c_str());
}

// Sends one job command to all the step's machines through a single communique. Returns -1 when
// the step has no machines and 0 once the command is handed over; 0 does not tell whether it
// arrived.
int sendCkptJobCmd(RkDaemon& d, ScheddStep* ss, int command) {
    static const char* const fn = "scheddckpt::sendCkptJobCmd";
    RkStep* step = ss->step();
    string id = ss->ssid();
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(fn);
    dprintfx(D_HIERARCHY, "H_ACCOUNTING: %s: Instantiated Hierachical Communique for step %s.\n", fn, id.c_str());
    int n = 0;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link)) {
        hc->addDestination(m->name());
        dprintfx(D_HIERARCHY, "H_ACCOUNTING: %s: Added destination machine %s for step %s.\n", fn, m->name().c_str(),
                 id.c_str());
        ++n;
    }
    if (n == 0) {
        dprintfx(D_ALWAYS, "H_ACCOUNTING: Step %s unable to create HierarchicalCommunique Object.\n", id.c_str());
        hc->rel_ref(fn);
        return -1;
    }
    string dir;
    // The directory is worked out only for the starting command; the others pass null in its
    // place.
    if (command == CkptStartingJobCmd) dir = nextCkptSubdir(ss);
    d.sendHierJobCmd(hc, id, command, nullptr, 0, false, nullptr, nullptr, nullptr, 0, 0,
                     command == CkptStartingJobCmd ? &dir : nullptr);
    hc->rel_ref(fn);
    return 0;
}

// Wraps the caller's update itself, not a copy, so it should not be changed after this call.
void sendToCM(RkDaemon& d, CkptUpdateData* u) {
    CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(u, 3);
    t->origin(QV_XactSchedd);
    t->destination(QV_XactCM);
    d.queueNegotiator(t);
}

// Uses up the caller's reference on r whether it succeeds or fails, so callers pass a copy. True
// means the update was queued, not that it was delivered.
bool sendToRemoteSchedd(RkDaemon& d, CkptUpdateData* u, RemoteCmdParms* r, const char* what) {
    const string host = r != nullptr ? r->getRemoteInboundSchedd() : string();
    // A null r gives an empty host and so no machine; past the next test r is therefore known to
    // be non-null.
    Machine* m = host.length() > 0 ? Machine::get_machine(host.c_str()) : nullptr;
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n", what,
                 host.c_str());
        if (r != nullptr) r->rel_ref("scheddckpt::copyRemoteParms");
        return false;
    }
    // A copy of its own carries the remote parameters: the update itself
    // may still be on its way to the central manager.
    CkptUpdateData* c = new CkptUpdateData();
    c->stepId = u->stepId;
    c->event = u->event;
    c->startTime = u->startTime;
    c->endTime = u->endTime;
    c->returnCode = u->returnCode;
    c->primaryError = u->primaryError;
    c->secondaryError = u->secondaryError;
    c->extendedError = u->extendedError;
    c->errorMsg = u->errorMsg;
    c->willTerminate = u->willTerminate;
    c->wallClockUsed = u->wallClockUsed;
    c->remoteParms(r);
    r->rel_ref("scheddckpt::copyRemoteParms");
    auto* t = new CkptUpdateOutboundTransaction(c, 3, CkptUpdateOutboundTransaction::RemoteSchedd);
    t->origin(QV_XactSchedd);
    t->destination(QV_XactSchedd);
    m->queueTransaction(t, "schedd", d.netprocessStreamPort(), SockStream);
    return true;
}

// Answers whoever ordered the checkpoint now marked on the step; a negative port means that no one
// waits.
void sendToRequester(RkDaemon& d, ScheddStep* ss, CkptUpdateData* u) {
    RkStep* step = ss->step();
    if (step->ckptCmdPort() < 0) return;
    if (step->getRemoteParms() != nullptr) {
        sendToRemoteSchedd(d, u, copyRemoteParms(step->getRemoteParms()), ss->ssid().c_str());
        // The remote parameters serve for one answer: they are cleared whether or not the send
        // worked, and the local route is not tried in its place.
        step->setRemoteParms(nullptr);
        return;
    }
    if (step->ckptCmdMachine().length() == 0) {
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 ss->ssid().c_str(), "");
        return;
    }
    CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(u, 3);
    t->origin(QV_XactSchedd);
    t->destination(QV_XactAPI);
    if (d.queueAPI(t, step->ckptCmdMachine(), step->ckptCmdPort()) == 0)
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 ss->ssid().c_str(), step->ckptCmdMachine().c_str());
}

}  // namespace scheddckpt

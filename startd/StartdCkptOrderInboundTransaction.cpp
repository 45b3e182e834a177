/*
 * Handles a checkpoint order for a job step: it reads the parameters, looks up the step's state on
 * this machine, and then refuses, vacates or accepts. Accepting marks the step as checkpointing
 * and settles its time limit from the step, its class and the request; an abort skips this and
 * needs a checkpoint in progress. For steps with the Zelmar flag the order then goes on to the
 * master on the launcher host. The step stays locked throughout, except where a flush turns into a
 * vacate.
 */
#include "startd/StartdCkptOrderInboundTransaction.h"

#include "api/common/CkptOrderOutboundTransaction.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/parser/ConfigStanza.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/Status.h"
#include "job/StepVars.h"
#include "startd/Startd.h"
#include "startd/StartdCkptParms.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdCkptOrderInboundTransaction::~StartdCkptOrderInboundTransaction() = default;

namespace {

// Seconds of "[[hh:]mm:]ss"; -1 for anything else.
int64_t parseSeconds(const string& text) {
    int64_t total = 0, part = 0;
    bool digits = false;
    for (int i = 0; i < text.length(); ++i) {
        const char ch = text.data()[i];
        if (ch >= '0' && ch <= '9') {
            part = part * 10 + (ch - '0');
            digits = true;
            // Tested after every digit, so part cannot overflow however long the digit string is.
            if (part > (int64_t{1} << 40)) return -1;
        } else if (ch == ':' && digits) {
            // Each colon moves what was read so far up by a factor of 60: "1:30:00" gives 60, then
            // (60 + 30) * 60 = 5400, and the closing 00 adds nothing.
            total = (total + part) * 60;
            part = 0;
            digits = false;
        } else {
            return -1;
        }
    }
    // Empty text, or text that ends in a colon such as "5:", has no digits pending and gives -1.
    return digits ? total + part : -1;
}

}  // namespace

// The list holds the hard limit first and the soft one second. A value of -1 means the class sets
// no bound, which is also the result when the class has no stanza; a one-word list leaves soft at
// -1.
void StartdCkptOrderInboundTransaction::classCkptLimits(const string& className, int64_t& hard, int64_t& soft) {
    hard = soft = -1;
    std::shared_ptr<const ConfigStanza> st = QvConfigReader::stanzaValues(STANZA_CLASS, className.data());
    if (st == nullptr) return;
    const std::vector<string> words = st->getList("ckpt_time_limit");
    if (words.size() > 0) hard = parseSeconds(words[0]);
    if (words.size() > 1) soft = parseSeconds(words[1]);
}

void StartdCkptOrderInboundTransaction::setCkptTimeLimit(StartdStep& s, const StartdCkptParms& p) {
    QvLimit& cur = s.currentCkptTimeLimit();
    cur.copyValues(s.getStepVars().ckptTimeLimit);
    const QvLimit& asked = p.ckptTimeLimit;
    // An administrator's values are not held against the class; a zero leaves the step's own limit
    // in place.
    if (p.adminCmd == 1) {
        if (asked.soft != 0) cur.soft = asked.soft;
        if (asked.hard != 0) cur.hard = asked.hard;
        return;
    }
    int64_t classHard = -1, classSoft = -1;
    classCkptLimits(s.getStepVars().jobClass, classHard, classSoft);
    // A request above the class limit is dropped, not cut down to it: with a class hard limit of
    // 3600, asking for 7200 keeps the step's own value, while 1800 is taken.
    if (asked.soft > 0 && (classSoft < 0 || asked.soft <= classSoft)) cur.soft = asked.soft;
    if (asked.hard > 0 && (classHard < 0 || asked.hard <= classHard)) cur.hard = asked.hard;
}

// An absolute ckptFile stands alone; otherwise "/ckpt" and "a.1" give "/ckpt/a.1".
string StartdCkptOrderInboundTransaction::productCkptDir(const StepVars& v) {
    if (v.ckptFile.length() > 0 && v.ckptFile.data()[0] == '/') return v.ckptFile;
    return v.ckptDir + "/" + v.ckptFile;
}

// Expects the step to be locked by the caller, and setCkptTimeLimit to have run before it unless
// the order is an abort.
void StartdCkptOrderInboundTransaction::passToProduct(StartdStep& s, const StartdCkptParms& p) {
    auto* z = new StartdZelmarCkptParms(p.getFlags());
    z->stepId = p.stepId;
    // The master answers this startd, whatever host the order named.
    z->requestingMachine = HostResolver::localName();
    z->port = p.port;
    z->adminCmd = p.adminCmd;
    z->ckptTimeLimit.copyValues(p.ckptTimeLimit);
    z->type = p.type;
    z->waitOption = p.waitOption;
    z->jobId = s.zelmarJobID();
    if (Job* j = s.job()) {
        z->scheddHost = j->scheddHost();
        z->credential(j->credential());
    }
    // ckptTimeLimit carries what was asked for; this second limit carries what is in force for the
    // step.
    z->ckptTimeLimit2.copyValues(s.currentCkptTimeLimit());
    z->ckptDir = productCkptDir(s.getStepVars());
    auto* t = new CkptOrderOutboundTransaction(z);
    t->origin(QV_XactStartd);
    t->destination(QV_XactMaster);
    const string& host = s.zelmarNvxHostname();
    dprintfx(D_ALWAYS, "Send CkptOrder to Quarv_master on %s for job step %s.\n", host.data(), p.stepId.data());
    if (Machine* m = Machine::get_machine(host.data())) {
        m->queueStreamMaster(t);
    } else {
        // No launcher host: the order cannot be sent.
        startdckpt::orderFailedLocked(*z, s, true);
        // The transaction was never queued, so its reference is taken and given back here. This
        // comes after orderFailedLocked, which still reads z.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

void StartdCkptOrderInboundTransaction::do_command() {
    static const char* fn = "virtual void StartdCkptOrderInboundTransaction::do_command()";
    dprintfx(D_COMMAND, "@@@ CkptOrder\n");
    auto* p = new StartdCkptParms();
    p->get_ref(fn);
    if (receiveData(p) != 0) {
        p->rel_ref(fn);
        return;
    }
    // Refusals go to the daemon the order came from unless the step names
    // its schedd.
    if (machine != nullptr) p->replyHost = machine->name();
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(p->stepId) : nullptr;
    int state = 17;
    string stateName("<unknown>");
    if (s != nullptr) {
        s->lock(fn, __LINE__);
        if (s->job() != nullptr && !s->job()->scheddHost().empty()) p->replyHost = s->job()->scheddHost();
        const string local = HostResolver::localName();
        if (QvMachine* m = QvMachine::find_machine(local.data())) {
            if (Status* st = s->machineStatus(*m)) {
                state = st->state();
                stateName = st->stateName();
            }
            m->rel_ref(nullptr);
        }
    }
    // Shared way out for all paths after the lookup: it gives up the step's lock, the step
    // reference and the parameters. Pass false when the lock has already been released.
    auto done = [&](bool locked) {
        if (s != nullptr) {
            if (locked) s->unlock(fn, __LINE__);
            StartdStep::relRef(s, fn, __LINE__);
        }
        p->rel_ref(fn);
    };
    const char* id = p->stepId.data();
    if (p->type == CkptParms::CKPT_ABORT) {
        if (s == nullptr || s->checkpointing() == 0) {
            dprintfx(D_ALWAYS,
                     "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
                     id);
            return done(true);
        }
    } else {
        if (state != Status::STATE_SOME_RUNNING && state != Status::STATE_RUNNING) {
            dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id,
                     Status::stateName(static_cast<Status::state_code>(state)));
            p->sendStartError(startdckpt::catalogText(13,
                                                      "%s: Request to checkpoint job step %s is ignored because the "
                                                      "job step is not running, current state = %s.\n",
                                                      dprintf_command(), id, stateName.data()));
            return done(true);
        }
        // A mark that only the schedd's 215 set is this order's own: the two
        // travel apart and either may come first.
        if (s->checkpointing() != 0 && !s->ckptAnnounced()) {
            // A second order meets a checkpoint under way. From the startd itself with a flush it
            // becomes a vacate; otherwise it is refused with a start error.
            if (p->getFlags() == CMD_FROM_STARTD && p->type == CkptParms::CKPT_AND_FLUSH) {
                // A flush that cannot checkpoint vacates.
                s->unlock(fn, __LINE__);
                // The step is unlocked for this call, but the reference from getEntry is still
                // held, so s stays valid until done(false) drops it.
                d->Starters.vacate_order(s, nullptr);
                return done(false);
            }
            dprintfx(D_ALWAYS,
                     "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = "
                     "%d).\n",
                     id, s->ckptCmdPort(), 1);
            p->sendStartError(startdckpt::catalogText(12,
                                                      "%s: Request to checkpoint job step %s is ignored, a checkpoint "
                                                      "is pending or already in progress.\n",
                                                      dprintf_command(), id));
            return done(true);
        }
        // Set under the step lock, together with clearing the announced mark, so the next order
        // for this step finds a checkpoint in progress and is not accepted as well.
        s->checkpointing(1);
        s->ckptAnnounced(false);
        setCkptTimeLimit(*s, *p);
        dprintfx(D_CKPT, "%s Checkpoint order accepted, checkpoint time limit hard = %lld, soft = %lld.\n", id,
                 static_cast<long long>(s->currentCkptTimeLimit().hard),
                 static_cast<long long>(s->currentCkptTimeLimit().soft));
    }
    // Accepted aborts arrive here too, with the checkpointing mark and time limit untouched.
    if (s->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_ZELMAR_JOB)) passToProduct(*s, *p);
    s->stopCkptInterval();
    done(true);
}

/*
 * Turns a checkpoint order that cannot go ahead into a CKPT_START_FAIL update for a schedd. Both
 * ckptOrderFailure overrides run orderFailed, which finds the step by its id and, outside the
 * flush case, has orderFailedLocked format the message, queue the update and reset the step under
 * its lock. sendStartError goes straight to queueStartFail with replyHost, so replyHost must be
 * set first; while it is empty the message is only logged.
 */
#include "startd/StartdCkptParms.h"

#include <cstdarg>
#include <cstdio>

#include "api/common/CkptUpdateData.h"
#include "api/common/CkptUpdateOutboundTransaction.h"
#include "config/QvMachine.h"
#include "fwork/RouteDaemon.h"
#include "fwork/HostResolver.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/Catalog.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdCkptParms::StartdCkptParms() : CkptParms(CMD_FROM_USER) {
    type = CKPT_AND_CONTINUE;
    waitOption = WAIT;
}

StartdCkptParms::~StartdCkptParms() = default;

StartdZelmarCkptParms::~StartdZelmarCkptParms() = default;

namespace startdckpt {

// Formats into a fixed buffer: vsnprintf cuts a longer text to 2047 characters and still ends it
// with a null. The arguments must fit the catalog's text as well as def, since the catalog may
// supply the format.
string catalogText(int number, const char* def, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, def);
    vsnprintf(buf, sizeof buf, Catalog::text(6, number, def), ap);
    va_end(ap);
    return string(buf);
}

// True means that a host was named, not that the update went out: a host without a machine entry
// gives true as well.
bool queueStartFail(const string& stepId, const string& message, const string& host) {
    if (host.empty()) {
        dprintfx(D_ALWAYS, "CKPT: No schedd to tell that the checkpoint of step %s cannot start: %s", stepId.data(),
                 message.data());
        return false;
    }
    auto* u = new CkptUpdateData;
    u->stepId = stepId;
    u->event = CkptUpdateData::CKPT_START_FAIL;
    u->ckptErrmsg(message);
    auto* t = new CkptUpdateOutboundTransaction(u, -1);
    t->origin(QV_XactStartd);
    t->destination(QV_XactSchedd);
    dprintfx(D_CKPT, "CKPT: Sending CKPT_START_FAIL for step %s to schedd on %s: %s", stepId.data(), host.data(),
             message.data());
    if (QvMachine* m = QvMachine::get_machine(host.data())) {
        m->queueStatus(t);
    } else {
        // No queue takes the transaction here, so one reference is taken and dropped in the
        // queue's stead.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
    return true;
}

namespace {
// The job's schedd host of a step, empty without a job.
string scheddHostOf(StartdStep* s) { return s != nullptr && s->job() != nullptr ? s->job()->scheddHost() : string(); }
}  // namespace

void orderFailedLocked(CkptParms& p, StartdStep& s, bool productOrder) {
    const bool product = s.getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_ZELMAR_JOB);
    const bool interactive = s.job() != nullptr && s.job()->stepType() == Job::INTERACTIVE;
    string target("Starter"), node(HostResolver::localName());
    // Only an interactive product step names the master on the launcher host; other steps, product
    // or not, name the Starter on this node.
    if (product && interactive) {
        target = "Quarv_master daemon";
        node = s.zelmarNvxHostname();
    }
    const string msg = catalogText(14,
                                   "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint "
                                   "order cannot be sent to the %3$s on node %4$s.\n",
                                   dprintf_command(), p.stepId.data(), target.data(), node.data());
    queueStartFail(p.stepId, msg, scheddHostOf(&s));
    // The mark set at acceptance would otherwise stay: no start clears it.
    // A lost abort leaves the checkpoint that runs as it is.
    if (productOrder && p.type != CkptParms::CKPT_ABORT) {
        s.checkpointing(0);
        s.ckptAnnounced(false);
        s.ckptStartTime(0);
    }
    s.startCkptInterval();
}

void orderFailed(CkptParms& p, bool productOrder) {
    static const char* fn = "virtual void StartdCkptParms::ckptOrderFailure()";
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(p.stepId) : nullptr;
    if (s == nullptr) return;
    dprintfx(D_ALWAYS, "%s: The checkpoint order for step %s cannot be sent.\n", fn, p.stepId.data());
    // A flush that the startd itself ordered becomes a vacate, with no update to the schedd and no
    // marks reset. vacate_order is called without the step's lock, and the reference from getEntry
    // is dropped on this path too.
    if (p.getFlags() == CMD_FROM_STARTD && p.type == CkptParms::CKPT_AND_FLUSH) {
        d->Starters.vacate_order(s, nullptr);
        StartdStep::relRef(s, fn, __LINE__);
        return;
    }
    s->lock(fn, __LINE__);
    orderFailedLocked(p, *s, productOrder);
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
}

}  // namespace startdckpt

void StartdCkptParms::ckptOrderFailure() { startdckpt::orderFailed(*this, false); }

void StartdZelmarCkptParms::ckptOrderFailure() { startdckpt::orderFailed(*this, true); }

void StartdCkptParms::sendStartError(const string& message) { startdckpt::queueStartFail(stepId, message, replyHost); }
